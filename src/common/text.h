#pragma once
// Small text helpers shared by several modules: Unicode white-space trimming, UTF-8
// validation and decoding, and the quoted form used in messages and log lines.

#include <cstdint>
#include <string>
#include <string_view>

namespace qvx::text {

// Removes Unicode white space at both ends: the ASCII blanks (tab, LF, VT, FF, CR, space),
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// A byte-order mark is not white space.
std::string_view TrimSpace(std::string_view s);

bool IsSpaceRune(char32_t r);

// Decodes one UTF-8 sequence at the start of `s`. On an invalid or truncated sequence the
// result is U+FFFD with size 1; on empty input U+FFFD with size 0.
struct Rune {
    char32_t value;
    int size;
};
Rune DecodeRune(std::string_view s);

bool IsValidUTF8(std::string_view s);

// Appends the UTF-8 encoding of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendUTF8(std::string& out, char32_t r);

// The text in double quotes with escapes, as a %q placeholder shows it: printable Unicode
// stays, `"` and `\` are escaped, \a \b \f \n \r \t \v, other control characters as \xNN,
// other non-printable characters as \uNNNN or \UNNNNNNNN, a byte that is not UTF-8 as \xNN.
std::string Quote(std::string_view s);

// Equality and lower case without regard to ASCII letter case, for protocol words (header
// names and values, host names, setting values): other bytes compare as they are.
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string LowerASCII(std::string_view s);

// Whether a code point is printable in the sense of Quote: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace qvx::text
