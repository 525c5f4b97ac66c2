#pragma once
// The account information page. Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class UserinfoPage : public PageFrame {
    Q_OBJECT
public:
    explicit UserinfoPage(QWidget *parent = nullptr);
};

} // namespace mirel
