#include "wg_win_plugin_platform_interface.h"
