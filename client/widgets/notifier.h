/*
 * Two QObject value holders, one for a bool and one for a string. Each emits its change signal
 * only when the new value differs from the stored one. Setting the current value is silent, which
 * lets two-way bindings settle.
 */
#pragma once
// An observable value: listeners hear of every change.

#include <QObject>

namespace mirel {

class BoolNotifier : public QObject {
    Q_OBJECT
public:
    explicit BoolNotifier(bool value = false, QObject *parent = nullptr) : QObject(parent), value_(value) {}

    bool value() const { return value_; }
    void setValue(bool value)
    {
        if (value_ == value)
            return;
        value_ = value;
        emit changed(value_);
    }

signals:
    void changed(bool value);

private:
    bool value_;
};

class TextController : public QObject {
    Q_OBJECT
public:
    explicit TextController(QObject *parent = nullptr) : QObject(parent) {}

    QString text() const { return text_; }
    void setText(const QString &text)
    {
        if (text_ == text)
            return;
        text_ = text;
        emit textChanged(text_);
    }

signals:
    void textChanged(const QString &text);

private:
    QString text_;
};

} // namespace mirel
