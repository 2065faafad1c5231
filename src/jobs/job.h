#pragma once
// The print job record and its JSON form, shared by the snapshot file and HTTP responses.
// Part of the module's surface, which other modules reach through jobs/store.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// Done, Error and Canceled are terminal. Unrecognised stands for a status text that names none
// of the five, which only a hand-edited snapshot holds: such a job is neither pending nor
// terminal, so it is never printed and never purged, and the job keeps the text as it was read
// (Job::UnrecognisedStatus) to write it back and answer with it.
enum class JobStatus : std::uint8_t { Pending, Printing, Done, Error, Canceled, Unrecognised };

// "pending", "printing", "done", "error", "canceled"; "" for Unrecognised.
std::string_view StatusName(JobStatus s);
// Exact and case-sensitive: any other text is Unrecognised.
JobStatus ParseStatus(std::string_view text);
bool isTerminal(JobStatus s);

// The bytes a job prints. Held once and shared by every copy of the job (a copy costs a
// pointer); it never changes. Base64 is only its written form, made when a snapshot element or
// an answer is encoded. A snapshot's text that is not the standard encoding of its bytes (line
// breaks, stray bits in the last symbol) or not base64 at all is kept as written, so that the
// file and the answers give it back unchanged and printing it fails as the decoder says.
class Payload {
public:
    Payload() = default;
    explicit Payload(std::span<const std::uint8_t> bytes);
    // The "rawBase64" text of a snapshot element.
    static Payload FromBase64(std::string text);

    // The bytes, or the decoder's error when the text was not base64.
    Result<std::span<const std::uint8_t>> Bytes() const;
    // The base64 text: the standard encoding, or the text kept as read.
    std::string Base64() const;
    void AppendBase64(std::string& out) const;
    std::size_t Base64Size() const;
    // True when the text needs no escape inside a JSON string: always, except for a text
    // kept from a hand-edited file.
    bool PlainText() const;

    friend bool operator==(const Payload& a, const Payload& b) { return a.Base64() == b.Base64(); }

private:
    struct Rep {
        std::vector<std::uint8_t> bytes;
        std::optional<std::string> kept;  // the text as read, when it is not bytes' standard encoding
        std::optional<Error> invalid;     // why `kept` is not base64
    };
    std::shared_ptr<const Rep> rep_;  // null for no bytes
};

struct Job {
    std::string ID;
    std::string RequestID;
    Destination Dest;  // JSON keys "printerName", "targetHost" and "impresoraSistema"
    std::string Source;
    Payload Raw;  // "rawBase64"
    JobStatus Status = JobStatus::Pending;
    std::string UnrecognisedStatus;  // the text read, when Status is Unrecognised
    std::int64_t Attempts = 0;
    std::int64_t MaxAttempts = 0;
    std::string Error;
    std::vector<std::string> Warnings;
    Timestamp CreatedAt;
    Timestamp UpdatedAt;
    Timestamp NextAttemptAt;

    // The status as written in the snapshot and the answers.
    std::string_view StatusText() const {
        return Status == JobStatus::Unrecognised ? std::string_view(UnrecognisedStatus) : StatusName(Status);
    }
};

// Appends the compact JSON object of a job (keys in declaration order, optional keys left
// out when empty), as HTTP responses embed it.
void AppendJobJSON(std::string& out, const Job& job);

std::string newJobID();

}  // namespace qvx::jobs
