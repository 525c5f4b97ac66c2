#pragma once
// Wraps each shell page. The first one made registers the window manager's one
// close handler and turns prevent-close on: from then on a close hides the window.

#include <QWidget>

namespace mirel {

class WinManagerListener : public QWidget {
    Q_OBJECT
public:
    explicit WinManagerListener(QWidget *page, QWidget *parent = nullptr);

    QWidget *page() const { return page_; }

    // The close handler: while prevent-close is on, hides the window, or
    // minimises it when the desktop has no tray to bring it back from.
    static void onWindowClose();
    // Whether the manager in force has the close handler.
    static bool closeHandlerRegistered();

private:
    QWidget *page_;
};

} // namespace mirel
