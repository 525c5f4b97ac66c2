#pragma once
// A window to open dialogs over, and helpers to read what they show.

#include "widgets/dialogHost.h"
#include "widgets/logoDialog.h"

#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QSettings>
#include <QWidget>
#include <gtest/gtest.h>

namespace mirel::test {

struct Screen {
    Screen()
    {
        window.resize(900, 600);
        ModalOverlay::markAsHost(&window);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    }
    QWidget window;
};

// The dialogs open over a screen, topmost last.
inline QList<ModalOverlay *> openDialogs(const QWidget *screen)
{
    QList<ModalOverlay *> open;
    for (ModalOverlay *o : screen->findChildren<ModalOverlay *>(Qt::FindDirectChildrenOnly)) {
        if (o->isVisible())
            open << o;
    }
    return open;
}

inline LogoDialog *logoOf(ModalOverlay *o)
{
    return o ? qobject_cast<LogoDialog *>(o->content()) : nullptr;
}

inline QStringList buttonTexts(const LogoDialog *d)
{
    QStringList l;
    for (QPushButton *b : d->buttons())
        l << b->text();
    return l;
}

} // namespace mirel::test
