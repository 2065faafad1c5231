#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qvx::text {
namespace {

#include "common/detail/isprint_table.inc"

template <class T, size_t N>
bool inRanges(const T (&table)[N][2], char32_t r) {
    // The first range whose upper end is not below r is the only one that can hold it.
    auto it = std::lower_bound(std::begin(table), std::end(table), r,
                               [](const T (&range)[2], char32_t v) { return range[1] < v; });
    return it != std::end(table) && (*it)[0] <= r;
}

}  // namespace

bool IsPrint(char32_t r) {
    if (r == U' ') return true;
    if (r <= 0xFFFF) return inRanges(kPrint16, r);
    return inRanges(kPrint32, r);
}

}  // namespace qvx::text
