// The spooler on Linux and other POSIX systems is CUPS. Its steps map one to one: looking the
// printer up opens it, creating a job starts the document, the job's one raw
// document is the page, and the document is written in one request. Ending the document
// follows the job until the server has sent all of its data to the printer.

#include <cups/cups.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "printout/detail/cups_posix.h"
#include "printout/detail/spooler.h"

namespace qvx::printout::detail {
namespace {

struct IppDeleter {
    const CupsApi* cups;
    void operator()(ipp_t* p) const { cups->ippDelete(p); }
};

// Every step waits on the print service under the one deadline of the whole print: a server
// that accepts and never answers costs at most that, and the error names the step that was
// waiting.
class CupsSpoolerJob final : public SpoolerJob {
public:
    CupsSpoolerJob(Deadline::Clock::time_point deadline, Duration bound, Duration followBound)
        : deadline_(deadline), bound_(bound), followBound_(followBound) {}

    Status Open(const std::string& printerName) override {
        auto api = LoadCups();
        if (!api) return Fail(api.error());
        cups_ = *api;
        auto conn = ConnectPrintService(*cups_, deadline_);
        if (!conn) return Fail(deadline_.Passed() ? timedOut("printer lookup") : conn.error());
        // Asked on this connection, so that the deadline holds: the library's own lookup
        // opens connections of its own, without one.
        char uri[1024];
        if (cups_->httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups_->ippPort(),
                                    "/printers/%s", printerName.c_str()) != HTTP_URI_STATUS_OK)
            return Fail(fmt::format("no printer named {}", printerName));
        ipp_t* request = cups_->ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                            "printer-name");
        std::unique_ptr<ipp_t, IppDeleter> response(cups_->cupsDoRequest(conn->get(), request, "/"), IppDeleter{cups_});
        if (!response || cups_->cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            if (expired()) return Fail(timedOut("printer lookup"));
            return Fail(LastCupsError(*cups_, "The printer or class does not exist."));
        }
        // The server matches names without regard to case; only the very name counts.
        ipp_attribute_t* found = cups_->ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
        const char* name = found ? cups_->ippGetString(found, 0, nullptr) : nullptr;
        if (name == nullptr || printerName != name) return Fail(fmt::format("no printer named {}", printerName));
        http_ = std::move(*conn);
        name_ = printerName;
        return {};
    }

    Status StartDoc() override {
        jobId_ = cups_->cupsCreateJob(http_.get(), name_.c_str(), kDocumentName, 0, nullptr);
        if (jobId_ <= 0) {
            if (expired()) return Fail(timedOut("job creation"));
            return Fail(LastCupsError(*cups_, "the job was not created"));
        }
        return {};
    }

    Status StartPage() override {
        if (cups_->cupsStartDocument(http_.get(), name_.c_str(), jobId_, kDocumentName, CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE) {
            if (expired()) return Fail(timedOut("document start"));
            return Fail(LastCupsError(*cups_, "the document was not accepted"));
        }
        requestOpen_ = true;
        return {};
    }

    // The server takes the document only when the request ends; its answer to the end is what
    // tells that the bytes are spooled, so a refusal there is a failed write, never a success.
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        if (cups_->cupsWriteRequestData(http_.get(), reinterpret_cast<const char*>(data.data()), data.size()) !=
            HTTP_STATUS_CONTINUE) {
            if (expired()) return Fail(timedOut("document send"));
            int err = cups_->httpError(http_.get());
            return Fail(LastCupsError(*cups_, err != 0 ? std::strerror(err) : "the connection failed"));
        }
        requestOpen_ = false;
        ipp_status_t status = cups_->cupsFinishDocument(http_.get(), name_.c_str());
        if (status > IPP_STATUS_OK_EVENTS_COMPLETE) {
            if (expired()) return Fail(timedOut("document close"));
            return Fail(LastCupsError(*cups_, "the document was refused"));
        }
        return static_cast<std::uint32_t>(data.size());
    }

    void EndPage(bool) override {
        // A request cut short must not end as a document: dropping the connection discards
        // the partial body on the server.
        if (requestOpen_) {
            http_.reset();
            requestOpen_ = false;
        }
    }

    // The document was committed when its request ended, in Write; what is left is to see it
    // reach the printer. A failure here leaves the job to Abort, which cancels it, so that a
    // retry cannot print it twice.
    Status EndDoc() override { return follow(); }

    void Abort() override {
        // A job without its document would wait in the queue for ever. A connection that
        // timed out is of no more use, and the cancel gets a short time of its own.
        if (!http_ || deadline_.Passed()) {
            http_.reset();
            auto conn = ConnectPrintService(*cups_, cleanup_ = Deadline(Deadline::Clock::now() + kCancelLimit));
            if (!conn) return;
            http_ = std::move(*conn);
        }
        cups_->cupsCancelJob2(http_.get(), name_.c_str(), jobId_, 0);
    }

    void Close() override { http_.reset(); }

private:
    // Long enough for a live server to take a cancel (milliseconds), short next to the print's
    // own bound.
    static constexpr auto kCancelLimit = std::chrono::seconds(1);
    // The job is looked at soon after it was queued (a raw job to an idle queue is sent
    // within tens of milliseconds), then less and less often.
    static constexpr auto kFirstLook = std::chrono::milliseconds(20);
    static constexpr auto kSlowestLook = std::chrono::milliseconds(500);
    // Set by the socket backend once it has written the whole job and waits for the printer
    // to close the connection (its default waiteof), which a printer may never do.
    static constexpr std::string_view kAllSent = "cups-waiting-for-job-completed";

    struct JobState {
        int state = 0;
        std::string reasons;          // job-state-reasons, comma-separated
        std::string printerMessage;   // job-printer-state-message
        bool allSent = false;         // job-printer-state-reasons holds kAllSent
    };

    Result<JobState> jobState() {
        char uri[256];
        if (cups_->httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups_->ippPort(),
                                    "/jobs/%d", jobId_) != HTTP_URI_STATUS_OK)
            return Fail("the job has no address");
        static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-printer-state-message",
                                              "job-printer-state-reasons"};
        ipp_t* request = cups_->ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
        cups_->ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                             static_cast<int>(std::size(kWanted)), nullptr, kWanted);
        std::unique_ptr<ipp_t, IppDeleter> response(cups_->cupsDoRequest(http_.get(), request, "/"), IppDeleter{cups_});
        if (!response || cups_->cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
            if (follow_.Expired() || follow_.Passed()) {
                return Fail(Error(fmt::format("job status timed out after {}", FormatDuration(followBound_)),
                                  std::make_error_code(std::errc::timed_out)));
            }
            return Fail(LastCupsError(*cups_, "the job's status is not available"));
        }
        JobState out;
        if (ipp_attribute_t* a = cups_->ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM))
            out.state = cups_->ippGetInteger(a, 0);
        if (ipp_attribute_t* a = cups_->ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
            for (int i = 0; i < cups_->ippGetCount(a); ++i) {
                const char* r = cups_->ippGetString(a, i, nullptr);
                if (r == nullptr) continue;
                if (!out.reasons.empty()) out.reasons += ", ";
                out.reasons += r;
            }
        }
        if (ipp_attribute_t* a = cups_->ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT)) {
            const char* m = cups_->ippGetString(a, 0, nullptr);
            if (m != nullptr) out.printerMessage = m;
        }
        ipp_attribute_t* printerReasons =
            cups_->ippFindAttribute(response.get(), "job-printer-state-reasons", IPP_TAG_KEYWORD);
        for (int i = 0; printerReasons != nullptr && i < cups_->ippGetCount(printerReasons); ++i) {
            const char* r = cups_->ippGetString(printerReasons, i, nullptr);
            if (r != nullptr && r == kAllSent) out.allSent = true;
        }
        return out;
    }

    // The printer's own state message: a job that never started carries none of its own.
    std::string printerMessage() {
        char uri[1024];
        if (cups_->httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", cups_->ippPort(),
                                    "/printers/%s", name_.c_str()) != HTTP_URI_STATUS_OK)
            return "";
        ipp_t* request = cups_->ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        cups_->ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                            "printer-state-message");
        std::unique_ptr<ipp_t, IppDeleter> response(cups_->cupsDoRequest(http_.get(), request, "/"), IppDeleter{cups_});
        if (!response) return "";
        ipp_attribute_t* a = cups_->ippFindAttribute(response.get(), "printer-state-message", IPP_TAG_TEXT);
        const char* m = a ? cups_->ippGetString(a, 0, nullptr) : nullptr;
        return m ? m : "";
    }

    // What the server says of a job that did not reach its printer: its state reasons (its
    // state when it has none) and the printer's state message.
    Error undelivered(const JobState& job) {
        static constexpr const char* kStates[] = {"pending", "held", "processing", "stopped",
                                                  "canceled", "aborted", "completed"};
        std::string reasons = job.reasons;
        if (reasons.empty() || reasons == "none") {
            int i = job.state - IPP_JSTATE_PENDING;
            reasons = i >= 0 && i < static_cast<int>(std::size(kStates)) ? kStates[i] : "unknown state";
        }
        std::string message = job.printerMessage.empty() ? printerMessage() : job.printerMessage;
        std::string text = fmt::format("printer {}: {}", name_, reasons);
        if (!message.empty()) text += ": " + message;
        return Error(text);
    }

    // Until the job is completed, or processing with all its data sent; stopped, aborted or
    // canceled, or still pending or processing at the bound, it failed.
    Status follow() {
        using Tick = Deadline::Clock::duration;
        follow_ = Deadline(Deadline::Clock::now() + std::chrono::duration_cast<Tick>(followBound_));
        follow_.Install(*cups_, http_.get());
        auto pause = std::chrono::duration_cast<Tick>(kFirstLook);
        for (;;) {
            auto job = jobState();
            if (!job) return Fail(job.error());
            switch (job->state) {
                case IPP_JSTATE_COMPLETED:
                    return {};
                case IPP_JSTATE_PROCESSING:
                    if (job->allSent) return {};
                    break;
                case IPP_JSTATE_STOPPED:
                case IPP_JSTATE_CANCELED:
                case IPP_JSTATE_ABORTED:
                    return Fail(undelivered(*job));
                default:
                    break;
            }
            auto now = Deadline::Clock::now();
            if (now >= follow_.at()) return Fail(undelivered(*job));
            std::this_thread::sleep_for(std::min(pause, follow_.at() - now));
            pause = std::min(pause * 3 / 2, std::chrono::duration_cast<Tick>(kSlowestLook));
        }
    }

    bool expired() const { return deadline_.Expired() || deadline_.Passed(); }
    Error timedOut(std::string_view step) const {
        return Error(fmt::format("{} timed out after {}", step, FormatDuration(bound_)),
                     std::make_error_code(std::errc::timed_out));
    }

    const CupsApi* cups_ = nullptr;  // set by a successful Open
    // Declared before the connection, which points at them, so that they outlive it.
    Deadline deadline_;
    Deadline cleanup_{Deadline::Clock::time_point{}};
    Deadline follow_{Deadline::Clock::time_point{}};
    const Duration bound_;
    const Duration followBound_;
    HttpConnection http_;
    std::string name_;
    int jobId_ = 0;
    bool requestOpen_ = false;
};

}  // namespace

// CUPS has no functions of those names, and its callers should not have to know the Windows
// ones.
const StepNames& SystemStepNames() { return kNeutralStepNames; }

// How long a job may take to reach its printer once the server has it. The server's socket
// backend dials the printer and sends the job as the network output would, which may take
// the network limit to connect and the limit again to send; the margin covers the server
// starting the backend and the looks at the job. With the default limit of 8 s that is 18 s.
Duration CupsFollowBound(Duration bound) {
    // The same ceiling as the network output's limit, far from the clock's end.
    Duration limit = std::min<Duration>(bound - kSpoolerMargin, std::chrono::hours(24 * 365));
    return 2 * limit + kSpoolerMargin;
}

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob(Duration bound) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
    return std::make_unique<CupsSpoolerJob>(deadline, bound, CupsFollowBound(bound));
}

}  // namespace qvx::printout::detail
