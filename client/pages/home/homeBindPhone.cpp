// The home screen's daily reminder to bind a phone number.
#include "pages/home/homePage.h"

namespace mirel {

// Reads userModel(); opens its dialog over page(). Started without waiting
// once the record load has chosen a line. Nothing to remind of yet.
QCoro::Task<void> HomePageState::isBindPhone()
{
    co_return;
}

} // namespace mirel
