/*
 * Checks that a page's bits match its dimensions before the platform encoder, which walks the
 * buffer by width and height, gets them.
 */
#include "preview/png.h"

#include "preview/preview.h"

namespace qvx::preview {

Result<std::vector<std::uint8_t>> EncodePNG(const Page& page) {
    if (page.width <= 0 || page.height <= 0 ||
        page.bits.size() != static_cast<std::size_t>(page.Stride()) * static_cast<std::size_t>(page.height))
        return Fail("png: empty or inconsistent page");
    return detail::EncodeOneBit(page.width, page.height, page.bits);
}

}  // namespace qvx::preview
