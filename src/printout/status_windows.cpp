// An installed printer's state as the Windows spooler keeps it (PRINTER_INFO_6's flags).
// winspool.drv is the spooler output's, its functions looked up on first use.

#include <windows.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/windows.h"
#include "printout/detail/winspool_windows.h"
#include "printout/status.h"

namespace qvx::printout {
namespace {

using OpenPrinterFn = BOOL(WINAPI*)(const wchar_t*, HANDLE*, void*);
using GetPrinterFn = BOOL(WINAPI*)(HANDLE, DWORD, BYTE*, DWORD, DWORD*);
using ClosePrinterFn = BOOL(WINAPI*)(HANDLE);

// The three entry points are usable only as a full set: spooler() hands out the table when all of
// them were found.
struct Spooler {
    OpenPrinterFn open = nullptr;
    GetPrinterFn get = nullptr;
    ClosePrinterFn close = nullptr;
};

// Both statics are written only inside call_once, so concurrent first callers wait for one lookup
// and later ones read without a lock. A failed lookup is remembered too: every later call returns
// null without trying again.
const Spooler* spooler() {
    static Spooler s;
    static bool ok = false;
    static std::once_flag once;
    std::call_once(once, [] {
        DWORD loadError = 0;
        HMODULE m = detail::SpoolerLibrary(loadError);
        if (m == nullptr) return;
        s.open = reinterpret_cast<OpenPrinterFn>(reinterpret_cast<void*>(GetProcAddress(m, "OpenPrinterW")));
        s.get = reinterpret_cast<GetPrinterFn>(reinterpret_cast<void*>(GetProcAddress(m, "GetPrinterW")));
        s.close = reinterpret_cast<ClosePrinterFn>(reinterpret_cast<void*>(GetProcAddress(m, "ClosePrinter")));
        ok = s.open && s.get && s.close;
    });
    return ok ? &s : nullptr;
}

}  // namespace

Result<PrinterStatus> SpoolerStatus(const std::string& printerName) {
    const Spooler* sp = spooler();
    if (sp == nullptr) return Fail("cannot load the spooler's functions from winspool.drv");
    std::wstring name = platform::Widen(printerName);
    HANDLE h = nullptr;
    // The null third argument asks for the default access, and the handle needs closing only once
    // this call has succeeded.
    if (!sp->open(name.c_str(), &h, nullptr)) {
        DWORD code = GetLastError();
        if (code == ERROR_INVALID_PRINTER_NAME) return Fail(ErrNoSuchPrinter());
        return Fail(fmt::format("OpenPrinterW failed: {}", platform::SystemMessage(code)));
    }
    DWORD flags = 0;
    DWORD needed = 0;
    // PRINTER_INFO_6 is one DWORD: the status flags.
    BOOL got = sp->get(h, 6, reinterpret_cast<BYTE*>(&flags), sizeof flags, &needed);
    // The error code is read before the handle is closed, since ClosePrinter may overwrite the
    // thread's last error.
    DWORD code = got ? 0 : GetLastError();
    // Closed ahead of the result check, so the failure return does not leak the handle.
    sp->close(h);
    if (!got) return Fail(fmt::format("GetPrinterW failed: {}", platform::SystemMessage(code)));
    return FromWindowsPrinterStatus(flags);
}

}  // namespace qvx::printout
