#include "jobs/job.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/json_text.h"
#include "jobs/detail/job_json.h"
#include "platform/system.h"

namespace qvx::jobs {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates towards zero, so a negative inexact quotient needs one less. With b at
// 1'000'000'000, a = -1 gives -1 and not 0, which leaves a remainder of 999'999'999.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Needs v below 100: 7 gives "07", but a larger value would yield a tens character beyond '9'.
void append2(std::string& out, unsigned v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// Reads exactly n digits at s[pos]; false if any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, unsigned& v) {
    // Callers may pass positions beyond a short text; this check turns them into a plain false,
    // with v left untouched.
    if (pos + n > s.size()) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

// Carries nanoseconds outside 0..999'999'999 into the seconds: 10 s and -1 ns become 9 s and
// 999'999'999 ns. The seconds must be adjusted first, because the carry is computed from nanos
// before it is reduced.
Timestamp normalised(std::int64_t secs, std::int64_t nanos, std::int32_t offset) {
    secs += floorDiv(nanos, kNanosPerSecond);
    nanos -= floorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
    return Timestamp{secs, static_cast<std::int32_t>(nanos), offset};
}

}  // namespace

Timestamp Timestamp::Now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::int64_t secs = floorDiv(ns, kNanosPerSecond);
    return Timestamp{secs, static_cast<std::int32_t>(ns - secs * kNanosPerSecond),
                     platform::LocalOffsetSeconds(secs)};
}

void AppendRFC3339(std::string& out, const Timestamp& t) {
    // Within the years a std::chrono::year holds: parsed times have four digits, and a
    // duration added to one reaches less than three centuries beyond.
    const std::chrono::sys_seconds local{std::chrono::seconds{t.unixSeconds + t.offsetSeconds}};
    // Floor, not truncation, keeps the second of the day non-negative before 1970: local second -1
    // belongs to the midnight at -86400 and is second 86399, written 1969-12-31T23:59:59.
    const auto midnight = std::chrono::floor<std::chrono::days>(local);
    const std::chrono::year_month_day date{midnight};
    const auto sod = static_cast<unsigned>((local - midnight).count());
    const int year = static_cast<int>(date.year());
    // append2 writes two digits at a time, 2026 as 20 and 26, so years outside four digits take
    // the slower formatter.
    if (year >= 0 && year <= 9999) {
        auto y = static_cast<unsigned>(year);
        append2(out, y / 100);
        append2(out, y % 100);
    } else {
        out += fmt::format("{:04d}", year);
    }
    out.push_back('-');
    append2(out, static_cast<unsigned>(date.month()));
    out.push_back('-');
    append2(out, static_cast<unsigned>(date.day()));
    out.push_back('T');
    append2(out, sod / 3600);
    out.push_back(':');
    append2(out, sod / 60 % 60);
    out.push_back(':');
    append2(out, sod % 60);
    // Digits are filled in from the right to keep leading zeros, then trailing zeros are cut:
    // 500'000'000 becomes ".5" and 1'000 becomes ".000001". The trimming loop has no lower bound
    // of its own; it stops because a non-zero nanos has a non-zero digit.
    if (t.nanos != 0) {
        char frac[9];
        auto n = static_cast<unsigned>(t.nanos);
        for (int i = 8; i >= 0; --i) {
            frac[i] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        size_t len = 9;
        while (frac[len - 1] == '0') --len;
        out.push_back('.');
        out.append(frac, len);
    }
    if (t.offsetSeconds == 0) {
        out.push_back('Z');
    } else {
        // The sign goes out first and the division works on the magnitude: -5400 gives 90 minutes
        // and "-01:30".
        std::int32_t off = t.offsetSeconds;
        out.push_back(off < 0 ? '-' : '+');
        auto mins = static_cast<unsigned>((off < 0 ? -off : off) / 60);
        append2(out, mins / 60);
        out.push_back(':');
        append2(out, mins % 60);
    }
}

std::string FormatRFC3339(const Timestamp& t) {
    std::string out;
    // 35 is the longest form with a four-digit year: 19 characters of date and time, 10 of
    // fraction and 6 of offset.
    out.reserve(35);
    AppendRFC3339(out, t);
    return out;
}

Result<Timestamp> ParseRFC3339(std::string_view s) {
    auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
    unsigned year, month, day, hour, minute, second;
    // The length check must come before s[4] and the later separators are indexed. Twenty is the
    // 19 fixed characters plus at least one for the zone.
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
        return bad();
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                                           std::chrono::day{day}};
    // ok() knows month lengths and leap years, which the digit checks do not. A leap second
    // written as 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return bad();
    size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t first = pos;
        // The scale is the worth of the next digit: in ".25" the 2 adds 200'000'000 and the 5 adds
        // 50'000'000. It reaches 1 after nine digits.
        std::int64_t scale = kNanosPerSecond;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are below a nanosecond and are dropped.
            if (scale > 1) {
                scale /= 10;
                nanos += (s[pos] - '0') * scale;
            }
            ++pos;
        }
        // A point must be followed by at least one digit.
        if (pos == first) return bad();
    }
    std::int32_t offset = 0;
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        unsigned oh, om;
        // digits() checks its own bounds, but the colon is indexed directly and needs the explicit
        // test before it.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return bad();
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60);
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return bad();
    }
    if (pos != s.size()) return bad();
    // The fields are local clock time, so the offset is taken away to reach UTC: 10:00:00+01:00 is
    // stored as 09:00:00Z with offset 3600.
    const std::int64_t local =
        std::chrono::sys_days(date).time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second;
    return Timestamp{local - offset, static_cast<std::int32_t>(nanos), offset};
}

Timestamp AddDuration(const Timestamp& t, Duration d) {
    // The remainder has the sign of d, and normalised() repairs the result. Adding -1.5 s to 0.2 s
    // gives -1 s and -300'000'000 ns, which becomes -2 s and 700'000'000 ns.
    const std::int64_t n = d.count();
    // Split first so that no intermediate sum can overflow.
    return normalised(t.unixSeconds + n / kNanosPerSecond, std::int64_t{t.nanos} + n % kNanosPerSecond,
                      t.offsetSeconds);
}

Duration Sub(const Timestamp& a, const Timestamp& b) {
    // 64-bit nanoseconds span only about 292 years either way, so the distance from the zero time
    // to a present-day instant would overflow. The wide product lets the range be tested before
    // narrowing.
    __int128 diff = static_cast<__int128>(a.unixSeconds - b.unixSeconds) * kNanosPerSecond + (a.nanos - b.nanos);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (diff > kMax) return Duration(kMax);
    if (diff < kMin) return Duration(kMin);
    return Duration(static_cast<std::int64_t>(diff));
}

namespace {
// Must stay in the order of JobStatus: StatusName indexes by the enum's value and ParseStatus
// casts the index back. Unrecognised comes after the five names, so its value falls outside the
// table.
constexpr std::string_view kStatusNames[] = {"pending", "printing", "done", "error", "canceled"};
}  // namespace

std::string_view StatusName(JobStatus s) {
    const auto i = static_cast<std::size_t>(s);
    return i < std::size(kStatusNames) ? kStatusNames[i] : std::string_view{};
}

JobStatus ParseStatus(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kStatusNames); ++i)
        if (kStatusNames[i] == text) return static_cast<JobStatus>(i);
    return JobStatus::Unrecognised;
}

bool isTerminal(JobStatus s) {
    // There is no default on purpose of checking: compilers that warn about unhandled enumerators
    // will point here when a status is added.
    switch (s) {
        case JobStatus::Done:
        case JobStatus::Error:
        case JobStatus::Canceled: return true;
        case JobStatus::Pending:
        case JobStatus::Printing:
        case JobStatus::Unrecognised: return false;
    }
    return false;
}

namespace detail {

void AppendJobObject(std::string& out, const Job& job, const JobLayout& l, std::size_t* rawBase64At) {
    auto key = [&](std::string_view name, bool first = false) {
        if (!first) out.push_back(',');
        out.append(l.member);
        out.push_back('"');
        out.append(name);
        out.push_back('"');
        out.append(l.colon);
    };
    auto str = [&](std::string_view name, const std::string& v, bool first = false) {
        key(name, first);
        json_text::AppendString(out, v);
    };
    auto opt = [&](std::string_view name, const std::string& v) {
        if (!v.empty()) str(name, v);
    };
    auto ts = [&](std::string_view name, const Timestamp& t) {
        key(name);
        out.push_back('"');
        AppendRFC3339(out, t);
        out.push_back('"');
    };

    out.push_back('{');
    str("id", job.ID, true);
    str("requestId", job.RequestID);
    str("printerName", job.Dest.PrinterName);
    opt("targetHost", job.Dest.TargetHost);
    opt("impresoraSistema", job.Dest.SystemPrinter);
    opt("source", job.Source);
    key("rawBase64");
    if (rawBase64At != nullptr) {
        *rawBase64At = out.size() + 1;
        out.append("\"\"");
    } else if (job.Raw.PlainText()) {
        out.push_back('"');
        job.Raw.AppendBase64(out);
        out.push_back('"');
    } else {
        json_text::AppendString(out, job.Raw.Base64());
    }
    key("status");
    json_text::AppendString(out, job.StatusText());
    key("attempts");
    fmt::format_to(std::back_inserter(out), "{}", job.Attempts);
    key("maxAttempts");
    fmt::format_to(std::back_inserter(out), "{}", job.MaxAttempts);
    opt("error", job.Error);
    if (!job.Warnings.empty()) {
        key("warnings");
        out.push_back('[');
        for (size_t i = 0; i < job.Warnings.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.append(l.item);
            json_text::AppendString(out, job.Warnings[i]);
        }
        out.append(l.closeList);
        out.push_back(']');
    }
    ts("createdAt", job.CreatedAt);
    ts("updatedAt", job.UpdatedAt);
    ts("nextAttemptAt", job.NextAttemptAt);
    out.append(l.closeObject);
    out.push_back('}');
}

}  // namespace detail

void AppendJobJSON(std::string& out, const Job& job) { detail::AppendJobObject(out, job, detail::kCompact); }

std::string newJobID() {
    std::uint8_t bytes[8];
    // Eight random bytes become 16 lowercase hex digits, high half first: 0xA7 adds "a7".
    if (platform::RandomBytes(bytes)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id = "job_";
        for (std::uint8_t b : bytes) {
            id.push_back(kHex[b >> 4]);
            id.push_back(kHex[b & 0xF]);
        }
        return id;
    }
    // Without random bytes the clock's nanoseconds since 1970 are used in decimal, so code must
    // not count on 16 characters after the prefix.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return fmt::format("job_{}", ns.count());
}

}  // namespace qvx::jobs
