#pragma once
// The PNG encoder behind EncodePNG: libpng on POSIX (png_posix.cpp), the Windows Imaging
// Component on Windows (png_windows.cpp). Both write a 1-bit greyscale image.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace qvx::preview::detail {

// `packed` holds `height` rows of (width + 7) / 8 bytes, the leftmost dot in the highest bit,
// a 1 bit for white paper and a 0 bit for a printed dot (the PNG greyscale convention).
Result<std::vector<std::uint8_t>> EncodeGrey1(int width, int height, std::span<const std::uint8_t> packed);

}  // namespace qvx::preview::detail
