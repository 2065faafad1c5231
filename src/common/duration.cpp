/*
 * Multiplies counts into nanosecond durations without wrapping around, and writes durations as
 * short text. The formatter works on the magnitude and adds the sign last. Below one second it
 * picks a single unit; from there on it builds hours, minutes and seconds from right to left.
 */
#include "common/duration.h"

#include <limits>

namespace qvx {

Duration SaturatingDuration(std::int64_t count, std::int64_t unitNanos) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(count, unitNanos, &out)) {
        // On overflow neither factor is zero, so their signs alone tell which end was passed:
        // 200,000,000 minutes would be 1.2e19 ns and becomes the maximum.
        bool negative = (count < 0) != (unitNanos < 0);
        return Duration(negative ? std::numeric_limits<std::int64_t>::min()
                                 : std::numeric_limits<std::int64_t>::max());
    }
    return Duration(out);
}

namespace {

// Appends v / 10^prec with the fraction's trailing zeros (and a bare point) dropped.
void appendFrac(std::string& out, std::uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    // Digits come off from the lowest up, and nothing is kept until one is non-zero. With prec 3,
    // 1500 gives "1.5", 1050 gives "1.05" and 2000 gives "2".
    for (int i = 0; i < prec; ++i) {
        auto digit = static_cast<char>('0' + v % 10);
        print = print || digit != '0';
        if (print) frac.insert(frac.begin(), digit);
        v /= 10;
    }
    out += std::to_string(v);
    if (print) out += "." + frac;
}

}  // namespace

std::string FormatDuration(Duration d) {
    std::int64_t n = d.count();
    if (n == 0) return "0s";
    bool neg = n < 0;
    // The magnitude of the most negative value still fits an unsigned 64-bit number.
    std::uint64_t u = neg ? std::uint64_t(0) - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    std::string out;
    if (u < 1'000'000'000ULL) {
        if (u < 1'000ULL) {
            out = std::to_string(u) + "ns";
        } else if (u < 1'000'000ULL) {
            appendFrac(out, u, 3);
            out += "\xC2\xB5s";  // µs
        } else {
            appendFrac(out, u, 6);
            out += "ms";
        }
    } else {
        std::uint64_t secsFrac = u % 60'000'000'000ULL;  // seconds with nanoseconds, below a minute
        std::uint64_t mins = u / 60'000'000'000ULL;
        std::string s;
        appendFrac(s, secsFrac, 9);
        s += "s";
        // Once a larger unit appears, the smaller ones stay even when zero: 90 s gives "1m30s" and
        // 3600 s gives "1h0m0s".
        if (mins > 0) {
            std::uint64_t hours = mins / 60;
            mins %= 60;
            s = std::to_string(mins) + "m" + s;
            if (hours > 0) s = std::to_string(hours) + "h" + s;
        }
        out = s;
    }
    return neg ? "-" + out : out;
}

}  // namespace qvx
