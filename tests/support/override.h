#pragma once
// Puts a fake in force for one scope: whatever was in force before comes back
// when the override goes, also when a test ends early on a failed assertion.
// Works with any seam that hands back the old value from exchange().

#include <functional>
#include <utility>

namespace mirel::test {

class Override {
public:
    template <class Seam>
    [[nodiscard]] Override(Seam &seam, typename Seam::value_type value)
        : restore_([&seam, previous = seam.exchange(std::move(value))]() mutable {
              seam.exchange(std::move(previous));
          })
    {
    }
    ~Override() { restore_(); }
    Override(const Override &) = delete;
    Override &operator=(const Override &) = delete;

private:
    std::function<void()> restore_;
};

} // namespace mirel::test
