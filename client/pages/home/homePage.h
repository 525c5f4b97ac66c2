#pragma once
// The home screen (acceleration). Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class HomePage : public PageFrame {
    Q_OBJECT
public:
    explicit HomePage(QWidget *parent = nullptr);
};

} // namespace mirel
