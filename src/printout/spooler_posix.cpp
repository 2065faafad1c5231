// The spooler on Linux and other POSIX systems is CUPS. Its steps map one to one: looking the
// printer up opens it, creating a job starts the document, the job's one raw
// document is the page, and the document is written in one request.

#include <cups/cups.h>
#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <system_error>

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
    CupsSpoolerJob(Deadline::Clock::time_point deadline, Duration bound) : deadline_(deadline), bound_(bound) {}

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

    // The document was committed when its request ended, in Write.
    Status EndDoc() override { return {}; }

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

    bool expired() const { return deadline_.Expired() || deadline_.Passed(); }
    Error timedOut(std::string_view step) const {
        return Error(fmt::format("{} timed out after {}", step, FormatDuration(bound_)),
                     std::make_error_code(std::errc::timed_out));
    }

    const CupsApi* cups_ = nullptr;  // set by a successful Open
    // Declared before the connection, which points at them, so that they outlive it.
    Deadline deadline_;
    Deadline cleanup_{Deadline::Clock::time_point{}};
    const Duration bound_;
    HttpConnection http_;
    std::string name_;
    int jobId_ = 0;
    bool requestOpen_ = false;
};

}  // namespace

// CUPS has no functions of those names, and its callers should not have to know the Windows
// ones.
const StepNames& SystemStepNames() { return kNeutralStepNames; }

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob(Duration bound) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(bound);
    return std::make_unique<CupsSpoolerJob>(deadline, bound);
}

}  // namespace qvx::printout::detail
