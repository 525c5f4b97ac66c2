#pragma once
// The window manager of the one application window: options, show/hide, the
// drag area's system move, and the intercepted close with its prevent-close flag.

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QCoroTask>

#include "service/seam.h"

#include <functional>

class QWidget;

namespace mirel {

class WindowManager : public QObject {
    Q_OBJECT
public:
    // The manager in force: the process's own, made on first use, unless a
    // test has put one in.
    static WindowManager &instance();
    static Seam<WindowManager *> &seam();

    // The application window; the manager acts on it from now on.
    void attach(QWidget *window);
    QWidget *window() const { return window_; }

    QCoro::Task<void> ensureInitialized();
    // Completes once a window is attached.
    QCoro::Task<void> waitUntilReadyToShow();
    // The start-up option sequence: state reset, 900 x 600 centred on the
    // display under the cursor, transparent background, in the taskbar, then
    // show and focus.
    QCoro::Task<void> applyStartupOptions();

    QCoro::Task<void> setPreventClose(bool on);
    QCoro::Task<bool> isPreventClose() const;
    bool preventClose() const { return preventClose_; }

    void show();
    void focus();
    void hide();
    void close();      // as the caption's close button: goes through the close handling
    void destroy();    // ends the program whatever prevent-close says
    void minimize();
    void restore();
    void maximize();
    void unmaximize();
    bool isMaximized() const;
    bool isMinimized() const;
    void startDragging();

    // Called by the window for every close request. With prevent-close on the
    // window stays and windowClose is raised; otherwise the program ends.
    bool handleCloseRequest();

    // Listeners of the close event.
    void addCloseListener(QObject *owner, std::function<void()> handler);
    int closeListenerCount() const;

    // What ends the program when the window closes (QCoreApplication::quit).
    void setQuitAction(std::function<void()> quit);

    // The rectangle of a window of this size centred in the available area of
    // the display that holds the cursor, else of the primary display.
    static QRect centredOn(const QList<QRect> &availableAreas, int primary, QPoint cursor, QSize size);

signals:
    void windowClose();

private:
    struct Listener {
        QPointer<QObject> owner;
        std::function<void()> handler;
    };
    QPointer<QWidget> window_;
    bool preventClose_ = false;
    QList<Listener> listeners_;
    std::function<void()> quit_;
};

} // namespace mirel
