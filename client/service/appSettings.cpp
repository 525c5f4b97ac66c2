/*
 * Copies the compiled-in build constants into one settings object and serves it through a
 * process-wide seam. current() returns those build values unless a test has replaced the seam's
 * value.
 */
#include "appSettings.h"

#include "mirel_build_settings.h"

namespace mirel {

AppSettings AppSettings::fromBuild()
{
    AppSettings s;
    s.apiBaseUrl = QString::fromUtf8(build::apiBaseUrl);
    s.wsHost = QString::fromUtf8(build::wsHost);
    s.webSite = QString::fromUtf8(build::webSite);
    s.supportEmail = QString::fromUtf8(build::supportEmail);
    s.wechatAppId = QString::fromUtf8(build::wechatAppId);
    s.wechatQrUrl = QString::fromUtf8(build::wechatQrUrl);
    s.planCatalogueId = QString::fromUtf8(build::planCatalogueId);
    s.agreementNoticeId = QString::fromUtf8(build::agreementNoticeId);
    s.smsTemplateLogin = QString::fromUtf8(build::smsTemplateLogin);
    s.smsTemplateBind = QString::fromUtf8(build::smsTemplateBind);
    s.smsTemplateVerify = QString::fromUtf8(build::smsTemplateVerify);
    s.extraCaFile = QString::fromUtf8(build::extraCaFile);
    s.lineType = QString::fromUtf8(build::lineType);
    s.refusedCountry = QString::fromUtf8(build::refusedCountry);
    s.dnsFallback = QString::fromUtf8(build::dnsFallback);
    // The numeric settings are copied as built; 0 is also their default in the struct.
    s.tunnelMtu = build::tunnelMtu;
    s.keepalive = build::keepalive;
    return s;
}

const AppSettings &AppSettings::current()
{
    return seam().get();
}

Seam<AppSettings> &AppSettings::seam()
{
    // A function-local static: fromBuild runs once, on the first call to current() or seam().
    static Seam<AppSettings> s(fromBuild());
    return s;
}

} // namespace mirel
