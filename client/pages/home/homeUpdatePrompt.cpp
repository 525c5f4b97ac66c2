// The home screen's daily prompt to update to the online version.
#include "pages/home/homePage.h"

namespace mirel {

// Opens its dialog over page(). Started without waiting once the record
// load has chosen a line. No prompt yet.
QCoro::Task<void> HomePageState::showVersionUpdateDialog()
{
    co_return;
}

} // namespace mirel
