#include "printout/detail/spooler.h"
#include "printout/detail/outputs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace detail {
namespace {

std::string failed(std::string_view step) { return fmt::format("{} failed", step); }

// The spooler may take fewer bytes than offered; the rest follows until all are written. A
// write that takes nothing would loop for ever, so it ends the attempt.
Status writeAll(SpoolerJob& spooler, std::string_view step, std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        // The count is 32 bits wide: a longer payload goes in several writes.
        auto rest = data.subspan(written);
        auto chunk = rest.first(std::min<std::size_t>(rest.size(), std::numeric_limits<std::uint32_t>::max()));
        auto n = spooler.Write(chunk);
        if (!n) return FailWrap(failed(step), n.error());
        if (*n == 0 || *n > chunk.size())
            return Fail(fmt::format("incomplete write: sent={} written={}", data.size(), written + *n));
        written += *n;
    }
    return {};
}

}  // namespace

Status PrintRawWith(SpoolerJob& spooler, const StepNames& names, const std::string& printerName,
                    std::span<const std::uint8_t> data) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    // The spooler takes the name as a NUL-terminated text; an embedded NUL would silently
    // address another printer.
    if (printerName.find('\0') != std::string::npos) {
        return FailWrap("invalid printerName", Error("invalid argument", std::make_error_code(std::errc::invalid_argument)));
    }

    if (auto st = spooler.Open(printerName); !st) return FailWrap(failed(names.open), st.error());
    bool docStarted = false;
    bool pageStarted = false;
    bool completed = false;
    // Reverse order of the successful openings, on every path from here. A document that
    // was not committed is aborted, never ended: ending it would print what it holds.
    struct Cleanup {
        SpoolerJob& s;
        bool& doc;
        bool& page;
        bool& done;
        ~Cleanup() {
            if (page) s.EndPage(done);
            if (doc) s.Abort();
            s.Close();
        }
    } cleanup{spooler, docStarted, pageStarted, completed};

    if (auto st = spooler.StartDoc(); !st) return FailWrap(failed(names.startDoc), st.error());
    docStarted = true;
    if (auto st = spooler.StartPage(); !st) return FailWrap(failed(names.startPage), st.error());
    pageStarted = true;

    if (auto st = writeAll(spooler, names.write, data); !st) return st;
    completed = true;
    spooler.EndPage(true);
    pageStarted = false;
    auto ended = spooler.EndDoc();
    if (!ended) return FailWrap(failed(names.endDoc), ended.error());
    docStarted = false;
    return {};
}

namespace {

// The printers with a spooler call that a print gave up on and that has not returned yet. A
// print to one of them waits until the call returns, rather than pile up more threads on a
// printer that does not answer; prints to the others go on.
class BusyPrinters {
public:
    void Mark(const std::string& name) {
        std::lock_guard lock(mu_);
        busy_.insert(name);
    }
    void Clear(const std::string& name) {
        {
            std::lock_guard lock(mu_);
            busy_.erase(name);
        }
        cv_.notify_all();
    }
    // False when the printer is still busy at the deadline.
    bool WaitFree(const std::string& name, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [&] { return !busy_.contains(name); });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> busy_;  // guarded by mu_
};

BusyPrinters& busyPrinters() {
    static auto* b = new BusyPrinters();  // used by detached threads until the process ends
    return *b;
}

class TimedSpoolerJob final : public SpoolerJob {
public:
    TimedSpoolerJob(std::unique_ptr<SpoolerJob> inner, Duration bound)
        : bound_(bound),
          deadline_(std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound)),
          shared_(std::make_shared<Shared>(std::move(inner))) {
        std::thread([s = shared_] {
            platform::NameThread("qvx-spooler");
            s->Run();
        }).detach();
    }
    ~TimedSpoolerJob() override { shared_->Finish(); }

    Status Open(const std::string& printerName) override {
        if (!busyPrinters().WaitFree(printerName, deadline_)) {
            return Fail(Error(fmt::format("printer {} has not answered an earlier print yet", printerName),
                              PrinterBusy()));
        }
        {
            std::lock_guard lock(shared_->mu);
            shared_->printer = printerName;
        }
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
        explicit Shared(std::unique_ptr<SpoolerJob> j) : job(std::move(j)) {}
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void(SpoolerJob&)>> tasks;  // guarded by mu
        bool finished = false;                               // guarded by mu
        bool gaveUp = false;                                 // guarded by mu
        std::string printer;                                 // guarded by mu
        std::unique_ptr<SpoolerJob> job;                     // used by the thread only

        void Run() {
            for (;;) {
                std::function<void(SpoolerJob&)> task;
                {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return finished || !tasks.empty(); });
                    if (tasks.empty()) {
                        if (gaveUp) busyPrinters().Clear(printer);
                        return;
                    }
                    task = std::move(tasks.front());
                    tasks.pop_front();
                }
                task(*job);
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
            // Marked under the thread's lock, so that the thread, which clears it when it
            // ends, cannot clear it first.
            std::lock_guard lock(shared_->mu);
            shared_->gaveUp = true;
            busyPrinters().Mark(shared_->printer);
        }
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

// The statuses that stop a document from printing until someone acts, as named in failures.
struct Flag {
    std::uint32_t bit;
    const char* name;
};
constexpr Flag kJobFlags[] = {
    {0x00000002, "error"},          {0x00000020, "offline"},           {0x00000040, "paper out"},
    {0x00000400, "user intervention"}, {0x00000200, "blocked"},        {0x00000001, "paused"},
    {0x00000004, "deleting"},       {0x00000100, "deleted"},
};
constexpr Flag kPrinterFlags[] = {
    {0x00000002, "printer error"},  {0x00000080, "printer offline"},   {0x00000010, "paper out"},
    {0x00100000, "user intervention"}, {0x00000008, "paper jam"},      {0x00000001, "paused"},
    {0x00000040, "paper problem"},  {0x00400000, "door open"},
};
constexpr std::uint32_t kWorkOffline = 0x00000400;  // "use printer offline"
constexpr std::uint32_t kJobPrinted = 0x00000080 | 0x00001000;  // printed, or sent to the printer

std::string jobStateText(std::uint32_t job) {
    if (job & 0x00000010) return "printing";
    if (job & 0x00000008) return "spooling";
    return "waiting";
}

}  // namespace

Status FollowSpoolJob(SpoolProbe& probe, const std::string& printerName,
                      std::chrono::steady_clock::time_point deadline, Duration every) {
    auto failWith = [&](std::string what) -> Status {
        probe.Delete();
        return Fail(fmt::format("printer {}: {}", printerName, what));
    };
    for (;;) {
        auto st = probe.Look();
        if (!st) {
            probe.Delete();
            return FailWrap(fmt::format("printer {}: cannot follow the job", printerName), st.error());
        }
        if (st->gone) return {};
        std::vector<std::string> found;
        auto add = [&](const char* name) {
            if (std::find(found.begin(), found.end(), name) == found.end()) found.emplace_back(name);
        };
        for (const auto& f : kJobFlags)
            if (st->job & f.bit) add(f.name);
        for (const auto& f : kPrinterFlags)
            if (st->printer & f.bit) add(f.name);
        if (st->printerAttributes & kWorkOffline) add("use printer offline");
        if (!found.empty()) {
            std::string text;
            for (const auto& n : found) text += (text.empty() ? "" : ", ") + n;
            return failWith(text);
        }
        if (st->job & kJobPrinted) return {};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return failWith(fmt::format("job still queued ({})", jobStateText(st->job)));
        probe.Pause(std::min<Duration>(every, std::chrono::duration_cast<Duration>(deadline - now)));
    }
}

Result<std::wstring_view> RawDataType(const std::string& printerName, const DriverFacts& driver) {
    // Drivers that print nothing of raw data, whatever its data type: each renders documents
    // itself (to a file, or to an IPP printer's page format).
    static constexpr std::string_view kDropping[] = {
        "Microsoft Print To PDF",
        "Microsoft IPP Class Driver",
        "Microsoft enhanced Point and Print compatibility driver",
        "Microsoft XPS Document Writer v4",
    };
    const auto same = [](std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (auto name : kDropping) {
        if (same(driver.name, name)) {
            return Fail(fmt::format("printer {} uses the driver \"{}\", which prints nothing of raw data; install the "
                                    "maker's ESC/POS driver or \"Generic / Text Only\" for it",
                                    printerName, driver.name));
        }
    }
    if (driver.xps || driver.version >= 4) return std::wstring_view(L"XPS_PASS");
    return std::wstring_view(L"RAW");
}

std::unique_ptr<SpoolerJob> NewTimedSpoolerJob(std::unique_ptr<SpoolerJob> inner, Duration bound) {
    return std::make_unique<TimedSpoolerJob>(std::move(inner), bound);
}

namespace {

class SpoolerOutput final : public Output {
public:
    explicit SpoolerOutput(Duration timeout) : timeout_(timeout) {}

    bool Takes(const Destination&) const override { return true; }

    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const override {
        return PrintRaw(dest.SpoolerName(), data, timeout_);
    }

private:
    const Duration timeout_;
};

}  // namespace

std::unique_ptr<Output> NewSpoolerOutput(Duration timeout) { return std::make_unique<SpoolerOutput>(timeout); }

}  // namespace detail

const Error& PrinterBusy() {
    static const Error busy("printer busy");
    return busy;
}

Duration SpoolerBound(Duration tcpTimeout) {
    if (tcpTimeout <= Duration::zero()) tcpTimeout = std::chrono::seconds(8);
    return tcpTimeout + kSpoolerMargin;
}

Status PrintRaw(const std::string& printerName, std::span<const std::uint8_t> data, Duration tcpTimeout) {
    if (printerName.empty()) return Fail("printerName is required");
    if (data.empty()) return Fail("payload is empty");
    auto spooler = detail::NewSystemSpoolerJob(SpoolerBound(tcpTimeout));
    return detail::PrintRawWith(*spooler, detail::SystemStepNames(), printerName, data);
}

}  // namespace qvx::printout
