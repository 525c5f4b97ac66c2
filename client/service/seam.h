#pragma once
// A part that tests may replace: what is in force, the default until a test
// exchanges it. Every seam of the client is one of these, so that a test puts
// a fake in force and restores the previous one in the same way everywhere.

#include <utility>

namespace mirel {

template <class T>
class Seam {
public:
    using value_type = T;

    explicit Seam(T initial = T{}) : value_(std::move(initial)) {}
    Seam(const Seam &) = delete;
    Seam &operator=(const Seam &) = delete;

    const T &get() const { return value_; }
    // Puts value in force and hands back what was.
    T exchange(T value) { return std::exchange(value_, std::move(value)); }

private:
    T value_;
};

// What a seam of pointers has in force, else the process's own: made by make
// at the first call without one in force, and never destroyed, so that it may
// hold widgets, which must not outlive the toolkit. Each call site has its own,
// since each lambda is a type of its own.
template <class T, class Make>
T &inForceOr(const Seam<T *> &seam, Make make)
{
    if (T *t = seam.get())
        return *t;
    static T *const own = make();
    return *own;
}

} // namespace mirel
