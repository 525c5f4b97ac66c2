#include "pages/cart/cartPage.h"

namespace mirel {

CartPage::CartPage(QWidget *parent) : PageFrame(false, parent)
{
    setObjectName(QStringLiteral("cartPage"));
}

} // namespace mirel
