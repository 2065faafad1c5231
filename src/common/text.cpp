/*
 * Decodes, checks, trims, quotes and encodes UTF-8 text, and compares words without regard to
 * ASCII case. DecodeRune is the base: IsValidUTF8, TrimSpace and Quote step through their input by
 * the size it returns and share one test for a bad byte, U+FFFD with size 1. The functions keep no
 * state, and TrimSpace returns a view into the caller's bytes, which must outlive it.
 */
#include "common/text.h"

#include <algorithm>

#include <fmt/format.h>

namespace qvx::text {

bool IsSpaceRune(char32_t r) {
    switch (r) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

Rune DecodeRune(std::string_view s) {
    if (s.empty()) return {0xFFFD, 0};
    auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return {b0, 1};
    // Gives the low six bits of byte i, or -1 when it is past the end or not of the form 10xxxxxx,
    // so one check covers truncated and malformed input.
    auto cont = [&](size_t i) -> int {
        if (i >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80. Example:
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        int c1 = cont(1);
        if (c1 < 0) return {0xFFFD, 1};
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        int c1 = cont(1);
        if (c1 < 0) return {0xFFFD, 1};
        // Overlong forms and surrogates are invalid.
        if (b0 == 0xE0 && c1 < 0x20) return {0xFFFD, 1};
        // ED with c1 = 0x20 would begin at 0xD000 + 0x800 = 0xD800, the first surrogate.
        if (b0 == 0xED && c1 >= 0x20) return {0xFFFD, 1};
        int c2 = cont(2);
        if (c2 < 0) return {0xFFFD, 1};
        return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        int c1 = cont(1);
        if (c1 < 0) return {0xFFFD, 1};
        // The first check rejects overlong forms, whose value would be below 0x10000; the next
        // rejects F4 90 and up, which would start at 0x110000, past the last code point.
        if (b0 == 0xF0 && c1 < 0x10) return {0xFFFD, 1};
        if (b0 == 0xF4 && c1 >= 0x10) return {0xFFFD, 1};
        int c2 = cont(2);
        if (c2 < 0) return {0xFFFD, 1};
        int c3 = cont(3);
        if (c3 < 0) return {0xFFFD, 1};
        return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
    return {0xFFFD, 1};
}

bool IsValidUTF8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Rune r = DecodeRune(s.substr(i));
        // The size matters: U+FFFD properly encoded in the input decodes with size 3 and is valid.
        if (r.value == 0xFFFD && r.size == 1) return false;
        i += static_cast<size_t>(r.size);
    }
    return true;
}

void AppendUTF8(std::string& out, char32_t r) {
    // Replaced before the length is chosen, so the output is always valid UTF-8, here the three
    // bytes EF BF BD.
    if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

std::string_view TrimSpace(std::string_view s) {
    while (!s.empty()) {
        Rune r = DecodeRune(s);
        if (!(r.size > 0 && !(r.value == 0xFFFD && r.size == 1) && IsSpaceRune(r.value))) break;
        s.remove_prefix(static_cast<size_t>(r.size));
    }
    while (!s.empty()) {
        // Step back over continuation bytes to the start of the last sequence.
        size_t start = s.size() - 1;
        // Stops after three steps back, since a sequence has at most four bytes. For a trailing E3
        // 80 80 (U+3000) start moves from the last 80 to E3.
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        Rune r = DecodeRune(s.substr(start));
        // The decoded sequence must end exactly at the end of the text. With a space followed by a
        // stray 80, start lands on the space, but its size of 1 leaves the 80 uncovered, so
        // trimming stops and both bytes stay.
        if (start + static_cast<size_t>(r.size) != s.size() || (r.value == 0xFFFD && r.size == 1) ||
            !IsSpaceRune(r.value))
            break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        Rune r = DecodeRune(s.substr(i));
        // Only the one bad byte is escaped, and decoding resumes at the next, so a broken sequence
        // loses no bytes.
        if (r.value == 0xFFFD && r.size == 1) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            i += 1;
            continue;
        }
        std::string_view raw = s.substr(i, static_cast<size_t>(r.size));
        i += static_cast<size_t>(r.size);
        char32_t c = r.value;
        // Comes before the IsPrint test, which would otherwise let both characters through
        // unescaped.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (IsPrint(c)) {
            out.append(raw);
            continue;
        }
        switch (c) {
            case '\a': out += "\\a"; continue;
            case '\b': out += "\\b"; continue;
            case '\f': out += "\\f"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\v': out += "\\v"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        else if (c < 0x10000)
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
    out.push_back('"');
    return out;
}

namespace {

// Works without the C locale, unlike std::tolower, and leaves bytes of 0x80 and above alone.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
    // The sizes must be compared first, because std::equal is given no end for b and would read
    // past a shorter one.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

std::string LowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lowerASCII(c);
    return out;
}

}  // namespace qvx::text
