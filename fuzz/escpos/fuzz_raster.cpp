// Image bytes through the whole rasteriser (base64 text in): must never crash, leak or hang,
// and a success must have the command's exact layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base64.h"
#include "escpos/detail/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string text = qvx::base64::Encode(std::span<const std::uint8_t>(data, size));
    auto r = qvx::escpos::imageToRaster(text);
    if (!r) return 0;
    // One GS v 0 band after another (each at most kMaxBandRows rows, all of one width, only
    // the last one shorter), then the line feed.
    const auto& b = *r;
    size_t at = 0, width = 0;
    bool shortBand = false;
    while (at + 8 <= b.size() && b[at] == 0x1D && b[at + 1] == 0x76 && b[at + 2] == 0x30) {
        size_t rowBytes = b[at + 4] | (b[at + 5] << 8);
        size_t rows = b[at + 6] | (b[at + 7] << 8);
        if (shortBand || rowBytes == 0 || rowBytes > 72 || rows == 0 ||
            rows > static_cast<size_t>(qvx::escpos::kMaxBandRows) || (width != 0 && rowBytes != width))
            __builtin_trap();
        shortBand = rows < static_cast<size_t>(qvx::escpos::kMaxBandRows);
        width = rowBytes;
        at += 8 + rowBytes * rows;
    }
    if (width == 0 || at + 1 != b.size() || b.back() != 0x0A) __builtin_trap();
    return 0;
}
