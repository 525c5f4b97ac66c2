/*
 * Hosts one content widget that fills the frameless window and follows its size, and passes close
 * requests to the window manager to accept or refuse. MyApp::build sets the style and palette,
 * keeps Qt's own translations in step with the locale, installs the menu and log-out hooks, then
 * puts the router's view in the window and adds the toast overlay on top of it.
 */
#include "appWindow.h"

#include "pages/tabs/tabs.h"
#include "router/router.h"
#include "service/localization.h"
#include "service/tray.h"
#include "service/windowManager.h"
#include "widgets/setMenu.h"
#include "widgets/theme.h"
#include "widgets/toast.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLibraryInfo>
#include <QPalette>
#include <QStyleFactory>
#include <QTranslator>

namespace mirel {

AppWindow::AppWindow(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appWindow"));
    setWindowTitle(QStringLiteral("Mirel"));
    setWindowFlag(Qt::FramelessWindowHint, true);
}

void AppWindow::setContent(QWidget *content)
{
    // The old content is deleted later, not at once, so a widget still handling an event survives
    // it; content_ is a QPointer and reads null once that widget is gone.
    if (content_)
        content_->deleteLater();
    content_ = content;
    content->setParent(this);
    content->setGeometry(rect());
    content->show();
    // Stacks the content beneath its siblings, so overlays made afterwards, such as the toast
    // layer, stay visible above it.
    content->lower();
}

void AppWindow::closeEvent(QCloseEvent *event)
{
    // The close goes ahead only when the window manager returns true; otherwise the event is
    // ignored and the window stays.
    if (WindowManager::instance().handleCloseRequest())
        event->accept();
    else
        event->ignore();
}

void AppWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (content_)
        content_->setGeometry(rect());
}

namespace {
void followToolkitTranslations(const QString &locale)
{
    // Holds the translator from the previous call, so a locale change replaces it instead of
    // stacking another; a failed load leaves none installed.
    static QTranslator *qt = nullptr;
    if (qt) {
        QCoreApplication::removeTranslator(qt);
        delete qt;
        qt = nullptr;
    }
    auto *t = new QTranslator;
    if (t->load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(t);
        qt = t;
    } else {
        delete t;
    }
}
} // namespace

void MyApp::build(AppWindow *window)
{
    QApplication::setApplicationDisplayName(QString());
    window->setWindowTitle(QStringLiteral("Mirel"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette pal = QApplication::palette();
    pal.setColor(QPalette::Highlight, theme::primary);
    pal.setColor(QPalette::Link, theme::primary);
    QApplication::setPalette(pal);

    Localization &l10n = Localization::instance();
    followToolkitTranslations(l10n.locale());
    // Runs again at each localeChanged; the connection ends with the window.
    QObject::connect(&l10n, &Localization::localeChanged, window, &followToolkitTranslations);

    Tabs::menuFactorySeam().exchange([](QWidget *parent) -> QWidget * { return new SetMenu(parent); });
    SetMenu::logOutSeam().exchange([] { tray::logOut(); });
    window->setContent(router().view());
    // Made after the content is set and lowered, so the overlay sits above every screen.
    ToastOverlay::of(window);
}

} // namespace mirel
