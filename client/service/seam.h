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

} // namespace mirel
