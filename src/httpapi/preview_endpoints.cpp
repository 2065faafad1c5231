// The ticket preview: POST /preview draws what a print request would print, without queueing
// it; GET /jobs/{id}/preview draws a job still in the store. Both answer image/png.
#include <string>
#include <utility>
#include <vector>

#include "escpos/escpos.h"
#include "common/base64.h"
#include "common/json_text.h"
#include "httpapi/detail/print_request.h"
#include "httpapi/detail/server.h"
#include "preview/preview.h"

namespace qvx::httpapi {

namespace {

// The paper width from "?width=": 80 mm paper unless 58 mm is asked for, or without the
// parameter the named printer's own paper (0: none named).
bool previewOptions(Request& r, preview::Options& opts, int printerWidth) {
    std::string width = r.QueryValue("width");
    if (width.empty() && printerWidth == preview::kWidth58mm) {
        opts.width = preview::kWidth58mm;
    } else if (width.empty() || width == "576") {
        opts.width = preview::kWidth80mm;
    } else if (width == "384") {
        opts.width = preview::kWidth58mm;
    } else {
        return false;
    }
    return true;
}

void writePreview(ResponseWriter& w, Request& r, std::span<const std::uint8_t> stream, int printerWidth = 0) {
    preview::Options opts;
    if (!previewOptions(r, opts, printerWidth)) return writeJSONError(w, 400, "ancho no soportado (usar 576 o 384)");
    auto png = preview::RenderPNG(stream, opts);
    if (!png) return writeJSONError(w, 500, png.error().message());
    w.SetHeader("Content-Type", "image/png");
    w.SetHeader("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

// What the body compiles to, for a designer that shows the bytes and the warnings beside the
// picture: the same fields a job record names them by.
void writeCompiled(ResponseWriter& w, const escpos::Compiled& compiled) {
    std::string warnings = "[";
    for (std::size_t i = 0; i < compiled.warnings.size(); ++i) {
        if (i > 0) warnings.push_back(',');
        json_text::AppendString(warnings, compiled.warnings[i]);
    }
    warnings.push_back(']');
    writeJSON(w, 200,
              JSONObject()
                  .Str("rawBase64", base64::Encode(compiled.bytes))
                  .Int("size", static_cast<std::int64_t>(compiled.bytes.size()))
                  .Raw("warnings", std::move(warnings)));
}

}  // namespace

// Decoded and compiled exactly as POST /print does, so it refuses the same bodies with the
// same messages and draws the same bytes; the printer fields are not needed since nothing is
// queued. Decoding, compiling and drawing run on the render pool, apart from the
// pool that /print uses.
void Server::handlePreview(ResponseWriter& w, Request& r) {
    if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
    withCompiledBody(
        w, r,
        [&w, &r](PrintRequest& req, escpos::Compiled& compiled, Done done) {
            if (r.QueryValue("format") == "json") writeCompiled(w, compiled);
            else writePreview(w, r, compiled.bytes, req.PaperWidth);
            done();
        },
        true);
}

void Server::handleJobPreview(ResponseWriter& w, Request& r, const std::string& id) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    offloadRender(w, [this, &w, &r, id](Done done) {
        auto job = store_->Get(id);
        if (!job) {
            writeJSONError(w, 404, "trabajo no encontrado");
            return done();
        }
        auto raw = job->Raw.Bytes();
        if (!raw) {
            writeJSONError(w, 500, raw.error().message());
        } else {
            const config::PrinterProfile* profile = config::FindPrinterProfile(opts_.printers, job->Dest.PrinterName);
            writePreview(w, r, *raw, profile != nullptr ? profile->anchoPapel : 0);
        }
        done();
    });
}

}  // namespace qvx::httpapi
