#pragma once
// Single-byte printer code pages: choosing one by name, writing UTF-8 text in one or, with
// `auto`, in whichever page holds each character, and reading a page's bytes back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::escpos {

// How the text operations write their text. Utf8 copies it unchanged and selects no page.
enum class TextEncoding : std::uint8_t {
    Utf8,
    Cp437,
    Cp850,
    Cp852,
    Cp858,
    Cp860,
    Cp863,
    Cp865,
    Cp866,
    Cp1252,
    Auto,
};

// "" and "utf-8" give Utf8; "cp437" ... "cp1252" a page; "auto" Auto. Letter case is ignored;
// anything else gives nothing.
std::optional<TextEncoding> ParseTextEncoding(std::string_view name);
// The lower-case name that ParseTextEncoding reads back.
std::string_view TextEncodingName(TextEncoding enc);

struct CodePageInfo {
    std::string_view name;  // "cp858"
    std::uint8_t escposNumber;  // the n of ESC t n
};
// Every page, in the order `auto` prefers them.
std::span<const CodePageInfo> CodePages();

// The character that `byte` prints as after ESC t `escposNumber`. Bytes 00..7F are themselves
// in every page. Nothing when the number is not one of CodePages() or the page has no
// character at that byte.
std::optional<char32_t> DecodeCodePageByte(std::uint8_t escposNumber, std::uint8_t byte);

// The byte that prints `c` in the page selected by ESC t `escposNumber`, or nothing.
std::optional<std::uint8_t> EncodeCodePageChar(std::uint8_t escposNumber, char32_t c);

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
