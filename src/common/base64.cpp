/*
 * Encodes bytes as base64 and decodes them again, with lookup tables built at compile time.
 * Encoding sizes the output exactly beforehand and then fills it by pointer, in blocks of six
 * bytes, then three, then a padded rest. Decoding alternates between a fast loop over clean groups
 * of four symbols and a careful one that takes a single group containing newlines, padding or
 * errors, after which the fast loop resumes. Failures carry the input offset.
 */
#include "common/base64.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace qvx::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a symbol to its value 0..63 and other bytes, "=" and newlines included, to 0xFF. Valid
// values leave the top two bits clear, which lets Decode test four symbols with one mask.
constexpr std::array<std::uint8_t, 256> makeDecodeMap() {
    std::array<std::uint8_t, 256> m{};
    for (auto& v : m) v = 0xFF;
    for (int i = 0; i < 64; ++i) m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return m;
}
constexpr auto kDecode = makeDecodeMap();

// Every pair of symbols that 12 bits give: two lookups per three bytes instead of four, which
// matters where whole queues of payloads are encoded at a time.
constexpr std::array<char, 8192> makePairs() {
    std::array<char, 8192> t{};
    for (int i = 0; i < 4096; ++i) {
        // Entry i takes the two characters at 2 * i: the high six bits choose the first and the
        // low six the second, so 0 is "AA", 1 is "AB" and 64 is "BA".
        t[static_cast<size_t>(2 * i)] = kAlphabet[i >> 6];
        t[static_cast<size_t>(2 * i + 1)] = kAlphabet[i & 63];
    }
    return t;
}
constexpr auto kPairs = makePairs();

Error illegalAt(size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

bool isNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

// Adds to what `out` already holds. `data` must not view the buffer of `out`, because the resize
// may move it.
void AppendEncoded(std::string& out, std::span<const std::uint8_t> data) {
    size_t base = out.size();
    // Each started group of three bytes takes four symbols, so 4 bytes need 8. The writes below
    // check no bounds and rely on this size.
    out.resize(base + (data.size() + 2) / 3 * 4);
    char* p = out.data() + base;
    size_t i = 0;
    // Six bytes to eight symbols per turn, stored at once.
    const std::uint8_t* d = data.data();
    for (; i + 6 <= data.size(); i += 6) {
        const std::uint32_t a = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
        const std::uint32_t b = (std::uint32_t{d[i + 3]} << 16) | (std::uint32_t{d[i + 4]} << 8) | d[i + 5];
        char eight[8];
        std::memcpy(eight, &kPairs[2 * (a >> 12)], 2);
        std::memcpy(eight + 2, &kPairs[2 * (a & 0xFFF)], 2);
        std::memcpy(eight + 4, &kPairs[2 * (b >> 12)], 2);
        std::memcpy(eight + 6, &kPairs[2 * (b & 0xFFF)], 2);
        std::memcpy(p, eight, 8);
        p += 8;
    }
    // At most five bytes are left, so this runs once or not at all. "Man" is 0x4D616E: its upper
    // 12 bits, 1238, give "TW" and its lower 12, 366, give "Fu".
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        std::memcpy(p, &kPairs[2 * (v >> 12)], 2);
        std::memcpy(p + 2, &kPairs[2 * (v & 0xFFF)], 2);
        p += 4;
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing bytes count as zero bits: "M" becomes "TQ==" and "Ma" becomes "TWE=".
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

std::string Encode(std::span<const std::uint8_t> data) {
    std::string out;
    AppendEncoded(out, data);
    return out;
}

Result<std::vector<std::uint8_t>> Decode(std::string_view src) {
    std::vector<std::uint8_t> out;
    // Room for the largest possible result, with three bytes spare for a last incomplete group.
    out.reserve(src.size() / 4 * 3 + 3);
    size_t si = 0;
    // One quantum of four symbols per turn; "=" ends the data and only newlines may follow.
    while (si < src.size()) {
        // Fast path for the common case: whole quanta of alphabet symbols, no newline or padding.
        while (src.size() - si >= 4) {
            std::uint8_t a = kDecode[static_cast<unsigned char>(src[si])];
            std::uint8_t b = kDecode[static_cast<unsigned char>(src[si + 1])];
            std::uint8_t c = kDecode[static_cast<unsigned char>(src[si + 2])];
            std::uint8_t d = kDecode[static_cast<unsigned char>(src[si + 3])];
            if (((a | b | c | d) & 0xC0) != 0) break;  // the invalid marker 0xFF has these bits
            std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
            out.push_back(static_cast<std::uint8_t>(v >> 16));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
            si += 4;
        }
        if (si == src.size()) break;
        // The fast loop stopped at something other than four plain symbols, or at fewer than four.
        // `si` is still at the start of that group, which is now read symbol by symbol.
        std::uint8_t q[4] = {0, 0, 0, 0};
        int len = 4;
        bool end = false;
        for (int j = 0; j < 4; ++j) {
            if (si == src.size()) {
                // Input may end only between groups, perhaps after newlines. "TWFuTQ" ends with
                // two symbols of a group read and fails at offset 4, where that group began.
                if (j == 0) return out;
                return Fail(illegalAt(si - static_cast<size_t>(j)));
            }
            char in = src[si++];
            std::uint8_t v = kDecode[static_cast<unsigned char>(in)];
            if (v != 0xFF) {
                q[j] = v;
                continue;
            }
            if (isNewline(in)) {
                // Cancels the loop's increment, so a newline takes no place in the group.
                --j;
                continue;
            }
            if (in != '=') return Fail(illegalAt(si - 1));
            // One symbol carries only six bits, less than a byte, so padding can start at the
            // third symbol at the earliest.
            if (j < 2) return Fail(illegalAt(si - 1));
            // With two symbols read, a second "=" is required; newlines may stand between the two.
            if (j == 2) {
                while (si < src.size() && isNewline(src[si])) ++si;
                if (si == src.size()) return Fail(illegalAt(src.size()));
                if (src[si] != '=') return Fail(illegalAt(si - 1));
                ++si;
            }
            while (si < src.size() && isNewline(src[si])) ++si;
            if (si < src.size()) return Fail(illegalAt(si));
            // Two symbols give one byte and three give two; the unread places in `q` stay zero.
            len = j;
            end = true;
            break;
        }
        std::uint32_t v = (std::uint32_t{q[0]} << 18) | (std::uint32_t{q[1]} << 12) | (std::uint32_t{q[2]} << 6) | q[3];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (len >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
        if (len == 4) out.push_back(static_cast<std::uint8_t>(v));
        if (end) break;
    }
    return out;
}

}  // namespace qvx::base64
