// The Origin check on any header value, against a fixed list of the usual kinds of entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "security/security.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::string> allowed = {"localhost", "127.0.0.1", " Example.COM ", "::1", ""};
    static const std::vector<std::string> none;
    std::string_view origin(reinterpret_cast<const char*>(data), size);
    bool ok = qvx::security::OriginAllowed(origin, allowed);
    // Nothing passes an empty list; and the answer must not depend on the call.
    if (qvx::security::OriginAllowed(origin, none)) __builtin_trap();
    if (qvx::security::OriginAllowed(origin, allowed) != ok) __builtin_trap();
    return 0;
}
