# Settings fixed at build time. They land in one generated header that the
# client's settings object reads; tests replace that object, not the build.
set(MIREL_API_BASE_URL "https://api.mirel.example/api/" CACHE STRING "API base URL (https, path /api/, trailing slash)")
set(MIREL_WS_HOST "api.mirel.example" CACHE STRING "WebSocket host (and :port) of the QR log-in channel")
set(MIREL_WEB_SITE "https://www.mirel.example" CACHE STRING "Web site opened from the client")
set(MIREL_SUPPORT_EMAIL "support@mirel.example" CACHE STRING "Support e-mail address")
set(MIREL_WECHAT_APP_ID "wx0000000000000000" CACHE STRING "WeChat open platform app id")
set(MIREL_WECHAT_QR_URL "https://open.weixin.qq.com/connect/qrconnect" CACHE STRING "WeChat QR-connect page")
set(MIREL_PLAN_CATALOGUE_ID "1" CACHE STRING "Plan catalogue id of shop/list")
set(MIREL_AGREEMENT_NOTICE_ID "1" CACHE STRING "Notice id of the user agreement")
set(MIREL_SMS_TEMPLATE_LOGIN "1830999" CACHE STRING "SMS template of the log-in")
set(MIREL_SMS_TEMPLATE_BIND "1863028" CACHE STRING "SMS template of phone binding")
set(MIREL_SMS_TEMPLATE_VERIFY "1863032" CACHE STRING "SMS template of phone verification")
set(MIREL_EXTRA_CA_FILE "" CACHE FILEPATH "Optional extra trusted CA certificate (PEM) for development")
set(MIREL_LINE_TYPE "wireguard" CACHE STRING "Line type of the line list")
set(MIREL_REFUSED_COUNTRY "缅甸" CACHE STRING "Country the service refuses")
set(MIREL_DNS_FALLBACK "223.5.5.5,8.8.8.8" CACHE STRING "DNS of a line without its own")
set(MIREL_TUNNEL_MTU "1420" CACHE STRING "MTU of the composed configuration")
set(MIREL_KEEPALIVE "16" CACHE STRING "Persistent keepalive of the composed configuration")
set(MIREL_APP_VERSION "${PROJECT_VERSION}+1" CACHE STRING "Version of the program: <version>+<build number>")

configure_file(${PROJECT_SOURCE_DIR}/cmake/mirel_build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/mirel_build_settings.h @ONLY)
