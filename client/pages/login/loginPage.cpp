#include "pages/login/loginPage.h"

namespace mirel {

LoginPage::LoginPage(QWidget *parent) : PageFrame(false, parent)
{
    setObjectName(QStringLiteral("loginPage"));
}

} // namespace mirel
