#pragma once
// The PNG encoder behind EncodePNG: libpng on POSIX (png_posix.cpp), the Windows Imaging
// Component on Windows (png_windows.cpp). Both write one bit a dot: libpng with a two-colour
// palette, the Imaging Component as black-and-white greyscale.

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace qvx::preview::detail {

// `ink` holds `height` rows of (width + 7) / 8 bytes, the leftmost dot in the highest bit and
// a 1 bit for a printed dot, which the PNG shows black on white.
Result<std::vector<std::uint8_t>> EncodeOneBit(int width, int height, std::span<const std::uint8_t> ink);

}  // namespace qvx::preview::detail
