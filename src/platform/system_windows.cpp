#include "platform/system.h"

#include <windows.h>
#include <bcrypt.h>
#include <io.h>

namespace qvx::platform {

bool RandomBytes(std::span<std::uint8_t> out) {
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    if (::localtime_s(&tm, &t) != 0) return std::tm{};
    return tm;
}

std::tm UtcTime(std::time_t t) {
    std::tm tm{};
    if (::gmtime_s(&tm, &t) != 0) return std::tm{};
    return tm;
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
    __time64_t t = unixSeconds;
    std::tm local{};
    if (::_localtime64_s(&local, &t) != 0) return 0;
    // Reading the local calendar fields back as if they were UTC gives the offset.
    __time64_t asUTC = ::_mkgmtime64(&local);
    if (asUTC == -1) return 0;
    return static_cast<std::int32_t>(asUTC - t);
}

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        int n = ::_write(2, text.data(), static_cast<unsigned>(text.size()));
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace qvx::platform
