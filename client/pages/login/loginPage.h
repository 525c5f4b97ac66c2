#pragma once
// The log-in screen. Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class LoginPage : public PageFrame {
    Q_OBJECT
public:
    explicit LoginPage(QWidget *parent = nullptr);
};

} // namespace mirel
