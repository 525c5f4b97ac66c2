/*
 * Declares a painted caption button and the row widget that owns three of them. The row returns
 * each button through a getter and keeps the maximise icon in step with its window's state through
 * an event filter.
 */
#pragma once
// The window's caption buttons: minimise, maximise or restore, close; 46 wide
// each in a box of 138 x 50.

#include <QAbstractButton>
#include <QWidget>

namespace mirel {

class CaptionButton : public QAbstractButton {
    Q_OBJECT
public:
    CaptionButton(QString icon, bool closeButton, QWidget *parent);
    void setIcon(QString icon);
    QString iconName() const { return icon_; }

protected:
    void paintEvent(QPaintEvent *) override;
    // Entering and leaving only schedule a repaint, and paintEvent then reads underMouse() again.
    void enterEvent(QEnterEvent *) override { update(); }
    void leaveEvent(QEvent *) override { update(); }

private:
    QString icon_;
    bool close_;
};

class WinButton : public QWidget {
    Q_OBJECT
public:
    explicit WinButton(QWidget *parent = nullptr);

    CaptionButton *minimizeButton() const { return minimize_; }
    CaptionButton *maximizeButton() const { return maximize_; }
    CaptionButton *closeButton() const { return close_; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void followWindowState();

    CaptionButton *minimize_;
    CaptionButton *maximize_;
    CaptionButton *close_;
};

} // namespace mirel
