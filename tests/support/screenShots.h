#pragma once
// For the tests that take pictures of screens under Xvfb: the window as the
// display shows it, saved as a PNG, and the page of a kind that is on screen.

#include "coroTest.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QString>
#include <QWidget>
#include <gtest/gtest.h>

#include <chrono>

namespace mirel::test {

// Lets the screen settle, then saves what the display shows of window as
// dir/name.png.
inline void save(const QString &dir, const QString &name, QWidget *window)
{
    spin(std::chrono::milliseconds(400));
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0).copy(window->frameGeometry());
    EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << name.toStdString();
}

// The visible page of type Page inside window, once there is one; null
// when none shows within the wait.
template <typename Page>
Page *shown(QWidget *window)
{
    Page *page = nullptr;
    waitUntil([&] {
        for (Page *p : window->findChildren<Page *>())
            if (p->isVisible())
                page = p;
        return page != nullptr;
    });
    return page;
}

} // namespace mirel::test
