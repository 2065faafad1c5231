// Request operations as JSON, decoded and compiled: must never crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "escpos/escpos.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto v = qvx::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!v || !v->isArray()) return 0;
    std::vector<qvx::escpos::Operacion> ops;
    for (const auto& e : std::get<qvx::json::Array>(v->v)) {
        auto op = qvx::escpos::DecodeOperacion(e);
        if (!op) return 0;
        ops.push_back(std::move(*op));
    }
    // Both forms of QR codes and barcodes, and text in UTF-8 and in code pages.
    for (bool images : {false, true})
    for (auto enc : {qvx::escpos::TextEncoding::Utf8, qvx::escpos::TextEncoding::Auto,
                     qvx::escpos::TextEncoding::Cp852}) {
        auto c = qvx::escpos::Build(ops, {.CodesAsImages = images, .Encoding = enc, .StripControls = images});
        if (c && c->bytes.size() > qvx::escpos::kMaxStreamBytes) __builtin_trap();
        // Raw bytes make the stream anything at all; a reprint's walk over it only ever drops bytes.
        if (c && !images && enc == qvx::escpos::TextEncoding::Utf8 &&
            qvx::escpos::WithoutDrawerPulses(c->bytes).size() > c->bytes.size())
            __builtin_trap();
    }
    return 0;
}
