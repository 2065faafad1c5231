/*
 * Checks how durations are printed and how whole minutes and seconds become nanosecond counts. The
 * tables concentrate on unit changes and on both ends of the 64-bit range.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace qvx {
namespace {

TEST(Duration, Format) {
    using namespace std::chrono;
    // The minimum has a magnitude one nanosecond above the maximum, so negating it in 64 bits
    // would overflow; its last digit is 8, not 7.
    struct Case {
        Duration d;
        const char* want;
    } cases[] = {
        {Duration(0), "0s"},
        {seconds(2), "2s"},
        {minutes(1), "1m0s"},
        {seconds(90), "1m30s"},
        {hours(1), "1h0m0s"},
        {milliseconds(1500), "1.5s"},
        {milliseconds(250), "250ms"},
        {nanoseconds(1500), "1.5\xC2\xB5s"},
        {nanoseconds(7), "7ns"},
        {seconds(-3), "-3s"},
        {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
        {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, Saturates) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(Minutes(1440).count(), 86'400'000'000'000);
    // kMax / 1000 seconds still needs a factor of 1e9, so the product passes the range and must
    // stick at kMax.
    EXPECT_EQ(Seconds(kMax / 1000).count(), kMax);
    EXPECT_EQ(Minutes(-kMax).count(), kMin);
    EXPECT_EQ(Seconds(-5).count(), -5'000'000'000);
}

}  // namespace
}  // namespace qvx
