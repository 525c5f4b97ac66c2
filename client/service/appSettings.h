#pragma once
// The client's build-time settings, read through one object that tests replace.

#include "service/seam.h"

#include <QString>

namespace mirel {

struct AppSettings {
    QString apiBaseUrl;        // https URL with path "/api/", ending in "/"
    QString wsHost;            // host of the QR log-in WebSocket
    QString webSite;
    QString supportEmail;
    QString wechatAppId;
    QString wechatQrUrl;
    QString planCatalogueId;
    QString agreementNoticeId;
    QString smsTemplateLogin;
    QString smsTemplateBind;
    QString smsTemplateVerify;
    QString extraCaFile;       // extra trusted CA (PEM); empty for none
    QString lineType;
    QString refusedCountry;
    QString dnsFallback;
    int tunnelMtu = 0;
    int keepalive = 0;

    // The values the program was built with.
    static AppSettings fromBuild();
    // The settings in force; fromBuild() unless a test's are.
    static const AppSettings &current();
    static Seam<AppSettings> &seam();
};

} // namespace mirel
