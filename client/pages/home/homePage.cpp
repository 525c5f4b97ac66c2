#include "pages/home/homePage.h"

namespace mirel {

HomePage::HomePage(QWidget *parent) : PageFrame(false, parent)
{
    setObjectName(QStringLiteral("homePage"));
}

} // namespace mirel
