// The Windows print spooler. winspool.drv is loaded on first use and each function is looked
// up by name on its first call, so that a system without the spooler still runs the agent and
// only spooler prints fail.

#include <windows.h>
#include <winspool.h>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "printout/detail/spooler.h"
#include "printout/detail/winspool_windows.h"
#include "platform/windows.h"

namespace qvx::printout::detail {

HMODULE SpoolerLibrary(DWORD& loadError) {
    static HMODULE module = nullptr;
    static DWORD error = 0;
    static std::once_flag once;
    std::call_once(once, [] {
        module = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr) error = GetLastError();
    });
    loadError = error;
    return module;
}

namespace {

using platform::SystemMessage;

Error lastError() {
    DWORD code = GetLastError();
    if (code == 0) code = GetLastError();
    return Error(SystemMessage(code), std::error_code(static_cast<int>(code), std::system_category()));
}

// One spooler function, looked up by name on its first call.
template <class Fn>
class SpoolerProc {
public:
    explicit constexpr SpoolerProc(const char* name) : name_(name) {}

    Result<Fn> get() {
        if (Fn fn = fn_.load(std::memory_order_acquire)) return fn;
        DWORD loadError = 0;
        HMODULE module = SpoolerLibrary(loadError);
        if (module == nullptr) return Fail(fmt::format("cannot load winspool.drv: {}", SystemMessage(loadError)));
        FARPROC p = GetProcAddress(module, name_);
        if (p == nullptr) return Fail(fmt::format("cannot find {} in winspool.drv: {}", name_, SystemMessage(GetLastError())));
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
using GetPrinterDriverFn = BOOL(WINAPI*)(HANDLE, wchar_t*, DWORD, BYTE*, DWORD, DWORD*);
using GetJobFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, BYTE*, DWORD, DWORD*);
using SetJobFn = BOOL(WINAPI*)(HANDLE, DWORD, DWORD, BYTE*, DWORD);
using GetPrinterFn = BOOL(WINAPI*)(HANDLE, DWORD, BYTE*, DWORD, DWORD*);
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
SpoolerProc<GetPrinterDriverFn> getPrinterDriver("GetPrinterDriverW");
SpoolerProc<GetJobFn> getJob("GetJobW");
SpoolerProc<SetJobFn> setJob("SetJobW");
SpoolerProc<GetPrinterFn> getPrinter("GetPrinterW");

// The driver facts of an open printer. A spooler that cannot tell (an older one, without
// level 8) leaves the raw data type in place.
DriverFacts driverFacts(HANDLE printer) {
    DriverFacts facts;
    auto fn = getPrinterDriver.get();
    if (!fn) return facts;
    auto buf = detail::SpoolerAnswer([&](BYTE* b, DWORD n, DWORD* needed) { return (*fn)(printer, nullptr, 8, b, n, needed); });
    if (!buf || buf->empty()) return facts;
    const auto* info = reinterpret_cast<const DRIVER_INFO_8W*>(buf->data());
    if (info->pName != nullptr) facts.name = platform::Narrow(info->pName);
    facts.version = info->cVersion;
    facts.xps = (info->dwPrinterDriverAttributes & kDriverXPS) != 0;
    return facts;
}

// The committed document and its printer, as the spooler shows them.
class WindowsSpoolProbe final : public SpoolProbe {
public:
    WindowsSpoolProbe(HANDLE printer, DWORD jobId) : printer_(printer), jobId_(jobId) {}

    Result<SpoolState> Look() override {
        auto jobFn = getJob.get();
        if (!jobFn) return Fail(jobFn.error());
        auto printerFn = getPrinter.get();
        if (!printerFn) return Fail(printerFn.error());
        SpoolState st;
        auto job = detail::SpoolerAnswer([&](BYTE* b, DWORD n, DWORD* needed) { return (*jobFn)(printer_, jobId_, 1, b, n, needed); });
        if (!job) {
            // The job id no longer names a job: the port monitor has written it out.
            if (job.error().code().value() == ERROR_INVALID_PARAMETER) {
                st.gone = true;
                return st;
            }
            // A spooler that keeps no jobs to query refuses the handle it has just opened
            // (Wine's, which hands each document to CUPS as it ends): the document is as far as
            // that spooler can tell, taken.
            if (job.error().code().value() == ERROR_INVALID_HANDLE) {
                st.gone = true;
                return st;
            }
            return FailWrap("GetJobW", job.error());
        }
        if (!job->empty()) st.job = reinterpret_cast<const JOB_INFO_1W*>(job->data())->Status;
        // A paused queue and "use printer offline" show on the printer, not on the job.
        auto info = detail::SpoolerAnswer([&](BYTE* b, DWORD n, DWORD* needed) { return (*printerFn)(printer_, 2, b, n, needed); });
        if (!info) return FailWrap("GetPrinterW", info.error());
        if (!info->empty()) {
            const auto* p = reinterpret_cast<const PRINTER_INFO_2W*>(info->data());
            st.printer = p->Status;
            st.printerAttributes = p->Attributes;
        }
        return st;
    }
    void Delete() override {
        if (auto fn = setJob.get()) (*fn)(printer_, jobId_, 0, nullptr, JOB_CONTROL_DELETE);
    }
    void Pause(Duration d) override {
        std::this_thread::sleep_for(d);
    }

private:
    HANDLE printer_;
    DWORD jobId_;
};

class WindowsSpoolerJob final : public SpoolerJob {
public:
    explicit WindowsSpoolerJob(std::chrono::steady_clock::time_point followUntil) : followUntil_(followUntil) {}

    // An Open that the print gave up on may still succeed later, with nobody left to close.
    ~WindowsSpoolerJob() override {
        if (handle_ != nullptr) Close();
    }

    Status Open(const std::string& printerName) override {
        auto fn = openPrinter.get();
        if (!fn) return Fail(fn.error());
        std::wstring name = platform::Widen(printerName);
        HANDLE h = nullptr;
        if (!(*fn)(name.c_str(), &h, nullptr)) return Fail(lastError());
        handle_ = h;
        name_ = printerName;
        auto type = RawDataType(printerName, driverFacts(h));
        if (!type) return Fail(type.error());
        dataType_ = std::wstring(*type);
        return {};
    }

    Status StartDoc() override {
        auto fn = startDocPrinter.get();
        if (!fn) return Fail(fn.error());
        static const wchar_t kDocName[] = L"Quorvex Raw Ticket";
        DocInfo1 info{kDocName, nullptr, dataType_.c_str()};
        jobId_ = (*fn)(handle_, 1, &info);
        if (jobId_ == 0) return Fail(lastError());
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
    // A full spool disk or a job deleted meanwhile shows here, not in the writes. The
    // spooler taking the document is not the printer printing it: the job is followed until
    // it has left the queue, and one that a printer out of paper or offline holds fails the
    // attempt and is deleted, so that the retry prints it once.
    Status EndDoc() override {
        auto fn = endDocPrinter.get();
        if (!fn) return Fail(fn.error());
        if (!(*fn)(handle_)) return Fail(lastError());
        // A handle of its own: the document's handle is done with its job once it is ended,
        // and some spoolers (Wine's) refuse job queries through it.
        auto open = openPrinter.get();
        if (!open) return Fail(open.error());
        const std::wstring name = platform::Widen(name_);
        HANDLE watch = nullptr;
        if (!(*open)(name.c_str(), &watch, nullptr)) return FailWrap("cannot follow the job", lastError());
        WindowsSpoolProbe probe(watch, jobId_);
        Status st = FollowSpoolJob(probe, name_, followUntil_, std::chrono::milliseconds(100));
        if (auto close = closePrinter.get()) (*close)(watch);
        return st;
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

    const std::chrono::steady_clock::time_point followUntil_;
    HANDLE handle_ = nullptr;
    std::string name_;
    std::wstring dataType_ = L"RAW";
    DWORD jobId_ = 0;
};

}  // namespace

const StepNames& SystemStepNames() { return kWindowsStepNames; }

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob(Duration bound) {
    // The job is followed until a little before the print's deadline, so that a document
    // still queued is named as such rather than as a call that timed out.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound) -
                          std::chrono::milliseconds(250);
    return NewTimedSpoolerJob(std::make_unique<WindowsSpoolerJob>(deadline), bound);
}

}  // namespace qvx::printout::detail
