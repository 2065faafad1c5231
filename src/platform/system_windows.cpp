#include "platform/system.h"

#include <windows.h>
#include <bcrypt.h>
#include <io.h>

#include <algorithm>
#include <string>

#include "platform/windows.h"

namespace qvx::platform {

bool RandomBytes(std::span<std::uint8_t> out) {
    // The null algorithm handle is valid only together with the system-preferred flag.
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    // Takes the result first and returns an error number, the reverse of localtime_r's argument
    // order.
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
    // With 12:00 UTC shown locally as 14:00, the difference is 7200.
    return static_cast<std::int32_t>(asUTC - t);
}

void LowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

void NameThread(std::string_view name) {
    // Looked up rather than linked: Windows before 10 1607 has no SetThreadDescription, and the
    // import would keep the program from starting there.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set != nullptr) (void)set(::GetCurrentThread(), Widen(name).c_str());
}

void WriteStderr(std::string_view text) {
    // A console shows UTF-8 bytes in its own code page (an "ñ" as two odd letters); given as
    // UTF-16 it shows them as they are. Redirected output stays UTF-8.
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode)) {
        std::wstring wide = Widen(text);
        std::wstring_view rest(wide);
        while (!rest.empty()) {
            DWORD n = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 16384));
            if (!::WriteConsoleW(err, rest.data(), chunk, &n, nullptr) || n == 0) return;
            rest.remove_prefix(n);
        }
        return;
    }
    while (!text.empty()) {
        int n = ::_write(2, text.data(), static_cast<unsigned>(text.size()));
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace qvx::platform
