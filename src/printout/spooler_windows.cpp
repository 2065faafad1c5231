// The Windows print spooler. winspool.drv is loaded on first use and each function is looked
// up by name on its first call, so that a system without the spooler still runs the agent and
// only spooler prints fail.

#include <windows.h>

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

#include "printout/spooler.h"
#include "platform/windows.h"

namespace qvx::printout::detail {
namespace {

using platform::SystemMessage;

Error lastError() {
    DWORD code = GetLastError();
    if (code == 0) code = GetLastError();
    return Error(SystemMessage(code), std::error_code(static_cast<int>(code), std::system_category()));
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

class WindowsSpoolerJob final : public SpoolerJob {
public:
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

// Set while a spooler call that a print gave up on is still running; cleared once its thread
// has finished. Until then further prints fail at once instead of piling up threads on a
// spooler that does not answer.
std::atomic<bool> gSpoolerBusy{false};

// The spooler's functions have no time-out and no asynchronous form, so they run one after
// another on a thread of their own, which the print waits for until its deadline. A call the
// print gave up on keeps the thread; the thread then runs the clean-up queued behind it
// (closing the handle once the spooler answers) and ends by itself. It holds copies of
// everything it uses.
class TimedSpoolerJob final : public SpoolerJob {
public:
    explicit TimedSpoolerJob(Duration bound)
        : bound_(bound),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound)),
          shared_(std::make_shared<Shared>()) {
        std::thread([s = shared_] { s->Run(); }).detach();
    }
    ~TimedSpoolerJob() override { shared_->Finish(); }

    Status Open(const std::string& printerName) override {
        if (gSpoolerBusy.load()) return Fail("the spooler has not answered an earlier print yet");
        return call<Status>([name = printerName](SpoolerJob& j) { return j.Open(name); });
    }
    Status StartDoc() override {
        return call<Status>([](SpoolerJob& j) { return j.StartDoc(); });
    }
    Status StartPage() override {
        return call<Status>([](SpoolerJob& j) { return j.StartPage(); });
    }
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        return call<Result<std::uint32_t>>(
            [copy = std::vector<std::uint8_t>(data.begin(), data.end())](SpoolerJob& j) { return j.Write(copy); });
    }
    // The clean-up is queued and not waited for: after a call that timed out it must wait for
    // that call, and it never blocks the print.
    void EndPage(bool completed) override {
        post([completed](SpoolerJob& j) { j.EndPage(completed); });
    }
    // Committing the document is waited for: a refused commit fails the attempt.
    Status EndDoc() override {
        return call<Status>([](SpoolerJob& j) { return j.EndDoc(); });
    }
    void Abort() override {
        post([](SpoolerJob& j) { j.Abort(); });
    }
    void Close() override {
        post([](SpoolerJob& j) { j.Close(); });
    }

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void(SpoolerJob&)>> tasks;  // guarded by mu
        bool finished = false;                               // guarded by mu
        bool gaveUp = false;                                 // guarded by mu
        WindowsSpoolerJob job;                               // used by the thread only

        void Run() {
            for (;;) {
                std::function<void(SpoolerJob&)> task;
                {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return finished || !tasks.empty(); });
                    if (tasks.empty()) {
                        if (gaveUp) gSpoolerBusy.store(false);
                        return;
                    }
                    task = std::move(tasks.front());
                    tasks.pop_front();
                }
                task(job);
            }
        }
        void Finish() {
            {
                std::lock_guard lock(mu);
                finished = true;
            }
            cv.notify_all();
        }
    };

    void post(std::function<void(SpoolerJob&)> task) {
        {
            std::lock_guard lock(shared_->mu);
            shared_->tasks.push_back(std::move(task));
        }
        shared_->cv.notify_all();
    }

    template <class T, class Fn>
    T call(Fn fn) {
        if (timedOut_) return Fail(timeoutError());
        auto promise = std::make_shared<std::promise<T>>();
        auto result = promise->get_future();
        post([promise, fn = std::move(fn)](SpoolerJob& j) mutable { promise->set_value(fn(j)); });
        if (result.wait_until(deadline_) == std::future_status::ready) return result.get();
        timedOut_ = true;
        {
            std::lock_guard lock(shared_->mu);
            shared_->gaveUp = true;
        }
        gSpoolerBusy.store(true);
        return Fail(timeoutError());
    }

    Error timeoutError() const {
        return Error(fmt::format("spooler call timed out after {}", FormatDuration(bound_)),
                     std::make_error_code(std::errc::timed_out));
    }

    const Duration bound_;
    const std::chrono::steady_clock::time_point deadline_;
    std::shared_ptr<Shared> shared_;
    bool timedOut_ = false;
};

}  // namespace

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob(Duration bound) { return std::make_unique<TimedSpoolerJob>(bound); }

}  // namespace qvx::printout::detail
