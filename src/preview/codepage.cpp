#include "preview/seams.h"

namespace qvx::preview::detail {

char32_t CodePageToUnicode(int /*page*/, std::uint8_t byte) {
    // Every table agrees on ASCII; the upper halves are not known yet, so they show as
    // characters without a glyph rather than as a guess.
    return byte < 0x80 ? byte : 0;
}

}  // namespace qvx::preview::detail
