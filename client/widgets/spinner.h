#pragma once
// A turning arc, the busy mark of the pages.

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace mirel {

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget *parent = nullptr, QColor color = QColor(0x67, 0x3A, 0xB7));
    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void showEvent(QShowEvent *) override;
    void hideEvent(QHideEvent *) override;

private:
    QColor color_;
    qreal angle_ = 0;
    QVariantAnimation *turn_;
};

} // namespace mirel
