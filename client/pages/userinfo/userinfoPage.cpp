#include "pages/userinfo/userinfoPage.h"

namespace mirel {

UserinfoPage::UserinfoPage(QWidget *parent) : PageFrame(true, parent)
{
    setObjectName(QStringLiteral("userinfoPage"));
}

} // namespace mirel
