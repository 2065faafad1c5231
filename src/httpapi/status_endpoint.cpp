// GET /printers/status: what a printer says of itself (a network printer, asked through the
// status board) or what its spooler says of it (an installed printer), as one JSON object.

#include <fmt/format.h>

#include <string>

#include "common/text.h"
#include "httpapi/detail/server.h"
#include "printout/detail/outputs.h"
#include "printout/status.h"

namespace qvx::httpapi {
namespace {

// Answers 200 whatever `st` holds; callers with no status to send go through writeJSONError
// instead.
void writeStatus(ResponseWriter& w, const printout::PrinterStatus& st) {
    std::string body;
    printout::AppendStatusJSON(body, st);
    body.push_back('\n');
    w.SetHeader("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write(body);
}

// Any value other than Bajo gives High, the same level the handler starts from when no profile
// applies.
printout::DrawerOpenLevel levelOf(const config::PrinterProfile& p) {
    return p.cajonAbiertoEn == config::DrawerOpenLevel::Bajo ? printout::DrawerOpenLevel::Low
                                                             : printout::DrawerOpenLevel::High;
}

}  // namespace

void Server::handlePrinterStatus(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    std::string host(text::TrimSpace(r.QueryValue("targetHost")));
    const std::string name = r.QueryValue("nombreImpresora");
    auto level = printout::DrawerOpenLevel::High;
    std::string spoolerName;
    if (host.empty() && name.empty()) return writeJSONError(w, 400, "targetHost o nombreImpresora requerido");
    // A targetHost in the query wins: the name is then not looked up, and the level stays High
    // even if a profile exists for that printer. With a name alone, a profile that has its own
    // targetHost is asked over the network, and one without goes to the spooler as
    // impresoraSistema.
    if (host.empty()) {
        if (const auto* profile = config::FindPrinterProfile(opts_.printers, name)) {
            host = profile->targetHost;
            spoolerName = profile->impresoraSistema;
            level = levelOf(*profile);
        } else {
            spoolerName = name;
        }
    }
    // A host taken from a profile passes the same checks as one from the query.
    if (!host.empty()) {
        // The same gate as a print's: an address outside the whitelist is never dialled.
        auto ip = printout::ParseIP(host);
        if (!ip) return writeJSONError(w, 400, fmt::format("targetHost {} is not a valid IP", text::Quote(host)));
        bool allowed = false;
        // An empty whitelist leaves `allowed` false, so every address gets 403.
        for (const auto& net : opts_.whitelist) allowed = allowed || net.Contains(*ip);
        if (!allowed) return writeJSONError(w, 403, fmt::format("targetHost {} is not allowed by QVX_TCP_WHITELIST", host));
        auto ex = w.Defer();
        // Without a deferred exchange the query runs right here and holds this thread until it
        // returns.
        if (!ex) return writeStatus(w, printout::QueryNetworkStatus(host, printout::detail::kPrinterPort, level));
        // The callback may run after this handler has returned, so it holds `ex` by copy, while
        // `w` is a reference that must stay valid until Finish(). `st` is copied into the inner
        // step because that step may outlast the callback's argument.
        bool asked = statusBoard_->Query(host, printout::detail::kPrinterPort, level,
                                         [ex, &w](const printout::PrinterStatus& st) {
                                             // Answered on the board's thread or here: the
                                             // connection's own step sends it.
                                             ex->Blocking([ex, &w, st] {
                                                 writeStatus(w, st);
                                                 ex->Finish();
                                             });
                                         });
        // The response is already deferred, so a refusal must also end with Finish(). Only one of
        // this branch and the callback may answer.
        if (!asked) {
            ex->Blocking([ex, &w] {
                w.SetHeader("Retry-After", "1");
                writeJSONError(w, 503, "demasiadas consultas de estado en curso");
                ex->Finish();
            });
        }
        return;
    }
    // Reached only with an empty host. `spoolerName` is copied since the task can outlive this
    // call, and done() follows each of the three answers.
    offload(w, [&w, spoolerName](Done done) {
        auto st = printout::SpoolerStatus(spoolerName);
        if (st) {
            writeStatus(w, *st);
        } else if (st.error().Is(printout::ErrNoSuchPrinter())) {
            writeJSONError(w, 404, "impresora no encontrada");
        } else {
            writeJSONError(w, 502, st.error().message());
        }
        done();
    });
}

}  // namespace qvx::httpapi
