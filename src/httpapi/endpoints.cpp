// The print, job and printer endpoints.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/text.h"
#include "escpos/escpos.h"
#include "httpapi/print_request.h"
#include "httpapi/server.h"
#include "printout/printout.h"

namespace qvx::httpapi {

namespace {

Status decodeString(const json::Object& obj, std::string_view key, std::string& out) {
    const json::Value* v = json::FindField(obj, key);
    if (v == nullptr || v->isNull()) return {};
    if (!v->isString()) return Fail(fmt::format("field {}: expected a string, got {}", key, v->typeName()));
    out = std::get<std::string>(v->v);
    return {};
}

}  // namespace

Result<printRequest> decodePrintRequest(std::string_view body) {
    auto doc = json::Parse(body);
    if (!doc) return Fail(doc.error().message());
    printRequest req;
    if (doc->isNull()) return req;
    if (!doc->isObject()) return Fail(fmt::format("cannot decode {} into a print request", doc->typeName()));
    const auto& obj = std::get<json::Object>(doc->v);

    if (const json::Value* ops = json::FindField(obj, "operaciones"); ops != nullptr && !ops->isNull()) {
        if (!ops->isArray()) return Fail(fmt::format("field operaciones: expected an array, got {}", ops->typeName()));
        const auto& arr = std::get<json::Array>(ops->v);
        req.Operaciones.reserve(arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            auto op = escpos::DecodeOperacion(arr[i]);
            if (!op) return Fail(fmt::format("operaciones[{}]: {}", i, op.error().message()));
            req.Operaciones.push_back(std::move(*op));
        }
    }
    if (auto st = decodeString(obj, "nombreImpresora", req.NombreImpresora); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "requestId", req.RequestID); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "targetHost", req.TargetHost); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "source", req.Source); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "codificacion", req.Codificacion); !st) return std::unexpected(st.error());
    return req;
}

namespace {

std::string jobJSON(const jobs::Job& job) {
    std::string out;
    jobs::AppendJobJSON(out, job);
    return out;
}

void writeJob(ResponseWriter& w, int status, const jobs::Job& job) {
    writeJSON(w, status, JSONObject().Raw("job", jobJSON(job)));
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return security::HeaderNameEqual(a, b); }

}  // namespace

Result<escpos::BuildOptions> buildOptions(const printRequest& req, const config::Config& cfg) {
    // An unknown configured name falls back to UTF-8, as unreadable settings fall back to their default.
    auto enc = escpos::ParseTextEncoding(req.Codificacion.empty() ? cfg.TextEncoding : req.Codificacion);
    if (!enc && !req.Codificacion.empty())
        return std::unexpected(Error(fmt::format("codificacion no soportada: {}", text::Quote(req.Codificacion))));
    return escpos::BuildOptions{.CodesAsImages = cfg.CodesAsImages, .Encoding = enc.value_or(escpos::TextEncoding::Utf8)};
}

void Server::handlePrint(ResponseWriter& w, Request& r) {
    if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
    auto body = readBodyUTF8(r);
    if (!body) return writeJSONError(w, 400, body.error().message());
    auto req = decodePrintRequest(*body);
    if (!req) return writeJSONError(w, 400, "json invalido: " + req.error().message());
    auto opts = buildOptions(*req, cfg_);
    if (!opts) return writeJSONError(w, 400, opts.error().message());
    auto compiled = escpos::Build(req->Operaciones, *opts);
    if (!compiled) return writeJSONError(w, 400, compiled.error().message());
    auto enq = store_->Enqueue(req->RequestID, req->NombreImpresora, req->TargetHost, req->Source, compiled->bytes,
                               std::move(compiled->warnings));
    if (!enq) return writeJSONError(w, 400, enq.error().message());

    jobs::Job job = std::move(enq->job);
    bool wait = r.QueryValue("wait") == "1" || equalFoldASCII(r.Header("X-Wait"), "1");
    if (wait) {
        if (auto done = store_->WaitResult(job.ID, cfg_.WaitResultTimeout)) {
            job = std::move(*done);
        } else if (auto now = store_->Get(job.ID)) {
            job = std::move(*now);
        }
    }
    int status = 202;
    if (enq->created && wait) {
        if (job.Status == jobs::kDone) status = 200;
        else if (job.Status == jobs::kError || job.Status == jobs::kCanceled) status = 502;
    }
    writeJSON(w, status, JSONObject().Bool("created", enq->created).Raw("job", jobJSON(job)));
}

void Server::handleJobs(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    std::string list = "[";
    bool first = true;
    for (const auto& job : store_->Recent(50)) {
        if (!first) list.push_back(',');
        first = false;
        jobs::AppendJobJSON(list, job);
    }
    list.push_back(']');
    writeJSON(w, 200, JSONObject().Raw("jobs", std::move(list)));
}

void Server::handleJobByID(ResponseWriter& w, Request& r) {
    auto decoded = security::Unescape(r.path, false);
    std::string_view rest = decoded ? std::string_view(*decoded) : std::string_view(r.path);
    if (rest.starts_with("/jobs/")) rest.remove_prefix(6);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::size_t slash = rest.find('/');
    std::string id(rest.substr(0, slash));
    bool hasAction = slash != std::string_view::npos;
    std::string_view action = hasAction ? rest.substr(slash + 1) : std::string_view{};

    if (id.empty()) return writeJSONError(w, 404, "trabajo no especificado");
    if (hasAction) {
        if (action == "preview") return handleJobPreview(w, r, id);
        if (action == "reprint") return handleReprint(w, r, id);
        if (action != "cancel") return writeJSONError(w, 404, "ruta no encontrada");
        if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
        auto canceled = store_->Cancel(id);
        if (!canceled) return writeJSONError(w, 409, canceled.error().message());
        return writeJob(w, 200, *canceled);
    }
    if (r.method != "GET") return writeJSONError(w, 404, "ruta no encontrada");
    auto job = store_->Get(id);
    if (!job) return writeJSONError(w, 404, "trabajo no encontrado");
    if (r.QueryValue("wait") == "1" && !jobs::isTerminal(job->Status)) {
        if (auto done = store_->WaitResult(id, cfg_.WaitResultTimeout)) job = std::move(done);
    }
    writeJob(w, 200, *job);
}

void Server::handlePrinters(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    if (!cfg_.StubDir.empty()) {
        std::string list = "[";
        printout::AppendPrinterJSON(list, printout::Printer{"QVX_STUB_PRINTER", "stub", "FILE:"});
        list.push_back(']');
        return writeJSON(w, 200, JSONObject().Raw("printers", std::move(list)).Bool("stubMode", true));
    }
    auto printers = printout::ListInstalled();
    if (!printers) return writeJSONError(w, 500, printers.error().message());
    std::string list = "[";
    for (std::size_t i = 0; i < printers->size(); ++i) {
        if (i > 0) list.push_back(',');
        printout::AppendPrinterJSON(list, (*printers)[i]);
    }
    list.push_back(']');
    writeJSON(w, 200, JSONObject().Raw("printers", std::move(list)));
}

}  // namespace qvx::httpapi
