#pragma once
// The settings page (shown by the personal centre in a dialog): the heading
// and one row that opens the language page.

#include "widgets/pageFrame.h"

class QLabel;

namespace mirel {

class ModalOverlay;

class SettingPage : public PageFrame {
    Q_OBJECT
public:
    explicit SettingPage(QWidget *parent = nullptr);

    QLabel *heading() const { return heading_; }
    QLabel *languageLabel() const { return languageLabel_; }
    // The language page in a dialog of at most 600 x 500 that a click outside closes.
    ModalOverlay *openLanguagePage();

private:
    QLabel *heading_;
    QLabel *languageLabel_;
};

} // namespace mirel
