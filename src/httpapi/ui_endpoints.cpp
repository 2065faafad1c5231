// The status page's endpoints: its embedded files under /ui (the designer at /ui/designer),
// the API's description at /openapi.json, and reprinting a job.
#include <string>
#include <string_view>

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
    offload(w, [this, &w, id](Done done) {
        auto job = store_->Reprint(id);
        if (!job) {
            if (job.error().Is(jobs::ErrReprintNotFound())) writeJSONError(w, 404, "trabajo no encontrado");
            else writeJSONError(w, 500, job.error().message());
            return done();
        }
        std::string encoded;
        jobs::AppendJobJSON(encoded, *job);
        writeJSON(w, 200, JSONObject().Raw("job", std::move(encoded)));
        done();
    });
}

}  // namespace qvx::httpapi
