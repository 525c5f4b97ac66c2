#pragma once
// The personal centre. Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class UserPage : public PageFrame {
    Q_OBJECT
public:
    explicit UserPage(QWidget *parent = nullptr);
};

} // namespace mirel
