#pragma once
// Turns a base64 PNG, JPEG or GIF into GS v 0 raster bit image commands: one dot per pixel,
// black where the pixel is dark, no scaling and no dithering. An image of up to kMaxBandRows
// rows is one command; a taller one is consecutive commands of kMaxBandRows rows each, the
// last taking the rest.

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "escpos/detail/image_decoder.h"

namespace qvx::escpos {

// Printer width in dots; wider images are refused.
inline constexpr std::int64_t kMaxImageWidth = 576;
// Our own bound on rows, below the command's 16-bit row count: an image this tall is already
// over a metre of paper. Together with the width it bounds the decoded size.
inline constexpr std::int64_t kMaxImageHeight = 8192;

// Rows of one GS v 0 command: the common 80 mm printers take yH 0 to 8 only (at most
// 8 * 256 + 255 rows). Bands are as tall as those printers allow so that images up to that
// height keep their one command; a printer that takes fewer rows per command would refuse
// such an image whole anyway, so smaller bands for taller images alone would not serve it.
inline constexpr std::int64_t kMaxBandRows = 2303;

// Dark when the luma (0.299 r + 0.587 g + 0.114 b) / 65535, in double precision, is below 0.5.
bool isDark(Rgb16 c);

// The whole conversion: trim, data-URL prefix, strict base64, decode, threshold, and the
// command bytes followed by a line feed.
Result<std::vector<std::uint8_t>> imageToRaster(std::string_view text);

}  // namespace qvx::escpos
