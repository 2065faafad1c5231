#pragma once
// winspool.drv for the spooler output, the listing and the printer status: loaded once for
// the life of the process, on first use, so that a system without the spooler still runs the
// agent; and only from the system directory, so that a copy planted beside the executable
// never loads. Windows only.

#include <windows.h>

#include <cstdint>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "platform/windows.h"

namespace qvx::printout::detail {

// The library, or null with the load's error in `loadError`.
HMODULE SpoolerLibrary(DWORD& loadError);

// The driver attribute of an XPS driver (v3 XPSDrv or v4): PRINTER_DRIVER_XPS in the SDK.
inline constexpr DWORD kDriverXPS = 0x00000002;

// A spooler call's answer of whatever size it needs: asked once for the size, then again, a few
// times, as a listing may grow between two calls. `call(buffer, size, &needed)` is the call
// with the rest of its arguments bound. The buffer is in 8-byte units: the structures it holds
// have pointers and must be aligned for them. Empty when the answer needed no room.
template <class Call>
Result<std::vector<std::uint64_t>> SpoolerAnswer(Call call) {
    DWORD needed = 0;
    if (call(nullptr, 0, &needed)) return std::vector<std::uint64_t>();
    DWORD err = GetLastError();
    for (int round = 0; round < 4 && err == ERROR_INSUFFICIENT_BUFFER; ++round) {
        std::vector<std::uint64_t> buf((needed + 7) / 8 + 1);
        if (call(reinterpret_cast<BYTE*>(buf.data()), static_cast<DWORD>(buf.size() * 8), &needed)) return buf;
        err = GetLastError();
    }
    return Fail(Error(platform::SystemMessage(err), std::error_code(static_cast<int>(err), std::system_category())));
}

}  // namespace qvx::printout::detail
