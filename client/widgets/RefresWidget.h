#pragma once
// A spinner in place of its content while the flag is true. A change of the
// flag switches only this widget.

#include <QPointer>
#include <QWidget>

class QStackedLayout;

namespace mirel {

class BoolNotifier;
class Spinner;

class RefresWidget : public QWidget {
    Q_OBJECT
public:
    RefresWidget(BoolNotifier *notifier, QWidget *data, QWidget *parent = nullptr);

    QWidget *data() const { return data_; }
    Spinner *spinner() const { return spinner_; }
    bool showsSpinner() const;

private:
    void follow(bool loading);

    QPointer<BoolNotifier> notifier_;
    QWidget *data_;
    Spinner *spinner_;
    QStackedLayout *stack_;
};

} // namespace mirel
