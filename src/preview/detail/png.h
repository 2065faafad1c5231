#pragma once
// The PNG encoder behind EncodePNG: libpng on POSIX (png_posix.cpp), the Windows Imaging
// Component on Windows (png_windows.cpp). Both write a 1-bit greyscale image.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace qvx::preview::detail {

// `ink` holds `height` rows of (width + 7) / 8 bytes, the leftmost dot in the highest bit and
// a 1 bit for a printed dot. The PNG is greyscale, so a printed dot is written as 0 (black).
Result<std::vector<std::uint8_t>> EncodeGrey1(int width, int height, std::span<const std::uint8_t> ink);

}  // namespace qvx::preview::detail
