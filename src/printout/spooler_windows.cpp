// The Windows print spooler. winspool.drv is loaded on first use and each function is looked
// up by name on its first call, so that a system without the spooler still runs the agent and
// only spooler prints fail.

#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "printout/spooler.h"

namespace qvx::printout::detail {
namespace {

std::string toUTF8(const wchar_t* s, int len) {
    if (len <= 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code: US English where the system has it, else the default
// language, else "winapi error #N".
std::string systemMessage(DWORD code) {
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    wchar_t buf[512];
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, 512, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, buf, 512, nullptr);
    while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
    if (n == 0) return fmt::format("winapi error #{}", code);
    return toUTF8(buf, static_cast<int>(n));
}

Error lastError() {
    DWORD code = GetLastError();
    if (code == 0) code = GetLastError();
    return Error(systemMessage(code), std::error_code(static_cast<int>(code), std::system_category()));
}

// The spooler library, loaded once for the life of the process.
HMODULE spoolerLibrary(DWORD& loadError) {
    static HMODULE module = nullptr;
    static DWORD error = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        // Only from the system directory: a copy planted beside the executable must not load.
        module = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) error = GetLastError();
    });
    loadError = error;
    return module;
}

// One spooler function, looked up by name on its first call.
template <class Fn>
class SpoolerProc {
public:
    explicit constexpr SpoolerProc(const char* name) : name_(name) {}

    Result<Fn> get() {
        if (Fn fn = fn_.load(std::memory_order_acquire)) return fn;
        DWORD loadError = 0;
        HMODULE module = spoolerLibrary(loadError);
        if (module == nullptr) return Fail(fmt::format("cannot load winspool.drv: {}", systemMessage(loadError)));
        FARPROC p = GetProcAddress(module, name_);
        if (p == nullptr) return Fail(fmt::format("cannot find {} in winspool.drv: {}", name_, systemMessage(GetLastError())));
        Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
        fn_.store(fn, std::memory_order_release);
        return fn;
    }

private:
    const char* name_;
    std::atomic<Fn> fn_{nullptr};
};

// The level-1 document description: three pointers to NUL-terminated UTF-16 texts.
struct DocInfo1 {
    const wchar_t* pDocName;
    const wchar_t* pOutputFile;
    const wchar_t* pDatatype;
};

using OpenPrinterFn = BOOL(WINAPI*)(const wchar_t*, HANDLE*, void*);
using StartDocPrinterFn = DWORD(WINAPI*)(HANDLE, DWORD, DocInfo1*);
using HandleFn = BOOL(WINAPI*)(HANDLE);
using WritePrinterFn = BOOL(WINAPI*)(HANDLE, const void*, DWORD, DWORD*);

SpoolerProc<OpenPrinterFn> openPrinter("OpenPrinterW");
SpoolerProc<StartDocPrinterFn> startDocPrinter("StartDocPrinterW");
SpoolerProc<HandleFn> startPagePrinter("StartPagePrinter");
SpoolerProc<WritePrinterFn> writePrinter("WritePrinter");
SpoolerProc<HandleFn> endPagePrinter("EndPagePrinter");
SpoolerProc<HandleFn> endDocPrinter("EndDocPrinter");
SpoolerProc<HandleFn> abortPrinter("AbortPrinter");
SpoolerProc<HandleFn> closePrinter("ClosePrinter");

// UTF-8 to UTF-16; a byte that is not UTF-8 becomes U+FFFD.
std::wstring toWide(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

class WindowsSpoolerJob final : public SpoolerJob {
public:
    Status Open(const std::string& printerName) override {
        auto fn = openPrinter.get();
        if (!fn) return Fail(fn.error());
        std::wstring name = toWide(printerName);
        HANDLE h = nullptr;
        if (!(*fn)(name.c_str(), &h, nullptr)) return Fail(lastError());
        handle_ = h;
        return {};
    }

    Status StartDoc() override {
        auto fn = startDocPrinter.get();
        if (!fn) return Fail(fn.error());
        static const wchar_t kDocName[] = L"Quorvex Raw Ticket";
        static const wchar_t kRaw[] = L"RAW";
        DocInfo1 info{kDocName, nullptr, kRaw};
        if ((*fn)(handle_, 1, &info) == 0) return Fail(lastError());
        return {};
    }

    Status StartPage() override {
        auto fn = startPagePrinter.get();
        if (!fn) return Fail(fn.error());
        if (!(*fn)(handle_)) return Fail(lastError());
        return {};
    }

    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        auto fn = writePrinter.get();
        if (!fn) return Fail(fn.error());
        DWORD written = 0;
        if (!(*fn)(handle_, data.data(), static_cast<DWORD>(data.size()), &written)) return Fail(lastError());
        return static_cast<std::uint32_t>(written);
    }

    void EndPage(bool) override { call(endPagePrinter); }
    // A full spool disk or a job deleted meanwhile shows here, not in the writes.
    Status EndDoc() override {
        auto fn = endDocPrinter.get();
        if (!fn) return Fail(fn.error());
        if (!(*fn)(handle_)) return Fail(lastError());
        return {};
    }
    void Abort() override { call(abortPrinter); }
    void Close() override {
        call(closePrinter);
        handle_ = nullptr;
    }

private:
    void call(SpoolerProc<HandleFn>& proc) {
        if (auto fn = proc.get()) (*fn)(handle_);
    }

    HANDLE handle_ = nullptr;
};

}  // namespace

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob() { return std::make_unique<WindowsSpoolerJob>(); }

}  // namespace qvx::printout::detail
