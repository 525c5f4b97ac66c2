#include "pages/help/helpPage.h"

namespace mirel {

HelpPage::HelpPage(QWidget *parent) : PageFrame(true, parent)
{
    setObjectName(QStringLiteral("helpPage"));
}

} // namespace mirel
