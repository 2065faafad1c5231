#pragma once
// The print job record and its JSON form, shared by the snapshot file and HTTP responses.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/destination.h"
#include "common/duration.h"
#include "common/error.h"

namespace qvx::jobs {

// A wall-clock instant with the UTC offset it was written with. Seconds and nanoseconds are
// held apart so that every instant an RFC 3339 text can hold fits, the zero time
// (0001-01-01T00:00:00Z) included.
struct Timestamp {
    std::int64_t unixSeconds = kZeroUnixSeconds;  // seconds since 1970-01-01T00:00:00Z
    std::int32_t nanos = 0;                       // 0..999'999'999
    std::int32_t offsetSeconds = 0;               // east of UTC

    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

    static Timestamp Now();  // local offset
    bool IsZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
    // Instant comparison (the offset plays no part).
    friend bool operator<(const Timestamp& a, const Timestamp& b) {
        return a.unixSeconds != b.unixSeconds ? a.unixSeconds < b.unixSeconds : a.nanos < b.nanos;
    }
    friend bool operator==(const Timestamp& a, const Timestamp& b) {
        return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos;
    }
};

// RFC 3339 text with the fraction's trailing zeros removed ("2026-12-16T10:00:00.5+01:00").
std::string FormatRFC3339(const Timestamp& t);
void AppendRFC3339(std::string& out, const Timestamp& t);
// Strict: "YYYY-MM-DDTHH:MM:SS", an optional fraction (digits past the ninth are dropped),
// then "Z" or "+HH:MM" / "-HH:MM". Fields out of range (a 30th of February, hour 24) fail.
Result<Timestamp> ParseRFC3339(std::string_view s);

// t moved by d; the offset is kept.
Timestamp AddDuration(const Timestamp& t, Duration d);
// a - b, saturated to the range of Duration.
Duration Sub(const Timestamp& a, const Timestamp& b);

inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kPrinting = "printing";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kCanceled = "canceled";

bool isTerminal(std::string_view status);

struct Job {
    std::string ID;
    std::string RequestID;
    Destination Dest;  // JSON keys "printerName" and "targetHost"
    std::string Source;
    std::string RawBase64;
    std::string Status;
    std::int64_t Attempts = 0;
    std::int64_t MaxAttempts = 0;
    std::string Error;
    std::vector<std::string> Warnings;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
    Timestamp NextAttemptAt;
};

// Appends the compact JSON object of a job (keys in declaration order, optional keys left
// out when empty), as HTTP responses embed it.
void AppendJobJSON(std::string& out, const Job& job);

std::string newJobID();

}  // namespace qvx::jobs
