#pragma once
// The calling thread's stack as text, for failures that are only printed.

#include <QString>

namespace mirel {

// One frame a line, innermost first, without this function's own frame.
// Names are demangled where the binary exports them (the program is linked
// so that it does); other frames show their module and address.
QString stackTrace();

} // namespace mirel
