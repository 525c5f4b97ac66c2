#include "pages/users/userPage.h"

namespace mirel {

UserPage::UserPage(QWidget *parent) : PageFrame(false, parent)
{
    setObjectName(QStringLiteral("userPage"));
}

} // namespace mirel
