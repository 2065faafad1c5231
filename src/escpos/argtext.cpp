#include "escpos/detail/argtext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "common/text.h"

namespace qvx::escpos {
namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Prices and measures: values in plain-notation range that are a decimal of at most 15
// significant digits, found without the general shortest-digits search. A decimal of at most
// 15 significant digits survives the trip through a double, so two such decimals never share
// a double; the one with the fewest fractional digits that reads back as d is therefore the
// shortest form. Both m and 10^k are exact doubles here, so m / 10^k is the correctly rounded
// value of the decimal, the same double a decimal reader would produce.
bool appendShortDecimal(std::string& out, double d) {
    double a = d < 0 ? -d : d;
    if (!(a >= 1e-4 && a < 1e6)) return false;
    for (int k = 1; k < 16; ++k) {
        double scaled = a * kPow10[k];
        if (scaled >= 1e15) return false;
        auto m = static_cast<std::int64_t>(scaled + 0.5);
        if (static_cast<double>(m) / kPow10[k] != a) continue;
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, m);
        size_t nd = static_cast<size_t>(r.ptr - digits);
        if (d < 0) out.push_back('-');
        size_t kk = static_cast<size_t>(k);
        if (nd <= kk) {
            out += "0.";
            out.append(kk - nd, '0');
            out.append(digits, nd);
        } else {
            out.append(digits, nd - kk);
            out.push_back('.');
            out.append(digits + nd - kk, kk);
        }
        return true;
    }
    return false;
}

void appendNumber(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
        return;
    }
    if (std::isinf(d)) {
        out += d < 0 ? "-Inf" : "+Inf";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    // Whole numbers below 1e6 print as plain integers; the common case for counts and sizes.
    if (d > -1e6 && d < 1e6) {
        auto i = static_cast<std::int64_t>(d);
        if (static_cast<double>(i) == d) {
            char ib[16];
            auto r = std::to_chars(ib, ib + sizeof ib, i);
            out.append(ib, r.ptr);
            return;
        }
    }
    if (appendShortDecimal(out, d)) return;
    // The shortest round-trip digits come from to_chars; the layout around them is ours.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    size_t e = sci.find('e');
    char digits[32];
    size_t nd = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[nd++] = c;
    int exp = 0;
    std::string_view es = sci.substr(e + 1);
    bool expNeg = es.front() == '-';
    std::from_chars(es.data() + 1, es.data() + es.size(), exp);
    if (expNeg) exp = -exp;

    if (neg) out.push_back('-');
    if (exp >= -4 && exp < 6) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out.append(digits, nd);
            return;
        }
        size_t intDigits = static_cast<size_t>(exp) + 1;
        if (nd <= intDigits) {
            out.append(digits, nd);
            out.append(intDigits - nd, '0');
            return;
        }
        out.append(digits, intDigits);
        out.push_back('.');
        out.append(digits + intDigits, nd - intDigits);
        return;
    }
    out.push_back(digits[0]);
    if (nd > 1) {
        out.push_back('.');
        out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(expNeg ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, a);
    out.append(eb, er.ptr);
}

bool parseInt(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    bool neg = false;
    if (s.front() == '+' || s.front() == '-') {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = INT64_MIN;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        int digit = c - '0';
        if (v < (kMin + digit) / 10) return false;
        v = v * 10 - digit;
    }
    if (!neg) {
        if (v == kMin) return false;
        v = -v;
    }
    out = v;
    return true;
}

}  // namespace

void appendArgText(std::string& out, const json::Value& v) {
    switch (v.v.index()) {
        case 0:
            out += "<nil>";
            return;
        case 1:
            out += std::get<bool>(v.v) ? "true" : "false";
            return;
        case 2:
            appendNumber(out, std::get<double>(v.v));
            return;
        case 3:
            out += std::get<std::string>(v.v);
            return;
        case 4: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : std::get<json::Array>(v.v)) {
                if (!first) out.push_back(' ');
                first = false;
                appendArgText(out, e);
            }
            out.push_back(']');
            return;
        }
        default: {
            // A later duplicate key replaces an earlier one, as when decoding into a map.
            std::map<std::string_view, const json::Value*> members;
            for (const auto& [key, value] : std::get<json::Object>(v.v)) members[key] = &value;
            out += "map[";
            bool first = true;
            for (const auto& [key, value] : members) {
                if (!first) out.push_back(' ');
                first = false;
                out.append(key);
                out.push_back(':');
                appendArgText(out, *value);
            }
            out.push_back(']');
            return;
        }
    }
}

std::string argText(const json::Value& v) {
    std::string out;
    appendArgText(out, v);
    return out;
}

bool readInt(const json::Value& v, std::int64_t& out) {
    if (const double* d = std::get_if<double>(&v.v)) {
        // A number's text form is plain digits exactly when it is integral and below 1e6 in
        // magnitude; anything else has a fraction or an exponent.
        if (*d > -1e6 && *d < 1e6) {
            auto i = static_cast<std::int64_t>(*d);
            if (static_cast<double>(i) == *d) {
                out = i;
                return true;
            }
        }
        return false;
    }
    if (const std::string* s = std::get_if<std::string>(&v.v)) return parseInt(*s, out);
    return false;  // true, false, <nil>, [..] and map[..] are never digits
}

bool readFlag(const json::Value& v) {
    if (const bool* b = std::get_if<bool>(&v.v)) return *b;
    if (const double* d = std::get_if<double>(&v.v)) return *d == 1;
    std::string_view s;
    if (const std::string* str = std::get_if<std::string>(&v.v))
        s = text::TrimSpace(*str);
    else
        return false;
    // Only ASCII letters can lower-case into "true", so ASCII folding is exact here.
    return s == "1" || text::EqualFoldASCII(s, "true");
}

}  // namespace qvx::escpos
