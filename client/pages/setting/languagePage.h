#pragma once
// The language page: "中文-简体" (1) and "English" (2) as radio rows; the row
// of the stored choice is selected once it has been read.

#include "widgets/pageFrame.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>

class QRadioButton;

namespace mirel {

class LanguagePage : public PageFrame {
    Q_OBJECT
public:
    explicit LanguagePage(QWidget *parent = nullptr);

    int selectedFlag() const { return selectedFlag_; }
    // The radio mark of value 1 or 2.
    QRadioButton *radio(int flag) const;

    // Runs the language choice for a row's value and selects that row.
    void choose(int flag);

private:
    // Waits for the stored choice, then selects its row; a page that has
    // gone by then changes nothing.
    static QCoro::Task<void> initLanguageFlag(QPointer<LanguagePage> page);
    void setSelectedFlag(int flag);

    int selectedFlag_ = 1;
    QList<QRadioButton *> radios_;
};

} // namespace mirel
