// The installed printers on Windows, as the spooler lists them: the local ones and the
// connections of the account the agent runs as.

#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/windows.h"
#include "printout/detail/spooler.h"
#include "printout/detail/winspool_windows.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

using EnumPrintersFn = BOOL(WINAPI*)(DWORD, wchar_t*, DWORD, BYTE*, DWORD, DWORD*, DWORD*);
using EnumPrinterDriversFn = BOOL(WINAPI*)(wchar_t*, wchar_t*, DWORD, BYTE*, DWORD, DWORD*, DWORD*);

using detail::kDriverXPS;

FARPROC spoolerFunction(const char* name, Error& error) {
    DWORD loadError = 0;
    HMODULE module = detail::SpoolerLibrary(loadError);
    if (module == nullptr) {
        error = platform::SystemError("cannot load winspool.drv", loadError);
        return nullptr;
    }
    FARPROC p = GetProcAddress(module, name);
    if (p == nullptr) error = platform::SystemError(fmt::format("cannot find {} in winspool.drv", name), GetLastError());
    return p;
}

std::string narrow(const wchar_t* s) { return s == nullptr ? std::string() : platform::Narrow(s); }

// The installed drivers' facts, for marking printers whose driver drops raw data. Best
// effort: a spooler that cannot tell leaves every printer unmarked.
std::vector<detail::DriverFacts> installedDrivers() {
    std::vector<detail::DriverFacts> out;
    Error err("");
    auto fn = reinterpret_cast<EnumPrinterDriversFn>(reinterpret_cast<void*>(spoolerFunction("EnumPrinterDriversW", err)));
    if (fn == nullptr) return out;
    DWORD count = 0;
    auto buf = detail::SpoolerAnswer([&](BYTE* b, DWORD n, DWORD* needed) {
        return fn(nullptr, nullptr, 8, b, n, needed, &count);
    });
    if (!buf || buf->empty()) return out;
    const auto* infos = reinterpret_cast<const DRIVER_INFO_8W*>(buf->data());
    for (DWORD i = 0; i < count; ++i) {
        out.push_back({.name = narrow(infos[i].pName),
                       .version = infos[i].cVersion,
                       .xps = (infos[i].dwPrinterDriverAttributes & kDriverXPS) != 0});
    }
    return out;
}

Result<std::vector<Printer>> enumPrinters() {
    Error err("");
    auto fn = reinterpret_cast<EnumPrintersFn>(reinterpret_cast<void*>(spoolerFunction("EnumPrintersW", err)));
    if (fn == nullptr) return Fail(err);
    DWORD count = 0;
    auto buf = detail::SpoolerAnswer([&](BYTE* b, DWORD n, DWORD* needed) {
        return fn(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, nullptr, 2, b, n, needed, &count);
    });
    if (!buf) return Fail(buf.error());
    std::vector<Printer> printers;
    if (buf->empty()) return printers;
    const auto drivers = installedDrivers();
    const auto* infos = reinterpret_cast<const PRINTER_INFO_2W*>(buf->data());
    std::vector<std::pair<std::wstring, Printer>> named;
    for (DWORD i = 0; i < count; ++i) {
        Printer p{narrow(infos[i].pPrinterName), narrow(infos[i].pDriverName), narrow(infos[i].pPortName)};
        for (const auto& d : drivers) {
            if (d.name != p.DriverName) continue;
            if (auto type = detail::RawDataType(p.Name, d); !type) p.DriverProblem = type.error().message();
            break;
        }
        named.emplace_back(infos[i].pPrinterName != nullptr ? infos[i].pPrinterName : L"", std::move(p));
    }
    // By name, as the system's printer settings show them: without regard to case.
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
        return CompareStringOrdinal(a.first.c_str(), -1, b.first.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    for (auto& [key, p] : named) printers.push_back(std::move(p));
    return printers;
}

// One listing runs at a time, on a thread of its own: the spooler may wait long on a
// connection to a server that has gone, and the request gives up at the limit while the
// thread finishes by itself. Requests that arrive meanwhile share its answer, so a hung
// spooler holds one thread, not one per request.
std::shared_future<Result<std::vector<Printer>>> currentListing() {
    static std::mutex mu;
    static std::shared_future<Result<std::vector<Printer>>> running;
    std::lock_guard lock(mu);
    if (running.valid() && running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return running;
    auto promise = std::make_shared<std::promise<Result<std::vector<Printer>>>>();
    running = promise->get_future().share();
    std::thread([promise] {
        platform::NameThread("qvx-printers");
        try {
            promise->set_value(enumPrinters());
        } catch (const std::exception& e) {
            promise->set_value(Fail(std::string("listing: ") + e.what()));
        }
    }).detach();
    return running;
}

}  // namespace

Result<std::vector<Printer>> ListInstalled() {
    auto listing = currentListing();
    if (listing.wait_for(kListingLimit) != std::future_status::ready) {
        return FailWrap("cannot query printers from the spooler",
                        Error(fmt::format("timed out after {}", FormatDuration(kListingLimit)),
                              std::make_error_code(std::errc::timed_out)));
    }
    auto result = listing.get();
    if (!result) return FailWrap("cannot query printers from the spooler", result.error());
    return result;
}

}  // namespace qvx::printout
