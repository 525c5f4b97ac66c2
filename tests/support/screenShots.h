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

// Lets the screen settle, then saves what the display shows of window (the
// whole screen when window is null) as dir/name.png; gives the picture.
inline QPixmap save(const QString &dir, const QString &name, const QWidget *window)
{
    spin(std::chrono::milliseconds(400));
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    if (window)
        shot = shot.copy(window->frameGeometry());
    EXPECT_TRUE(shot.save(dir + "/" + name + ".png")) << name.toStdString();
    return shot;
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
