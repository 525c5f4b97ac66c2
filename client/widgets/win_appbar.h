#pragma once
// The 40-pixel title bar of every page: a drag-to-move area (double click
// maximises or restores), an optional leading control and the caption buttons.

#include <QWidget>

namespace mirel {

class WinButton;

class DragToMoveArea : public QWidget {
    Q_OBJECT
public:
    explicit DragToMoveArea(QWidget *parent = nullptr);

signals:
    void dragStarted();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
};

class WinAppbar : public QWidget {
    Q_OBJECT
public:
    explicit WinAppbar(QWidget *leading = nullptr, qreal height = 40, QWidget *parent = nullptr);

    QWidget *leading() const { return leading_; }
    DragToMoveArea *dragArea() const { return drag_; }
    WinButton *buttons() const { return buttons_; }

    QSize sizeHint() const override;

    // A white close icon that runs closePage for the page that holds it.
    static QWidget *closeIcon(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QWidget *leading_;
    DragToMoveArea *drag_;
    WinButton *buttons_;
};

} // namespace mirel
