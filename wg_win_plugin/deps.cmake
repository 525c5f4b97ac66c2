target_link_libraries(mirel_wg_win_plugin ${mirel_wg_win_plugin_KIND} Qt6::Core QCoro6::Core mirel_channels)
target_link_libraries(mirel_wg_win_plugin_native ${mirel_wg_win_plugin_native_KIND}
  Qt6::Core QCoro6::Core mirel_channels mirel_scm mirel_dpapi mirel_tunnelcontract)
