// Arbitrary bytes as an ESC/POS stream: the renderer must never crash, leak or hang, and the
// picture must stay inside its bounds whatever the stream asks for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "preview/preview.h"

namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the paper and a small height limit, so that the limit is reached
    // often; the rest is the stream.
    qvx::preview::Options opts;
    opts.width = (data[0] & 1) ? qvx::preview::kWidth58mm : qvx::preview::kWidth80mm;
    opts.maxRows = 64 + (data[0] >> 1) * 32;
    auto page = qvx::preview::Render(std::span(data + 1, size - 1), opts);
    if (page.width != opts.width) broken("width");
    if (page.height < 1 || page.height > opts.maxRows) broken("height");
    if (page.bits.size() != static_cast<std::size_t>(page.Stride()) * page.height) broken("size");
    // Nothing is printed beyond the paper's edge.
    if (page.width % 8 != 0) {
        const std::uint8_t outside = static_cast<std::uint8_t>(0xFFu >> (page.width % 8));
        for (int y = 0; y < page.height; ++y)
            if (page.bits[static_cast<std::size_t>(y + 1) * page.Stride() - 1] & outside) broken("dot beyond the edge");
    }
    auto png = qvx::preview::EncodePNG(page);
    if (!png || png->size() < 8) broken("png");
    return 0;
}
