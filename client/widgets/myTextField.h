#pragma once
// An underlined single-line input: white text of size 18, a dimmed hint,
// room left free before the text. The numeric input type only asks the input
// method for digits; nothing filters what is typed.

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace mirel {

class TextController;

class MyTextFiled : public QWidget {
    Q_OBJECT
public:
    MyTextFiled(QString hintText, Qt::InputMethodHints keyboardType, std::function<void(const QString &)> onChanged,
                TextController *controller, qreal paddingLeft = 1, QWidget *parent = nullptr);

    QLineEdit *edit() const { return edit_; }
    qreal paddingLeft() const { return paddingLeft_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QLineEdit *edit_;
    QPointer<TextController> controller_;
    qreal paddingLeft_;
};

} // namespace mirel
