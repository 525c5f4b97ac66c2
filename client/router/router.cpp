/*
 * Holds a fixed route table and turns locations into screens. go resolves a location through each
 * route's redirect, stores it, and hands it to the RouterView if one exists. view() creates that
 * view lazily and shows either the stored location or the initial one. The view replaces top-level
 * screens outright. Shell routes instead share one Tabs screen, and each new routed page fades in
 * inside its stacked area; the previous page is deleted when the fade stops.
 */
#include "router/router.h"

#include "pages/cart/cartPage.h"
#include "pages/help/helpPage.h"
#include "pages/home/homePage.h"
#include "pages/login/loginPage.h"
#include "pages/tabs/tabs.h"
#include "pages/userinfo/userinfoPage.h"
#include "pages/users/userPage.h"
#include "service/clientLogging.h"
#include "service/userInfoServer.h"
#include "service/win_manager_listener.h"
#include "widgets/dialogHost.h"

#include <QDebug>
#include <QEasingCurve>
#include <QGraphicsOpacityEffect>
#include <QStackedLayout>
#include <QUrl>
#include <QVariantAnimation>

namespace mirel {

// Navigates nowhere: location_ stays empty until go or view() runs.
Router::Router(QList<RouteDef> routes, QString initialLocation, QObject *parent)
    : QObject(parent), routes_(std::move(routes)), initial_(std::move(initialLocation))
{
}

Router::~Router()
{
    // The view is created without a parent, so the router deletes it; the QPointer is null if the
    // view was already deleted elsewhere.
    delete view_;
}

QList<RouteDef> Router::appRoutes()
{
    // Read at every resolve, so the login state is checked each time "/login" is reached: a
    // logged-in user is sent to "/home".
    auto loginRedirect = []() -> std::optional<QString> {
        if (UserInfoServer::getUserLoginState())
            return QStringLiteral("/home");
        return std::nullopt;
    };
    // The shell routes wrap their page in WinManagerListener. routeFor returns the first path
    // match, so a duplicated path would hide the later entry.
    return {
        {QStringLiteral("/login"), QStringLiteral("login"), false, [] { return static_cast<QWidget *>(new LoginPage); },
         loginRedirect},
        {QStringLiteral("/help"), QStringLiteral("help"), false, [] { return static_cast<QWidget *>(new HelpPage); }, {}},
        {QStringLiteral("/userinfo"), QStringLiteral("userinfo"), false,
         [] { return static_cast<QWidget *>(new UserinfoPage); }, {}},
        {QStringLiteral("/home"), QStringLiteral("home"), true,
         [] { return static_cast<QWidget *>(new WinManagerListener(new HomePage)); }, {}},
        {QStringLiteral("/cart"), QStringLiteral("cart"), true,
         [] { return static_cast<QWidget *>(new WinManagerListener(new CartPage)); }, {}},
        {QStringLiteral("/user"), QStringLiteral("user"), true,
         [] { return static_cast<QWidget *>(new WinManagerListener(new UserPage)); }, {}},
    };
}

QString Router::pathOf(const QString &location)
{
    // The query and fragment are dropped, so "/home?x=1" matches "/home". No route is "/", so an
    // empty location resolves to nothing.
    QString path = QUrl(location).path();
    if (path.isEmpty())
        path = QStringLiteral("/");
    return path;
}

const RouteDef *Router::routeFor(const QString &location) const
{
    const QString path = pathOf(location);
    for (const RouteDef &r : routes_) {
        if (r.path == path)
            return &r;
    }
    return nullptr;
}

QString Router::pathForName(const QString &name) const
{
    for (const RouteDef &r : routes_) {
        if (r.name == name)
            return r.path;
    }
    return {};
}

std::optional<QString> Router::resolve(const QString &location) const
{
    QString current = location;
    for (int redirects = 0;; ++redirects) {
        const RouteDef *route = routeFor(current);
        if (!route)
            return std::nullopt;
        const std::optional<QString> next = route->redirect ? route->redirect() : std::nullopt;
        if (!next || *next == current)
            return current;
        if (redirects == maxRedirects) {
            qCWarning(lcRouter) << "too many redirects from" << location;
            return std::nullopt;
        }
        current = *next;
    }
}

void Router::go(const QString &location)
{
    const std::optional<QString> target = resolve(location);
    if (!target) {
        qCWarning(lcRouter) << "no route for" << location;
        return;
    }
    // Stored as resolved, query included.
    location_ = *target;
    // Dereferencing is sound because resolve has just found a route for this location.
    if (view_)
        view_->display(location_, *routeFor(location_));
    // Emitted even when the location did not change.
    emit locationChanged(location_);
}

void Router::goNamed(const QString &name)
{
    const QString path = pathForName(name);
    if (path.isEmpty()) {
        qCWarning(lcRouter) << "no route named" << name;
        return;
    }
    go(path);
}

RouterView *Router::view()
{
    if (!view_) {
        view_ = new RouterView(this);
        // A go before the view existed only stored location_, so the view shows that location now;
        // otherwise it shows the initial location.
        if (location_.isEmpty())
            go(initial_);
        else
            view_->display(location_, *routeFor(location_));
    }
    return view_;
}

Router &router()
{
    return inForceOr(routerSeam(), [] { return new Router(Router::appRoutes()); });
}

Seam<Router *> &routerSeam()
{
    static Seam<Router *> s(nullptr);
    return s;
}

// ---------------------------------------------------------------------------

RouterView::RouterView(Router *router, QWidget *parent) : QWidget(parent), router_(router)
{
    setObjectName(QStringLiteral("routerView"));
}

Tabs *RouterView::tabs() const
{
    // Null while the screen is a top-level page rather than the shell.
    return qobject_cast<Tabs *>(screen_.data());
}

bool RouterView::isFading() const
{
    return fade_ && fade_->state() == QAbstractAnimation::Running;
}

void RouterView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (screen_)
        screen_->setGeometry(rect());
}

void RouterView::replaceScreen(QWidget *screen)
{
    // Stopping fires the fade's stop handler first, so the old shell page goes before its screen
    // does.
    if (fade_)
        fade_->stop();
    if (screen_) {
        screen_->hide();
        // Deletion waits for the event loop, so a call made from one of the old screen's own
        // handlers returns before that screen's widget is deleted.
        screen_->deleteLater();
    }
    screen_ = screen;
    // The new screen has no routed page yet, so the next showInShell builds one even for the same
    // location.
    shellPage_ = nullptr;
    shellLocation_.clear();
    ModalOverlay::markAsHost(screen);
    screen->setParent(this);
    screen->setGeometry(rect());
    screen->show();
}

void RouterView::display(const QString &location, const RouteDef &route)
{
    if (route.inShell) {
        showInShell(location, route);
        return;
    }
    // A top-level route replaces what is shown, the same location included:
    // the old page goes with every dialog open over it.
    replaceScreen(route.build());
}

void RouterView::showInShell(const QString &location, const RouteDef &route)
{
    Tabs *shell = tabs();
    if (!shell) {
        shell = new Tabs(Tabs::topIndexFor(location));
        replaceScreen(shell);
    }
    shell->setTopIndex(Tabs::topIndexFor(location));
    // The same location keeps its page and only the tab changes, unlike a top-level route, which
    // is rebuilt every time.
    if (shellPage_ && shellLocation_ == location)
        return;

    // A fade still running ends now: its page is the one to replace.
    if (fade_)
        fade_->stop();
    QPointer<QWidget> old = shellPage_;
    // Expects the shell's page area to be laid out by a QStackedLayout.
    auto *stack = qobject_cast<QStackedLayout *>(shell->pageArea()->layout());
    QWidget *page = route.build();
    stack->addWidget(page);
    stack->setCurrentWidget(page);
    page->raise();
    shellPage_ = page;
    shellLocation_ = location;

    // The effect is owned by the page, and the page starts fully transparent.
    auto *effect = new QGraphicsOpacityEffect(page);
    effect->setOpacity(0.0);
    page->setGraphicsEffect(effect);
    auto *fade = new QVariantAnimation(this);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setDuration(Router::fadeMs);
    fade->setEasingCurve(QEasingCurve::InOutCirc);
    QPointer<QGraphicsOpacityEffect> fx = effect;
    QPointer<QWidget> shown = page;
    connect(fade, &QVariantAnimation::valueChanged, this, [fx](const QVariant &v) {
        // The page, and its effect with it, can be deleted during the fade.
        if (fx)
            fx->setOpacity(v.toDouble());
    });
    // Stopped early or run to its end, the fade leaves the new page opaque
    // and the old one gone.
    connect(fade, &QAbstractAnimation::stateChanged, this,
            [shown, old](QAbstractAnimation::State now, QAbstractAnimation::State) {
                if (now != QAbstractAnimation::Stopped)
                    return;
                if (shown)
                    shown->setGraphicsEffect(nullptr);
                if (old) {
                    old->hide();
                    old->deleteLater();
                }
            });
    fade_ = fade;
    // The animation deletes itself when it stops, and fade_ then reads null.
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace mirel
