#include "preview/png.h"

#include "preview/preview.h"

namespace qvx::preview {

Result<std::vector<std::uint8_t>> EncodePNG(const Page& page) {
    if (page.width <= 0 || page.height <= 0 ||
        page.dots.size() != static_cast<std::size_t>(page.width) * static_cast<std::size_t>(page.height))
        return Fail("png: empty or inconsistent page");
    const std::size_t stride = (static_cast<std::size_t>(page.width) + 7) / 8;
    std::vector<std::uint8_t> packed(stride * static_cast<std::size_t>(page.height), 0xFF);
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* src = page.dots.data() + static_cast<std::size_t>(y) * page.width;
        std::uint8_t* dst = packed.data() + static_cast<std::size_t>(y) * stride;
        int x = 0;
        for (; x + 8 <= page.width; x += 8) {
            unsigned ink = 0;
            for (int k = 0; k < 8; ++k) ink = ink << 1 | (src[x + k] != 0);
            dst[x >> 3] = static_cast<std::uint8_t>(~ink);
        }
        for (; x < page.width; ++x)
            if (src[x] != 0) dst[x >> 3] = static_cast<std::uint8_t>(dst[x >> 3] & ~(0x80u >> (x & 7)));
    }
    return detail::EncodeGrey1(page.width, page.height, packed);
}

}  // namespace qvx::preview
