#include "preview/detail/seams.h"

#include "escpos/escpos.h"

namespace qvx::preview::detail {

char32_t CodePageToUnicode(int page, std::uint8_t byte) {
    // Every table agrees on ASCII, even one the printer would not know.
    if (byte < 0x80) return byte;
    if (page < 0 || page > 255) return 0;
    return escpos::DecodeCodePageByte(static_cast<std::uint8_t>(page), byte).value_or(0);
}

}  // namespace qvx::preview::detail
