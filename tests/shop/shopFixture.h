#pragma once
// What the notice, shop and order tests share: the fake API with the shop's
// routes, a window to show pages in, and a toaster that records.

#include "fakeApi.h"
#include "fakeApiShop.h"
#include "service/navigator.h"

#include "coroTest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

namespace mirel::test {

class RecordingToaster : public Toaster {
public:
    void show(const QString &text) override { shown.append(text); }
    QStringList shown;
};

struct ShopFixture {
    ShopFixture()
    {
        api.installSettings();
        addShopRoutes(api);
        window.resize(900, 600);
    }

    // Shows a page filling the window and waits until it is on screen.
    template <typename Page>
    Page *show(Page *page)
    {
        page->setParent(&window);
        page->setGeometry(window.rect());
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        page->show();
        return page;
    }

    // Requests to one path, with the body as JSON.
    QList<FakeRequest> sent(const QString &path) const { return api.requests("/api/" + path); }

    // Waits until n requests to path arrived.
    bool waitFor(const QString &path, int n, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return waitUntil([&] { return sent(path).size() >= n; }, limit);
    }

    FakeApi api;
    QWidget window;
};

inline QString labelText(const QWidget *root, const char *name)
{
    const auto *l = root->findChild<QLabel *>(QString::fromLatin1(name));
    return l ? l->text() : QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

} // namespace mirel::test
