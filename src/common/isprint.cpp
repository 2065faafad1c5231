#include "common/text.h"

namespace qvx::text {

// Provisional: treats every assigned-looking code point outside the control, separator and
// surrogate ranges as printable.
bool IsPrint(char32_t r) {
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0xA0)) return false;
    if (r == 0xAD) return false;
    if (r >= 0xD800 && r <= 0xDFFF) return false;
    if (r > 0x10FFFF) return false;
    if (r != ' ' && IsSpaceRune(r)) return false;
    if ((r & 0xFFFE) == 0xFFFE) return false;
    return true;
}

}  // namespace qvx::text
