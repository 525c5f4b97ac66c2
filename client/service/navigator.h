#pragma once
// What the service units need of the router and of the toast overlay. The
// shell implements both; tests record the calls.

#include <QString>

namespace mirel {

class Navigator {
public:
    virtual ~Navigator() = default;
    // Goes to a route path such as "/home".
    virtual void go(const QString &path) = 0;
};

class Toaster {
public:
    virtual ~Toaster() = default;
    // Shows a toast at the top of the window.
    virtual void show(const QString &text) = 0;
};

} // namespace mirel
