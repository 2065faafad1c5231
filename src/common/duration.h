#pragma once
// Durations are signed 64-bit nanosecond counts. Conversions from whole minutes or seconds
// saturate at the ends of the range instead of overflowing.

#include <chrono>
#include <cstdint>
#include <string>

namespace qvx {

using Duration = std::chrono::nanoseconds;

// count * unitNanos, clamped to the range of Duration.
Duration SaturatingDuration(std::int64_t count, std::int64_t unitNanos);

inline Duration Seconds(std::int64_t n) { return SaturatingDuration(n, 1'000'000'000); }
inline Duration Minutes(std::int64_t n) { return SaturatingDuration(n, 60'000'000'000); }

// The conventional text of a duration: "0s", "1.5s", "2s", "1m0s", "1m30s", "1h0m0s",
// "250ms", "1.5µs", "-3s".
std::string FormatDuration(Duration d);

}  // namespace qvx
