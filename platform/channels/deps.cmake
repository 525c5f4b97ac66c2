target_link_libraries(mirel_channels ${mirel_channels_KIND} QCoro6::Core)
