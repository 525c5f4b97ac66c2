#pragma once
// The client's screen router: one route table, a location that "go" replaces
// (no back stack between routes), names, the "/login" redirect, and the
// three-tab shell route whose pages fade in.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "service/navigator.h"
#include "service/seam.h"

#include <functional>
#include <optional>

class QVariantAnimation;

namespace mirel {

class Tabs;

struct RouteDef {
    QString path;
    QString name;
    bool inShell = false;
    std::function<QWidget *()> build;
    // Gives the location to go to instead, or nothing to stay.
    std::function<std::optional<QString>()> redirect;
};

class RouterView;

class Router : public QObject, public Navigator {
    Q_OBJECT
public:
    static constexpr int maxRedirects = 5;
    static constexpr int fadeMs = 300;

    explicit Router(QList<RouteDef> routes, QString initialLocation = QStringLiteral("/login"),
                    QObject *parent = nullptr);
    ~Router() override;

    // The application's table: login, help, userinfo, and home, cart, user in the shell.
    static QList<RouteDef> appRoutes();
    // "/home?x=1" -> "/home".
    static QString pathOf(const QString &location);

    QString location() const { return location_; }
    const RouteDef *routeFor(const QString &location) const;
    QString pathForName(const QString &name) const;

    // Replaces the current location; an unknown one changes nothing.
    void go(const QString &location) override;
    void goNamed(const QString &name);

    // The widget that shows the current screen (made when first asked for).
    RouterView *view();

signals:
    void locationChanged(const QString &location);

private:
    std::optional<QString> resolve(const QString &location) const;

    QList<RouteDef> routes_;
    QString initial_;
    QString location_;
    QPointer<RouterView> view_;
};

// Shows the router's screen: a top-level page, or the shell with its nested
// page, which fades in over the one it replaces.
class RouterView : public QWidget {
    Q_OBJECT
public:
    explicit RouterView(Router *router, QWidget *parent = nullptr);

    QWidget *screen() const { return screen_; }         // the top-level page or the shell
    QWidget *shellPage() const { return shellPage_; }   // the routed page inside the shell
    Tabs *tabs() const;
    bool isFading() const;

    void display(const QString &location, const RouteDef &route);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void replaceScreen(QWidget *screen);
    void showInShell(const QString &location, const RouteDef &route);

    Router *router_;
    QPointer<QWidget> screen_;
    QPointer<QWidget> shellPage_;
    QString shellLocation_;
    QPointer<QVariantAnimation> fade_;
};

// The router in force: the application's own, made on first use, unless a
// test has put one in (tests run many starts in one process).
Router &router();
Seam<Router *> &routerSeam();

} // namespace mirel
