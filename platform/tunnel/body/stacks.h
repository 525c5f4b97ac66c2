#pragma once
// The stacks of every thread of this process, as text lines (for the ring log
// when a stop hangs).

#include <QStringList>

namespace mirel::tunnel {

QStringList allThreadStacks();

} // namespace mirel::tunnel
