#pragma once
// A periodic timer that drops ticks: ticks fall on start + k*period while passes are short.
// Ticks missed during a long pass collapse into one that is served at once, and the rhythm
// starts again one period after that catch-up tick.

#include <algorithm>
#include <chrono>
#include <stop_token>

#include "common/duration.h"
#include "common/stop.h"

namespace qvx::jobs::detail {

class Ticker {
public:
    using SteadyClock = std::chrono::steady_clock;
    explicit Ticker(Duration period)
        : period_(std::clamp<SteadyClock::duration>(std::chrono::duration_cast<SteadyClock::duration>(period),
                                                    SteadyClock::duration(1), kLongest)),
          next_(SteadyClock::now() + period_) {}

    // Waits for the next tick or the stop signal; true on a tick.
    bool Wait(std::stop_token stop) {
        if (WaitForStopUntil(stop, next_)) return false;
        const auto now = SteadyClock::now();
        next_ += period_;
        // Behind the rhythm: this tick is the one catch-up pass. Moving only to the last
        // grid point would leave the next tick in the past too, and a second pass would
        // follow at once.
        if (next_ <= now) next_ = now + period_;
        return true;
    }

private:
    // A configured interval of centuries would overflow the clock; a century is never reached.
    static constexpr SteadyClock::duration kLongest = std::chrono::hours(24 * 365 * 100);

    SteadyClock::duration period_;
    SteadyClock::time_point next_;
};

}  // namespace qvx::jobs::detail
