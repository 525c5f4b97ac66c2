# The program's plugin registrant sets up the WireGuard plugin's native half.
target_link_libraries(mirel_client ${mirel_client_KIND} mirel_wg_win_plugin_native)
