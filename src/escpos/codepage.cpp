#include "escpos/detail/codepage.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "common/text.h"

namespace qvx::escpos {
namespace {

struct PageSpec {
    std::string_view name;
    std::uint8_t escposNumber;
};
// byte is indexed by page index, and 0 means the page lacks the character. Callers deal with ASCII
// separately, so 0 is free for that use.
struct EncodeEntry {
    char16_t cp;
    std::uint8_t byte[9];
};
struct Translit {
    char16_t cp;
    const char* text;
};

#include "escpos/codepage_tables.inc"

// The literal 9 in EncodeEntry has to follow the number of pages; adding a page without widening
// byte stops the build here.
static_assert(std::size(EncodeEntry{}.byte) == kPageCount);

constexpr std::array<CodePageInfo, kPageCount> kInfos = [] {
    std::array<CodePageInfo, kPageCount> a{};
    for (int i = 0; i < kPageCount; ++i) a[i] = {kPages[i].name, kPages[i].escposNumber};
    return a;
}();

// Demands strictly rising code points, so a duplicate fails as well as a wrong order.
constexpr bool sortedTables() {
    for (std::size_t i = 1; i < std::size(kEncode); ++i)
        if (kEncode[i - 1].cp >= kEncode[i].cp) return false;
    for (std::size_t i = 1; i < std::size(kTranslit); ++i)
        if (kTranslit[i - 1].cp >= kTranslit[i].cp) return false;
    return true;
}
static_assert(sortedTables(), "the lookups below search the tables by halves");

// Index into kPages of a page encoding; kPageCount for Utf8 and Auto.
int pageIndex(TextEncoding enc) {
    // Matching by name lets the order of kPages, which sets the preference of auto, differ from
    // the order of the enum.
    std::string_view name = TextEncodingName(enc);
    for (int i = 0; i < kPageCount; ++i)
        if (kPages[i].name == name) return i;
    return kPageCount;
}

int pageByNumber(std::uint8_t n) {
    for (int i = 0; i < kPageCount; ++i)
        if (kPages[i].escposNumber == n) return i;
    return -1;
}

// Latin-1 letters are most of what a Western ticket needs; they skip the search.
constexpr std::array<std::int16_t, 128> kLatin1 = [] {
    std::array<std::int16_t, 128> a{};
    a.fill(-1);
    // Sorted order lets the loop stop at the first entry above U+00FF. An entry for U+00E9 would
    // put its position in slot 0xE9 - 0x80 = 105.
    for (std::size_t i = 0; i < std::size(kEncode) && kEncode[i].cp <= 0xFF; ++i)
        a[kEncode[i].cp - 0x80] = static_cast<std::int16_t>(i);
    return a;
}();

const EncodeEntry* findEncode(char32_t c) {
    // cp has 16 bits, so nothing above U+FFFF can match, and ASCII has no place in kLatin1, whose
    // slot 0 is U+0080.
    if (c < 0x80 || c > 0xFFFF) return nullptr;
    if (c <= 0xFF) return kLatin1[c - 0x80] < 0 ? nullptr : &kEncode[kLatin1[c - 0x80]];
    auto it = std::lower_bound(std::begin(kEncode), std::end(kEncode), c,
                               [](const EncodeEntry& e, char32_t v) { return e.cp < v; });
    return it != std::end(kEncode) && it->cp == c ? it : nullptr;
}

const char* findTranslit(char32_t c) {
    if (c > 0xFFFF) return nullptr;
    auto it = std::lower_bound(std::begin(kTranslit), std::end(kTranslit), c,
                               [](const Translit& e, char32_t v) { return e.cp < v; });
    return it != std::end(kTranslit) && it->cp == c ? it->text : nullptr;
}

constexpr std::pair<std::string_view, TextEncoding> kNames[] = {
    {"utf-8", TextEncoding::Utf8},   {"cp437", TextEncoding::Cp437},   {"cp850", TextEncoding::Cp850},
    {"cp852", TextEncoding::Cp852},  {"cp858", TextEncoding::Cp858},   {"cp860", TextEncoding::Cp860},
    {"cp863", TextEncoding::Cp863},  {"cp865", TextEncoding::Cp865},   {"cp866", TextEncoding::Cp866},
    {"cp1252", TextEncoding::Cp1252}, {"auto", TextEncoding::Auto},
};

// End of the run of ASCII bytes other than ESC that starts at i, eight bytes at a time.
std::size_t asciiRunEnd(std::string_view s, std::size_t i) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            std::uint64_t esc = w ^ (kOnes * 0x1B);
            // A high bit marks a non-ASCII byte in w or an ESC (a zero byte in esc); the lowest
            // mark is exact, later ones may be spurious.
            std::uint64_t stop = (w | ((esc - kOnes) & ~esc)) & kHigh;
            // On a little-endian machine the first byte in memory is the lowest in w, so the
            // trailing zero bits divided by 8 give its offset: an ESC as third byte marks bit 23,
            // and 23 / 8 = 2.
            if (stop != 0) return i + static_cast<std::size_t>(std::countr_zero(stop) / 8);
            i += 8;
        }
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80 && s[i] != '\x1B') ++i;
    return i;
}

}  // namespace

std::optional<TextEncoding> ParseTextEncoding(std::string_view name) {
    if (name.empty()) return TextEncoding::Utf8;
    for (const auto& [n, enc] : kNames)
        if (text::EqualFoldASCII(name, n)) return enc;
    return std::nullopt;
}

std::string_view TextEncodingName(TextEncoding enc) {
    for (const auto& [n, e] : kNames)
        if (e == enc) return n;
    return "utf-8";
}

std::span<const CodePageInfo> CodePages() { return kInfos; }

std::optional<char32_t> DecodeCodePageByte(std::uint8_t escposNumber, std::uint8_t byte) {
    int p = pageByNumber(escposNumber);
    if (p < 0) return std::nullopt;
    if (byte < 0x80) return byte;
    char16_t c = kHighHalf[p][byte - 0x80];
    if (c == 0) return std::nullopt;
    return c;
}

std::optional<std::uint8_t> EncodeCodePageChar(std::uint8_t escposNumber, char32_t c) {
    int p = pageByNumber(escposNumber);
    if (p < 0) return std::nullopt;
    if (c < 0x80) return static_cast<std::uint8_t>(c);
    const EncodeEntry* e = findEncode(c);
    if (e == nullptr || e->byte[p] == 0) return std::nullopt;
    return e->byte[p];
}

TextTranscoder::TextTranscoder(TextEncoding enc) : enc_(enc), fixed_(pageIndex(enc)) {
    // kPageCount is no valid index; turning it into kNone makes fixed_ mean that every page is
    // allowed.
    if (fixed_ == kPageCount) fixed_ = kNone;
}

// kNone and kUncertain equal no page index, so either state forces the command out; page itself
// must be a valid index.
void TextTranscoder::select(int page, std::vector<std::uint8_t>& out) {
    if (page == current_) return;
    out.insert(out.end(), {0x1B, 't', kPages[page].escposNumber});
    current_ = page;
}

// Leaves kUncertain alone: after a raw ESC the next ASCII bytes may be that command's parameters,
// and a page selection between them would split it.
void TextTranscoder::selectIfUnknown(std::vector<std::uint8_t>& out) {
    // ASCII prints the same in every page, so any page will do; auto starts on its first.
    if (current_ == kNone) select(fixed_ != kNone ? fixed_ : 0, out);
}

bool TextTranscoder::writeHeld(char32_t c, std::vector<std::uint8_t>& out) {
    const EncodeEntry* e = findEncode(c);
    if (e == nullptr) return false;
    int page = fixed_;
    if (page == kNone) {
        // Stay on the current page while it holds the character; otherwise the first that does.
        if (current_ >= 0 && e->byte[current_] != 0) {
            page = current_;
        } else {
            page = 0;
            while (page < kPageCount && e->byte[page] == 0) ++page;
        }
    }
    if (page >= kPageCount || e->byte[page] == 0) return false;
    select(page, out);
    out.push_back(e->byte[page]);
    return true;
}

bool TextTranscoder::writable(char32_t c) const {
    if (c < 0x80) return true;
    const EncodeEntry* e = findEncode(c);
    if (e == nullptr) return false;
    if (fixed_ != kNone) return e->byte[fixed_] != 0;
    return true;
}

void TextTranscoder::replace(char32_t c, std::vector<std::uint8_t>& out, std::vector<std::string>& warnings) {
    std::string_view stand = "?";
    if (const char* t = findTranslit(c)) {
        std::string_view s(t);
        bool ok = true;
        for (std::size_t i = 0; ok && i < s.size();) {
            auto r = text::DecodeRune(s.substr(i));
            ok = writable(r.value);
            i += static_cast<std::size_t>(r.size);
        }
        if (ok) stand = s;
    }
    for (std::size_t i = 0; i < stand.size();) {
        auto r = text::DecodeRune(stand.substr(i));
        if (r.value < 0x80) {
            selectIfUnknown(out);
            out.push_back(static_cast<std::uint8_t>(r.value));
        } else {
            // The result needs no check: a non-ASCII character gets here only after writable
            // accepted it.
            writeHeld(r.value, out);
        }
        i += static_cast<std::size_t>(r.size);
    }

    // The replacement is already in out, so leaving early drops just the warning. warned_ outlives
    // Write and Reset, which keeps one warning per character for the life of the object.
    if (tooMany_ || std::find(warned_.begin(), warned_.end(), c) != warned_.end()) return;
    // The 65th distinct character adds the closing summary and sets tooMany_, after which no
    // further warning is added.
    if (warned_.size() == kMaxNamedReplacements) {
        tooMany_ = true;
        warnings.push_back(fmt::format("mas de {} caracteres distintos reemplazados; no se nombran los demas",
                                       kMaxNamedReplacements));
        return;
    }
    warned_.push_back(c);
    std::string ch;
    text::AppendUTF8(ch, c);
    std::string where = fixed_ != kNone ? fmt::format("no disponible en {}", TextEncodingName(enc_))
                                        : std::string("sin pagina de codigos");
    warnings.push_back(fmt::format("caracter {} (U+{:04X}) {}: impreso como {}", text::Quote(ch),
                                   static_cast<std::uint32_t>(c), where, text::Quote(stand)));
}

void TextTranscoder::Write(std::string_view utf8, std::vector<std::uint8_t>& out, std::vector<std::string>& warnings) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        // ASCII runs are the bulk of a ticket and print the same in every page.
        std::size_t run = asciiRunEnd(utf8, i);
        if (run > i) {
            selectIfUnknown(out);
            out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(utf8.data() + i),
                       reinterpret_cast<const std::uint8_t*>(utf8.data() + run));
            i = run;
            continue;
        }
        if (utf8[i] == '\x1B') {
            // A command written into the text by the caller; it may change or reset the page,
            // so select again before the next character that depends on it.
            selectIfUnknown(out);
            out.push_back(0x1B);
            current_ = kUncertain;
            ++i;
            continue;
        }
        char32_t c;
        auto b0 = static_cast<unsigned char>(utf8[i]);
        // At the end of the text b1 is 0, which is no continuation byte, so a cut sequence goes to
        // DecodeRune.
        auto b1 = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
        // Lead bytes C0 and C1 would only give overlong forms and are left out. C3 A9 gives 3 << 6
        // | 0x29 = 0xE9.
        if (b0 >= 0xC2 && b0 <= 0xDF && (b1 & 0xC0) == 0x80) {
            // Two-byte sequences hold every letter of the Latin and Cyrillic pages.
            c = static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F));
            i += 2;
        } else {
            auto r = text::DecodeRune(utf8.substr(i));
            c = r.value;
            i += static_cast<std::size_t>(r.size);
        }
        // Most accented letters are on the page already selected.
        if (const EncodeEntry* e = findEncode(c); e != nullptr && current_ >= 0 && e->byte[current_] != 0) {
            out.push_back(e->byte[current_]);
            continue;
        }
        if (!writeHeld(c, out)) replace(c, out, warnings);
    }
}

}  // namespace qvx::escpos
