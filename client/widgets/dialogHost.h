#pragma once
// Modal dialogs inside the application window: a dimming barrier over the
// current screen and the dialog's content in the middle. A dialog belongs to
// the screen it was opened over and goes when that screen goes.

#include <QMargins>
#include <QPointer>
#include <QSize>
#include <QVariant>
#include <QWidget>

namespace mirel {

struct DialogOptions {
    QSize maxSize;                     // invalid: no maximum
    QMargins insets{40, 24, 40, 24};   // room kept free around the dialog
    bool fitContent = false;           // size from the content's size hint
    bool dismissOnOutsideClick = true; // a click on the barrier closes it
};

// The sub-page dialogs' maximum sizes.
namespace dialogSizes {
inline const QSize phone{600, 500};    // phone binding and verification
inline const QSize language{600, 500};
inline const QSize notice{700, 500};
inline const QSize appQr{400, 400};
} // namespace dialogSizes

// A dialog's panel: the dialog colour in a rounded rectangle.
class DialogPanel : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override;
};

class ModalOverlay : public QWidget {
    Q_OBJECT
public:
    // Opens content (taking ownership) over the screen that holds anchor.
    static ModalOverlay *open(QWidget *anchor, QWidget *content, const DialogOptions &options = {});
    // The dialog that holds w, or null.
    static ModalOverlay *enclosing(const QWidget *w);
    // Marks a widget as a screen dialogs are opened over.
    static void markAsHost(QWidget *screen);

    QWidget *content() const { return content_; }
    QRect contentGeometry() const;
    const DialogOptions &options() const { return options_; }

    // Closes the dialog; finished carries the result.
    void close(const QVariant &result = {});

signals:
    void finished(const QVariant &result);

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ModalOverlay(QWidget *host, QWidget *content, const DialogOptions &options);
    void layoutContent();

    QPointer<QWidget> content_;
    DialogOptions options_;
    bool closing_ = false;
};

// The close action of a sub-page's title bar: closes the dialog that holds
// the page; a page that stands as a route of its own goes to "/home".
void closePage(QWidget *page);

} // namespace mirel
