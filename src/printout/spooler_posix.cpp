// The spooler on Linux and other POSIX systems is CUPS. Its steps map one to one: finding the
// destination opens the printer, creating a job starts the document, the job's one raw
// document is the page, and the document is written in one request.

#include <cups/cups.h>
#include <fmt/format.h>

#include <cstring>

#include "printout/cups_posix.h"
#include "printout/spooler.h"

namespace qvx::printout::detail {
namespace {

class CupsSpoolerJob final : public SpoolerJob {
public:
    Status Open(const std::string& printerName) override {
        auto api = LoadCups();
        if (!api) return Fail(api.error());
        cups_ = *api;
        auto conn = ConnectPrintService(*cups_);
        if (!conn) return Fail(conn.error());
        cups_dest_t* dest = cups_->cupsGetNamedDest(conn->get(), printerName.c_str(), nullptr);
        if (dest == nullptr) return Fail(LastCupsError(*cups_, "The printer or class does not exist."));
        // The lookup ignores letter case and reads "name/instance"; only the very name counts.
        bool exact = printerName == dest->name && dest->instance == nullptr;
        cups_->cupsFreeDests(1, dest);
        if (!exact) return Fail(fmt::format("no printer named {}", printerName));
        http_ = std::move(*conn);
        name_ = printerName;
        return {};
    }

    Status StartDoc() override {
        jobId_ = cups_->cupsCreateJob(http_.get(), name_.c_str(), kDocumentName, 0, nullptr);
        if (jobId_ <= 0) return Fail(LastCupsError(*cups_, "the job was not created"));
        return {};
    }

    Status StartPage() override {
        if (cups_->cupsStartDocument(http_.get(), name_.c_str(), jobId_, kDocumentName, CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE)
            return Fail(LastCupsError(*cups_, "the document was not accepted"));
        requestOpen_ = true;
        return {};
    }

    // The server takes the document only when the request ends; its answer to the end is what
    // tells that the bytes are spooled, so a refusal there is a failed write, never a success.
    Result<std::uint32_t> Write(std::span<const std::uint8_t> data) override {
        if (cups_->cupsWriteRequestData(http_.get(), reinterpret_cast<const char*>(data.data()), data.size()) !=
            HTTP_STATUS_CONTINUE) {
            int err = cups_->httpError(http_.get());
            return Fail(LastCupsError(*cups_, err != 0 ? std::strerror(err) : "the connection failed"));
        }
        requestOpen_ = false;
        ipp_status_t status = cups_->cupsFinishDocument(http_.get(), name_.c_str());
        if (status > IPP_STATUS_OK_EVENTS_COMPLETE) return Fail(LastCupsError(*cups_, "the document was refused"));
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
        // A job without its document would wait in the queue for ever.
        if (!http_) {
            auto conn = ConnectPrintService(*cups_);
            if (!conn) return;
            http_ = std::move(*conn);
        }
        cups_->cupsCancelJob2(http_.get(), name_.c_str(), jobId_, 0);
    }

    void Close() override { http_.reset(); }

private:
    const CupsApi* cups_ = nullptr;  // set by a successful Open
    HttpConnection http_;
    std::string name_;
    int jobId_ = 0;
    bool requestOpen_ = false;
};

}  // namespace

std::unique_ptr<SpoolerJob> NewSystemSpoolerJob() { return std::make_unique<CupsSpoolerJob>(); }

}  // namespace qvx::printout::detail
