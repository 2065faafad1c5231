// The body of POST /print as the endpoint sees it: text that is not UTF-8 taken as Latin-1,
// decoded, then compiled. Must never crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "escpos/escpos.h"
#include "httpapi/detail/print_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    if (!qvx::text::IsValidUTF8(body)) {
        std::string latin1;
        for (unsigned char c : body) qvx::text::AppendUTF8(latin1, c);
        body = std::move(latin1);
    }
    auto req = qvx::httpapi::decodePrintRequest(body);
    if (!req) {
        if (req.error().message().empty()) __builtin_trap();  // the 400 must say why
        return 0;
    }
    auto compiled = qvx::escpos::Build(req->Operaciones);
    if (compiled && compiled->bytes.size() > qvx::escpos::kMaxStreamBytes) __builtin_trap();
    return 0;
}
