// Image bytes through the whole rasteriser (base64 text in): must never crash, leak or hang,
// and a success must have the command's exact layout.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base64.h"
#include "escpos/raster.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    std::string text = qvx::base64::Encode(std::span<const std::uint8_t>(data, size));
    auto r = qvx::escpos::imageToRaster(text);
    if (!r) return 0;
    const auto& b = *r;
    size_t rowBytes = b[4] | (b[5] << 8);
    size_t rows = b[6] | (b[7] << 8);
    if (b.size() != 8 + rowBytes * rows + 1 || rowBytes == 0 || rowBytes > 72 || rows == 0 || b.back() != 0x0A)
        __builtin_trap();
    return 0;
}
