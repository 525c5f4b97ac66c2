// The home screen's daily prompt to update to the online version.
#include "pages/home/homePage.h"

#include "widgets/versionDialogs.h"

namespace mirel {

// Started without waiting once the record load has chosen a line; a gone
// page opens nothing.
QCoro::Task<void> HomePageState::showVersionUpdateDialog()
{
    if (page_)
        versionDialogs::showVersionUpdateDialog(page_);
    co_return;
}

} // namespace mirel
