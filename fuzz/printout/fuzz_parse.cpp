// The parsers that read outside text: target hosts, whitelist entries, PowerShell's listing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "printout/ipnet.h"
#include "printout/printers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ip = qvx::printout::ParseIP(text)) {
        // Whatever parses must match its own host network.
        qvx::printout::IPNetwork host{*ip, ip->bitLength()};
        if (!host.Contains(*ip)) __builtin_trap();
    }
    (void)qvx::printout::ParseCIDR(text);
    (void)qvx::printout::detail::ParsePowerShellPrinters(text);
    return 0;
}
