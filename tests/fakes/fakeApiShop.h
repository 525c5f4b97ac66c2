#pragma once
// The fake API's notices, plan shop, payment QR codes and orders, served by
// the test fake and by mirel_fake_api alike.
//
//   FakeApi api;
//   api.installSettings();
//   addShopRoutes(api);   // notice/list, notice/info, shop/list,
//                         // user/alipay/qrcode, user/order/list

#include "fakeApi.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace mirel::test {

namespace fakeShop {

// 25 notices, newest first; the first is the help notice the shop links to,
// and one has the agreement notice id in force when asked.
QJsonArray notices();
// "title", "create_time" and "content" (HTML) of a notice, or an empty object.
QJsonObject noticeDetail(const QString &cid);
// Three plans priced 30, 88 and 198 yuan, "index_sort" running the other way.
QJsonArray plans();
// A few orders, newest first.
QJsonArray orders();
// The text a payment code carries for a plan and an amount in fen.
QString paymentText(const QString &subject, const QString &shopId, qint64 money);
// A PNG of a QR code (error correction M) that carries text: black modules
// of scale pixels on white, with the standard quiet zone of 4 modules.
// Empty when the text does not fit a QR code.
QByteArray qrPng(const QByteArray &text, int scale = 6);

} // namespace fakeShop

// Adds the five routes. Paging reads "page" and "page_size" from the query
// (as postForm sends them) or else the body; "shop/list" answers only the
// plan catalogue id in force; "user/alipay/qrcode" answers only a subject,
// shop id and amount that match one of the plans.
void addShopRoutes(FakeApi &api);

} // namespace mirel::test
