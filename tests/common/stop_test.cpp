#include "common/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qvx {
namespace {

using std::chrono::steady_clock;

// Long enough never to pass on a loaded machine: reaching it means the wait missed its wake-up.
constexpr auto kLimit = std::chrono::seconds(30);

TEST(WaitUnlessStopped, EndsOnTheConditionTheStopOrTheDeadline) {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;

    // A stop requested before the wait.
    std::stop_source early;
    early.request_stop();
    EXPECT_FALSE(WaitUnlessStopped(mu, cv, early.get_token(), [&] { return ready; }));
    EXPECT_TRUE(WaitForStopUntil(early.get_token(), steady_clock::now() + kLimit));

    // The deadline, with no stop and no condition.
    std::stop_source never;
    EXPECT_FALSE(WaitForStopUntil(never.get_token(), steady_clock::now() + std::chrono::milliseconds(5)));

    // Many rounds of a stop or the condition arriving from another thread while the wait
    // begins: none may be lost, and the callback must never outlive the wait.
    for (int round = 0; round < 200; ++round) {
        std::stop_source stop;
        ready = false;
        const bool byStop = round % 2 == 0;
        std::thread other([&] {
            if (byStop) {
                stop.request_stop();
            } else {
                {
                    std::lock_guard lock(mu);
                    ready = true;
                }
                cv.notify_all();
            }
        });
        const auto deadline = steady_clock::now() + kLimit;
        const bool got = WaitUnlessStopped<>(mu, cv, stop.get_token(), [&] { return ready; },
                                             std::optional<steady_clock::time_point>(deadline));
        other.join();
        ASSERT_LT(steady_clock::now(), deadline) << "round " << round;
        EXPECT_EQ(got, !byStop) << "round " << round;
    }
}

}  // namespace
}  // namespace qvx
