#pragma once
// winspool.drv for the spooler output, the listing and the printer status: loaded once for
// the life of the process, on first use, so that a system without the spooler still runs the
// agent; and only from the system directory, so that a copy planted beside the executable
// never loads. Windows only.

#include <windows.h>

namespace qvx::printout::detail {

// The library, or null with the load's error in `loadError`.
HMODULE SpoolerLibrary(DWORD& loadError);

// The driver attribute of an XPS driver (v3 XPSDrv or v4): PRINTER_DRIVER_XPS in the SDK.
inline constexpr DWORD kDriverXPS = 0x00000002;

}  // namespace qvx::printout::detail
