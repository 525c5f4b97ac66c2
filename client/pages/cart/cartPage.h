#pragma once
// The plan shop. Stands empty until its screen is built.

#include "widgets/pageFrame.h"

namespace mirel {

class CartPage : public PageFrame {
    Q_OBJECT
public:
    explicit CartPage(QWidget *parent = nullptr);
};

} // namespace mirel
