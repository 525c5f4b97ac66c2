#pragma once
// The client's build-time settings, read through one object that tests replace.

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
    // The settings in force; fromBuild() until replaced.
    static const AppSettings &current();
    // Replaces the settings in force (tests).
    static void replace(const AppSettings &settings);
};

} // namespace mirel
