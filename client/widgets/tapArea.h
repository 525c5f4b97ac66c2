#pragma once
// Widgets that run an action when tapped (pressed and released on them with
// the left button): a plain area and a text.

#include <QLabel>
#include <QWidget>

#include <functional>

namespace mirel {

class TapArea : public QWidget {
    Q_OBJECT
public:
    explicit TapArea(std::function<void()> onTap, QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<void()> onTap_;
};

class TapLabel : public QLabel {
    Q_OBJECT
public:
    TapLabel(const QString &text, std::function<void()> onTap, QWidget *parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::function<void()> onTap_;
};

} // namespace mirel
