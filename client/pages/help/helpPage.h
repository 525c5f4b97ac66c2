#pragma once
// The notice list. Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class HelpPage : public PageFrame {
    Q_OBJECT
public:
    explicit HelpPage(QWidget *parent = nullptr);
};

} // namespace mirel
