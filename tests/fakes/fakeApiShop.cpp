/*
 * Serves canned notices, membership plans, orders and payment QR codes for the fake API. The
 * fakeShop helpers rebuild their JSON lists on each call, and addShopRoutes installs POST handlers
 * that read parameters, check them against those lists and wrap the result with FakeApi::envelope.
 * Notice ids come from an index, except the agreement, whose id is the one AppSettings names. The
 * payment route answers only when shop id, subject and amount in cents match one plan, and returns
 * a real QR code made with libqrencode.
 */
#include "fakeApiShop.h"

#include "service/appSettings.h"

#include <QBuffer>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QUrl>
#include <QUrlQuery>

#include <qrencode.h>

#include <memory>

namespace mirel::test {

namespace fakeShop {

namespace {

// Names are JSON text inside a string field, holding zh_CN and en_US; the payment route parses the
// zh_CN name back out the same way.
QString nameJson(const char *zh, const char *en)
{
    return QString::fromUtf8(
        QJsonDocument(QJsonObject{{"zh_CN", QString::fromUtf8(zh)}, {"en_US", QString::fromUtf8(en)}})
            .toJson(QJsonDocument::Compact));
}

struct NoticeText {
    const char *title;
    const char *body;
};

// Notices below this table's size get these titles and HTML bodies; later indexes get generated
// ones.
const NoticeText kNotices[] = {
    {"遇到问题？使用帮助与常见问题",
     "<h3>连接不上怎么办</h3><p>请先确认账号未过期，然后在加速页点击开始加速。</p>"
     "<p>仍有问题请发邮件到 <a href=\"mailto:support@mirel.example\">support@mirel.example</a>。</p>"
     "<ul><li>检查本机网络</li><li>重新登录后再试</li></ul>"},
    {"自动续费服务协议",
     "<p>开通会员即表示您同意本协议。</p><p>会员到期前，系统不会自动扣款；续费需您扫码确认。</p>"},
    {"新增线路通知", "<p>本周新增多条优质线路，欢迎体验。</p>"},
    {"服务器例行维护公告（预计持续两小时，期间可能短暂断线）", "<p>维护期间部分线路可能短暂不可用。</p>"},
};

// Index 1 takes the agreement id from AppSettings; the rest are "n" plus 100 + i, so index 0 is
// n100 and index 24 is n124.
QString noticeCid(int i)
{
    // The agreement keeps the id the client is built with.
    if (i == 1)
        return AppSettings::current().agreementNoticeId;
    return QStringLiteral("n%1").arg(100 + i);
}

QString noticeTime(int i)
{
    // Newest first: the day is 28 - i, zero-padded, so index 0 is day 28 and index 24 day 04.
    return QStringLiteral("2026-12-%1 09:30:00").arg(28 - i, 2, 10, QLatin1Char('0'));
}

QString noticeTitle(int i)
{
    if (i < int(std::size(kNotices)))
        return QString::fromUtf8(kNotices[i].title);
    // Generated titles count down from 25 - i, so index 4 is issue 21 and index 24 issue 1.
    return QStringLiteral("第%1期运营周报").arg(25 - i);
}

QString noticeBody(int i)
{
    if (i < int(std::size(kNotices)))
        return QString::fromUtf8(kNotices[i].body);
    return QStringLiteral("<p>本期周报第%1号。</p>").arg(25 - i);
}

// notices and noticeDetail both walk indexes below this count.
constexpr int kNoticeCount = 25;

// price and org_price are whole currency units; the payment route expects money as price * 100.
QJsonObject plan(const char *id, const char *zh, const char *en, int price, int orgPrice, int sort, int days)
{
    return QJsonObject{{"id", id},
                       {"create_time", "2026-01-01 00:00:00"},
                       {"update_time", "2026-06-01 00:00:00"},
                       {"status", "1"},
                       {"name", nameJson(zh, en)},
                       {"image", ""},
                       {"price", price},
                       {"org_price", orgPrice},
                       {"des", QString::fromUtf8(zh)},
                       {"iphone_str", ""},
                       {"index_sort", sort},
                       {"meal_count", days},
                       {"meal_company", QString::fromUtf8("天")},
                       {"class", QJsonObject{{"id", "c1"},
                                             {"create_time", "2026-01-01 00:00:00"},
                                             {"update_time", "2026-01-01 00:00:00"},
                                             {"status", "1"},
                                             {"name", QString::fromUtf8("会员")}}},
                       {"class_id", "c1"},
                       {"currency", "CNY"}};
}

// A query item wins over a body field; after decoding, '+' becomes a space as in form encoding,
// which QUrlQuery does not do itself.
QString paramOf(const FakeRequest &r, const QString &key)
{
    const QUrlQuery q = r.queryItems();
    if (q.hasQueryItem(key))
        return q.queryItemValue(key, QUrl::FullyDecoded).replace(QLatin1Char('+'), QLatin1Char(' '));
    const QJsonValue v = r.json().toObject().value(key);
    return v.isString() ? v.toString() : QString();
}

} // namespace

QJsonArray notices()
{
    QJsonArray list;
    for (int i = 0; i < kNoticeCount; ++i)
        list.append(QJsonObject{{"cid", noticeCid(i)}, {"title", noticeTitle(i)}, {"create_time", noticeTime(i)}});
    return list;
}

// Linear search over the generated ids; an unknown cid gives an empty object, which the info route
// answers with code 1.
QJsonObject noticeDetail(const QString &cid)
{
    for (int i = 0; i < kNoticeCount; ++i) {
        if (noticeCid(i) == cid)
            return QJsonObject{{"title", noticeTitle(i)}, {"create_time", noticeTime(i)}, {"content", noticeBody(i)}};
    }
    return {};
}

QJsonArray plans()
{
    // index_sort runs opposite to list order: yearly is 1 and monthly 3.
    return QJsonArray{plan("p-month", "月度会员", "Monthly", 30, 45, 3, 30),
                      plan("p-quarter", "季度会员", "Quarterly", 88, 135, 2, 90),
                      plan("p-year", "年度会员", "Yearly", 198, 540, 1, 365)};
}

QJsonArray orders()
{
    const auto order = [](const char *id, const char *zh, const char *en, int days, int amount, const char *shop,
                          const char *time) {
        return QJsonObject{{"id", id},
                           {"name", nameJson(zh, en)},
                           {"meal_count", days},
                           {"meal_company", QString::fromUtf8("天")},
                           {"payment_amount", amount},
                           {"payment_type", "alipay"},
                           {"shop_id", shop},
                           {"create_time", time},
                           {"status", "1"},
                           {"currency", "CNY"}};
    };
    return QJsonArray{order("o-3", "年度会员", "Yearly", 365, 198, "p-year", "2026-12-01 20:15:42"),
                      order("o-2", "季度会员", "Quarterly", 90, 88, "p-quarter", "2026-09-02 11:03:10"),
                      order("o-1", "月度会员", "Monthly", 30, 30, "p-month", "2026-08-01 08:00:00")};
}

QString paymentText(const QString &subject, const QString &shopId, qint64 money)
{
    // The QR payload is a URL whose percent-encoded query holds shop id, amount and subject.
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("shop_id"), shopId);
    q.addQueryItem(QStringLiteral("money"), QString::number(money));
    q.addQueryItem(QStringLiteral("subject"), subject);
    QUrl url(QStringLiteral("https://pay.mirel.example/alipay"));
    url.setQuery(q);
    return url.toString(QUrl::FullyEncoded);
}

QByteArray qrPng(const QByteArray &text, int scale)
{
    // The deleter frees the symbol on every return; version 0 lets the library pick the smallest
    // size, at error-correction level M.
    const std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(text.constData(), 0, QR_ECLEVEL_M), QRcode_free);
    // Encoding failure and a non-positive scale both give an empty byte array.
    if (!code || scale <= 0)
        return {};
    constexpr int quiet = 4;
    // A 21-module symbol at scale 4 makes (21 + 8) * 4 = 116 pixels square.
    const int side = (code->width + 2 * quiet) * scale;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(Qt::white);
    QPainter p(&image);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                p.fillRect((x + quiet) * scale, (y + quiet) * scale, scale, scale, Qt::black);
    p.end();
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "PNG");
    return png;
}

} // namespace fakeShop

void addShopRoutes(FakeApi &api)
{
    using namespace fakeShop;
    api.route("POST", "/api/notice/list", FakeApi::Handler([](const FakeRequest &r) {
        bool pageOk = false, sizeOk = false;
        const int page = paramOf(r, "page").toInt(&pageOk);
        const int size = paramOf(r, "page_size").toInt(&sizeOk);
        // Pages start at 1 and sizes are capped at 1000; anything else, non-numbers included,
        // answers code 1.
        if (!pageOk || !sizeOk || page < 1 || size < 1 || size > 1000)
            return FakeApi::envelope(1, QStringLiteral("参数错误"));
        const QJsonArray all = notices();
        QJsonArray slice;
        // 64-bit bounds keep page * size from overflowing int; page 2 of size 10 gives notices 10
        // to 19, and a page past the end gives an empty list with code 0.
        for (qint64 i = qint64(page - 1) * size; i < qint64(page) * size && i < all.size(); ++i)
            slice.append(all.at(i));
        return FakeApi::envelope(0, QStringLiteral("ok"), QJsonObject{{"list", slice}});
    }));
    api.route("POST", "/api/notice/info", FakeApi::Handler([](const FakeRequest &r) {
        const QJsonObject detail = noticeDetail(paramOf(r, "cid"));
        if (detail.isEmpty())
            return FakeApi::envelope(1, QStringLiteral("公告不存在"));
        return FakeApi::envelope(0, QStringLiteral("ok"), detail);
    }));
    api.route("POST", "/api/shop/list", FakeApi::Handler([](const FakeRequest &r) {
        // The catalogue id must equal the one AppSettings names, compared as JSON values.
        if (r.json().toObject().value("id") != AppSettings::current().planCatalogueId)
            return FakeApi::envelope(1, QStringLiteral("套餐不存在"));
        return FakeApi::envelope(0, QStringLiteral("ok"), plans());
    }));
    api.route("POST", "/api/user/alipay/qrcode", FakeApi::Handler([](const FakeRequest &r) {
        const QJsonObject body = r.json().toObject();
        const QJsonValue money = body.value("money");
        for (const QJsonValue &v : plans()) {
            const QJsonObject p = v.toObject();
            // The expected subject is "Mirel-" plus the plan's zh_CN name parsed back from its
            // name text.
            const QString zh = QJsonDocument::fromJson(p.value("name").toString().toUtf8()).object().value("zh_CN").toString();
            if (body.value("shop_id") == p.value("id") && body.value("subject") == "Mirel-" + zh
                && money.toVariant().typeId() == QMetaType::LongLong && money.toInteger() == p.value("price").toInteger() * 100) {
                const QByteArray png = qrPng(paymentText(body.value("subject").toString(), p.value("id").toString(),
                                                         money.toInteger()).toUtf8());
                return FakeApi::envelope(0, QStringLiteral("ok"), QJsonObject{{"qrcode", QString::fromLatin1(png.toBase64())}});
            }
        }
        // No plan matched shop id, subject and amount together.
        return FakeApi::envelope(1, QStringLiteral("订单参数错误"));
    }));
    // Every caller gets the same three orders.
    api.route("POST", "/api/user/order/list",
              FakeApi::Handler([](const FakeRequest &) { return FakeApi::envelope(0, QStringLiteral("ok"), orders()); }));
}

} // namespace mirel::test
