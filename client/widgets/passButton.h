#pragma once
// A filled, rounded, wide action button with room above it.

#include <QColor>
#include <QPushButton>
#include <QWidget>

#include <functional>

namespace mirel {

class PassButton : public QWidget {
    Q_OBJECT
public:
    PassButton(QString text, std::function<void()> onPressed, QColor color, qreal radius = 8, qreal height = 50,
               qreal width = 500, qreal marginTop = 40, QWidget *parent = nullptr);

    QPushButton *button() const { return button_; }
    qreal radius() const { return radius_; }
    qreal marginTop() const { return marginTop_; }

private:
    QPushButton *button_;
    qreal radius_;
    qreal marginTop_;
};

} // namespace mirel
