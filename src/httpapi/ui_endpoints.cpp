// The status page's endpoints: its embedded files under /ui (the designer at /ui/designer),
// the API's description at /openapi.json, and reprinting a job.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json_value.h"
#include "common/text.h"
#include "escpos/escpos.h"
#include "httpapi/detail/print_request.h"
#include "httpapi/detail/server.h"
#include "httpapi/detail/ui_assets.h"
#include "jobs/store.h"

namespace qvx::httpapi {

namespace {

// The page runs only its own files: no inline script or style, nothing from elsewhere, and no
// framing. Previews come in as blob: URLs because an <img> cannot present the token.
constexpr std::string_view kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

const ui::Asset* findAsset(std::string_view name) {
    for (const auto& asset : ui::Assets())
        if (asset.name == name) return &asset;
    return nullptr;
}

}  // namespace

Result<ReprintRequest> decodeReprintRequest(std::string_view body) {
    ReprintRequest req;
    // No body at all is the plain reprint of old.
    if (text::TrimSpace(body).empty()) return req;
    auto doc = json::Parse(body);
    if (!doc) return Fail(doc.error().message());
    if (doc->isNull()) return req;
    if (!doc->isObject()) return Fail(fmt::format("cannot decode {} into a reprint request", doc->typeName()));
    const auto& obj = std::get<json::Object>(doc->v);
    auto flag = [&](std::string_view key, bool& out) -> Status {
        const json::Value* v = json::FindField(obj, key);
        if (v == nullptr || v->isNull()) return {};
        if (!v->isBool()) return Fail(fmt::format("field {}: expected a bool, got {}", key, v->typeName()));
        out = std::get<bool>(v->v);
        return {};
    };
    if (auto st = flag("abrirCajon", req.AbrirCajon); !st) return std::unexpected(st.error());
    if (auto st = flag("marcarCopia", req.MarcarCopia); !st) return std::unexpected(st.error());
    if (const json::Value* v = json::FindField(obj, "requestId"); v != nullptr && !v->isNull()) {
        if (!v->isString()) return Fail(fmt::format("field requestId: expected a string, got {}", v->typeName()));
        req.RequestID = std::get<std::string>(v->v);
    }
    return req;
}

jobs::ReprintOptions reprintOptions(const ReprintRequest& req) {
    jobs::ReprintOptions opts;
    opts.requestID = req.RequestID;
    if (req.AbrirCajon && !req.MarcarCopia) return opts;
    opts.rewrite = [req](std::span<const std::uint8_t> original, std::vector<std::string>& warnings) {
        std::vector<std::uint8_t> copy;
        if (!req.AbrirCajon) {
            std::size_t removed = 0;
            copy = escpos::WithoutDrawerPulses(original, &removed);
            if (removed > 0) warnings.push_back(fmt::format("apertura del cajon omitida en la copia ({})", removed));
        } else {
            copy.assign(original.begin(), original.end());
        }
        // A copy whose every byte was a pulse stays empty: there is nothing to mark.
        if (req.MarcarCopia && !copy.empty()) copy = escpos::MarkedAsCopy(copy);
        return copy;
    };
    return opts;
}

void Server::handleUI(ResponseWriter& w, Request& r) {
    // Set before any answer, the 404 and 405 ones included: they render in the browser too.
    w.SetHeader("Content-Security-Policy", std::string(kPagePolicy));
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("Referrer-Policy", "no-referrer");
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");

    auto decoded = Unescape(r.path, false);
    std::string_view name = decoded ? std::string_view(*decoded) : std::string_view(r.path);
    if (name == "/ui" || name == "/ui/") name = "index.html";
    else if (name == "/ui/designer") name = "designer.html";
    else if (name.starts_with("/ui/")) name.remove_prefix(4);
    const ui::Asset* asset = name.find('/') == std::string_view::npos ? findAsset(name) : nullptr;
    if (asset == nullptr) return WriteTextError(w, 404, "404 page not found");

    w.SetHeader("Content-Type", std::string(asset->contentType));
    // The files change with the executable; asking again each time keeps an upgraded agent's
    // page in step with its API.
    w.SetHeader("Cache-Control", "no-cache");
    w.WriteHeader(200);
    w.Write(asset->body);
}

void Server::handleOpenAPI(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    const ui::Asset* asset = findAsset("openapi.json");
    if (asset == nullptr) return WriteTextError(w, 404, "404 page not found");
    w.SetHeader("Content-Type", std::string(asset->contentType));
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Cache-Control", "no-cache");
    w.WriteHeader(200);
    w.Write(asset->body);
}

void Server::handleReprint(ResponseWriter& w, Request& r, const std::string& id) {
    if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
    // Filing the copy writes the snapshot: work for the pool, not for an I/O thread.
    withBody(w, [this, &w, &r, id](Done done) {
        auto body = readBodyUTF8(r);
        if (!body) {
            writeJSONError(w, 400, body.error().message());
            return done();
        }
        auto req = decodeReprintRequest(*body);
        if (!req) {
            writeJSONError(w, 400, "json invalido: " + req.error().message());
            return done();
        }
        auto queued = store_->Reprint(id, reprintOptions(*req));
        if (!queued) {
            if (queued.error().Is(jobs::ErrReprintNotFound())) writeJSONError(w, 404, "trabajo no encontrado");
            else if (queued.error().Is(jobs::ErrReprintEmpty())) writeJSONError(w, 409, queued.error().message());
            else writeJSONError(w, 500, queued.error().message());
            return done();
        }
        std::string encoded;
        jobs::AppendJobJSON(encoded, queued->job);
        JSONObject answer;
        answer.Raw("job", std::move(encoded));
        // Only a caller that can repeat itself needs to tell a repeat apart.
        if (!req->RequestID.empty()) answer.Bool("created", queued->created);
        writeJSON(w, 200, answer);
        done();
    });
}

}  // namespace qvx::httpapi
