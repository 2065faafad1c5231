#pragma once
// Writing UTF-8 text in a single-byte printer code page or, with `auto`, in whichever page
// holds each character. The pages themselves are in escpos.h.

#include <cstdint>
#include <string>
#include <vector>

#include "escpos/escpos.h"

namespace qvx::escpos {

// Writes the text of one compilation in a code page. It remembers which page the printer has
// selected, so a page is selected before the first text byte, again after a reset, and never
// twice in a row. Characters that no allowed page holds become a readable stand-in or "?",
// with one warning per distinct character.
class TextTranscoder {
public:
    // `enc` must not be Utf8.
    explicit TextTranscoder(TextEncoding enc);

    // Appends `utf8` (valid UTF-8; anything else prints as "?") to `out` with the page
    // selections it needs. ASCII, control characters included, is copied unchanged.
    void Write(std::string_view utf8, std::vector<std::uint8_t>& out, std::vector<std::string>& warnings);

    // The printer was reset (ESC @) and is back on its own default page.
    void Reset() { current_ = kNone; }

    // Bytes the transcoder did not write went to the printer (a caller's raw stream): they may
    // have changed the page, so select again before the next character that depends on it.
    void Unsure() {
        if (current_ != kNone) current_ = kUncertain;
    }

    // At most this many characters are named in warnings; one more warning says when there
    // were others.
    static constexpr std::size_t kMaxNamedReplacements = 64;

private:
    static constexpr int kNone = -1;       // not known: select before the next byte
    static constexpr int kUncertain = -2;  // raw ESC in the text: select before the next non-ASCII

    void select(int page, std::vector<std::uint8_t>& out);
    void selectIfUnknown(std::vector<std::uint8_t>& out);
    // Writes c if an allowed page holds it; false otherwise.
    bool writeHeld(char32_t c, std::vector<std::uint8_t>& out);
    void replace(char32_t c, std::vector<std::uint8_t>& out, std::vector<std::string>& warnings);
    bool writable(char32_t c) const;

    TextEncoding enc_;
    int fixed_;  // the one allowed page, or kNone for auto
    int current_ = kNone;
    std::vector<char32_t> warned_;
    bool tooMany_ = false;
};

}  // namespace qvx::escpos
