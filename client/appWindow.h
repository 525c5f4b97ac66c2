#pragma once
// The application window: frameless, its close requests go to the window
// manager, which hides it or lets the program end.

#include <QPointer>
#include <QWidget>

namespace mirel {

class AppWindow : public QWidget {
    Q_OBJECT
public:
    explicit AppWindow(QWidget *parent = nullptr);

    // The application frame that fills the window.
    void setContent(QWidget *content);
    QWidget *content() const { return content_; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPointer<QWidget> content_;
};

// The application frame: title "Mirel", the deep purple theme, the router's
// view, the toast overlay above every screen, and the translations of the
// toolkit's own widgets following the locale.
class MyApp {
public:
    static void build(AppWindow *window);
};

} // namespace mirel
