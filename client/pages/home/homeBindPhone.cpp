// The home screen's daily reminder to bind a phone number.
#include "pages/home/homePage.h"

namespace mirel {

// Reads userModel() and opens its dialog over page(); started without
// waiting once the record load has chosen a line. Keep a QPointer to this
// state across every co_await: the page may be gone after it. Nothing to
// remind of yet.
QCoro::Task<void> HomePageState::isBindPhone()
{
    co_return;
}

} // namespace mirel
