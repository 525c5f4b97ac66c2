#pragma once
// Short messages at the top of the application window: 2 s each, no mask;
// a later message replaces the one shown.

#include <QLabel>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "service/navigator.h"

namespace mirel {

class ToastOverlay : public QLabel {
    Q_OBJECT
public:
    explicit ToastOverlay(QWidget *window);

    // The overlay of the application window (made when first needed).
    static ToastOverlay *of(QWidget *window);
    // Shows a message in the application window's overlay.
    static void showText(const QString &text);

    void showMessage(const QString &text);
    bool isShowing() const { return isVisible(); }

    static constexpr int durationMs = 2000;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    QTimer timer_;
};

// The toasts of the service units, shown in the application window.
class AppToaster : public Toaster {
public:
    void show(const QString &text) override { ToastOverlay::showText(text); }
    static Toaster &instance();
};

} // namespace mirel
