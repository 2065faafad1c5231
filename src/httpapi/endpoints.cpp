// The print, job and printer endpoints.
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "common/json_value.h"
#include "common/text.h"
#include "escpos/escpos.h"
#include "httpapi/detail/print_request.h"
#include "httpapi/detail/server.h"
#include "printout/printout.h"

namespace qvx::httpapi {

namespace {

// An absent or null field is a success that leaves `out` as it was; a value of another type fails.
// {"source":null} keeps the empty source, while {"source":5} is refused with the field's name and
// the type found.
Status decodeString(const json::Object& obj, std::string_view key, std::string& out) {
    const json::Value* v = json::FindField(obj, key);
    if (v == nullptr || v->isNull()) return {};
    if (!v->isString()) return Fail(fmt::format("field {}: expected a string, got {}", key, v->typeName()));
    out = std::get<std::string>(v->v);
    return {};
}

// `out` stays empty for an absent or null field, which lets decodeAndCompile tell "not given" from
// an explicit false. An explicit false must be able to switch off what a printer's profile
// switches on.
Status decodeBool(const json::Object& obj, std::string_view key, std::optional<bool>& out) {
    const json::Value* v = json::FindField(obj, key);
    if (v == nullptr || v->isNull()) return {};
    if (!v->isBool()) return Fail(fmt::format("field {}: expected a bool, got {}", key, v->typeName()));
    out = std::get<bool>(v->v);
    return {};
}

// Walks a JSON text without building anything. Its answers are only "yes, surely" or "not
// that I can tell": whatever it does not understand is left to the real parser.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    // Whether the text is an object with an "operaciones" member (any letter case) whose
    // array holds more than `limit` elements; stops at the first element past the limit.
    bool arrayMemberExceeds(std::string_view name, std::size_t limit) {
        // i_ moves forward and is not reset, so a Scanner answers one question and is then used
        // up.
        if (!skipSpace() || s_[i_] != '{') return false;
        ++i_;
        for (;;) {
            if (!skipSpace()) return false;
            if (s_[i_] == '}') return false;
            std::string_view key;
            // One key that plainString refuses ends the whole scan, not just that member: it might
            // be the name written with escapes.
            if (!plainString(key)) return false;
            if (!skipSpace() || s_[i_] != ':') return false;
            ++i_;
            if (!skipSpace()) return false;
            // The name counts just when its value is an array; with another value it is skipped
            // like any member. The scan goes on after a short array, so a second member of the
            // same name is counted too, from zero.
            if (s_[i_] == '[' && text::EqualFoldASCII(key, name)) {
                ++i_;
                std::size_t n = 0;
                if (!skipSpace()) return false;
                if (s_[i_] != ']') {
                    for (;;) {
                        // Counted before the element is read. With a limit of 3, elements one to
                        // three leave n at 3; the comma after the third leads back here, n becomes
                        // 4 and the answer is true, with the rest of the text unread.
                        if (++n > limit) return true;
                        if (!skipValue() || !skipSpace()) return false;
                        if (s_[i_] == ']') break;
                        if (s_[i_] != ',') return false;
                        ++i_;
                    }
                }
                ++i_;
            } else if (!skipValue()) {
                return false;
            }
            if (!skipSpace()) return false;
            if (s_[i_] == ',') {
                ++i_;
                continue;
            }
            return false;  // "}" or garbage: the real parser decides
        }
    }

private:
    // True means i_ stands on a character, so the caller may read s_[i_] at once; false means the
    // text has ended.
    bool skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
        return i_ < s_.size();
    }

    // A key without escapes or non-ASCII bytes (others could fold into the name in ways this
    // scanner does not know).
    bool plainString(std::string_view& out) {
        // The caller must have called skipSpace first, since s_[i_] is read without a bounds
        // check. On success `out` is a view into the text without its quotes, and i_ stands after
        // the closing quote.
        if (s_[i_] != '"') return false;
        std::size_t start = ++i_;
        while (i_ < s_.size() && s_[i_] != '"') {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '\\' || c >= 0x80 || c < 0x20) return false;
            ++i_;
        }
        if (i_ >= s_.size()) return false;
        out = s_.substr(start, i_ - start);
        ++i_;
        return true;
    }

    // Steps over one value with a depth counter instead of recursion, so nested input costs no
    // stack. For [1,{"a":2}] the depth goes 1, 2, 1, 0 and the loop ends. A `continue` in a
    // do-while goes to the condition, which still holds after an opening bracket or a separator.
    // The grammar itself is not checked here.
    bool skipValue() {
        std::size_t depth = 0;
        do {
            if (!skipSpace()) return false;
            char c = s_[i_];
            if (c == '"') {
                // A backslash takes the next character with it, so \" does not end the string. If
                // the text ends in a backslash i_ goes past the end, which is why the check below
                // uses >= and not ==.
                for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_)
                    if (s_[i_] == '\\') ++i_;
                if (i_ >= s_.size()) return false;
                ++i_;
            } else if (c == '{' || c == '[') {
                // The 65th open level gives up with "cannot tell", and the real parser then
                // decides.
                if (++depth > 64) return false;
                ++i_;
                continue;
            } else if (c == '}' || c == ']') {
                // A closing bracket before anything was opened means the value is missing, as in
                // {"a":}.
                if (depth == 0) return false;
                --depth;
                ++i_;
            } else if (c == ',' || c == ':') {
                if (depth == 0) return false;
                ++i_;
                continue;
            } else {
                // A number, true, false or null: the run up to the next delimiter is passed over
                // without checking what it spells.
                std::size_t start = i_;
                while (i_ < s_.size() && std::string_view(" \t\n\r,:]}{[\"").find(s_[i_]) == std::string_view::npos) ++i_;
                if (i_ == start) return false;
            }
        } while (depth > 0);
        return true;
    }

    // A view, not a copy: the text must outlive the scanner and the key taken from it.
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// False does not prove that the body is within the limit, just that the scanner could not show the
// opposite. Exactly kMaxOperaciones elements pass.
bool exceedsOperationLimit(std::string_view body) {
    return Scanner(body).arrayMemberExceeds("operaciones", escpos::kMaxOperaciones);
}

// Turns the body into a request without applying defaults or profiles. A JSON null gives an empty
// request, and members not looked up below are ignored. The errors carry no common prefix;
// decodeAndCompile adds it.
Result<PrintRequest> decodePrintRequest(std::string_view body) {
    auto doc = json::Parse(body);
    if (!doc) return Fail(doc.error().message());
    PrintRequest req;
    if (doc->isNull()) return req;
    if (!doc->isObject()) return Fail(fmt::format("cannot decode {} into a print request", doc->typeName()));
    const auto& obj = std::get<json::Object>(doc->v);

    // Absent and null both leave the list empty, which is no error at this stage.
    if (const json::Value* ops = json::FindField(obj, "operaciones"); ops != nullptr && !ops->isNull()) {
        if (!ops->isArray()) return Fail(fmt::format("field operaciones: expected an array, got {}", ops->typeName()));
        const auto& arr = std::get<json::Array>(ops->v);
        req.Operaciones.reserve(arr.size());
        for (std::size_t i = 0; i < arr.size(); ++i) {
            // The first operation that fails ends the decoding. Its index counts from 0, so a bad
            // second operation is reported as operaciones[1].
            auto op = escpos::DecodeOperacion(arr[i]);
            if (!op) return Fail(fmt::format("operaciones[{}]: {}", i, op.error().message()));
            req.Operaciones.push_back(std::move(*op));
        }
    }
    // The fields are checked in this order, so of several bad ones the first here is the one
    // reported.
    if (auto st = decodeString(obj, "nombreImpresora", req.Dest.PrinterName); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "requestId", req.RequestID); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "targetHost", req.Dest.TargetHost); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "source", req.Source); !st) return std::unexpected(st.error());
    if (auto st = decodeString(obj, "codificacion", req.Codificacion); !st) return std::unexpected(st.error());
    if (auto st = decodeBool(obj, "filtrarControles", req.FiltrarControles); !st) return std::unexpected(st.error());
    return req;
}

// Settings come in three layers, each over the one before: the defaults, the named printer's
// profile, the request. With stripTextControls false, a profile that says true and a request that
// says false, strip goes false, true, false; leave the field out of the request and it ends true.
// `out` is written just before the successful return, so on failure the caller's value is
// untouched.
Result<PrintRequest> decodeAndCompile(std::string_view body, const CompileDefaults& defaults, escpos::Compiled& out) {
    // A body of a million empty operations would be parsed whole before the compiler counts
    // them; counting while scanning refuses it at the first one past the limit, with the
    // compiler's own answer.
    if (exceedsOperationLimit(body))
        return Fail(fmt::format("operaciones excede el maximo permitido ({})", escpos::kMaxOperaciones));
    auto req = decodePrintRequest(body);
    if (!req) return Fail("json invalido: " + req.error().message());
    // This view may come to point into the profile or into req, so both must stay in place until
    // Build has run.
    std::string_view encoding = defaults.textEncoding;
    bool codesAsImages = defaults.codesAsImages;
    bool strip = defaults.stripTextControls;
    const config::PrinterProfile* profile =
        defaults.printers != nullptr ? config::FindPrinterProfile(*defaults.printers, req->Dest.PrinterName) : nullptr;
    if (profile != nullptr) {
        // The job keeps the profile's name as its printer name and the destination it stood for
        // now, so a reprint or a restart prints there even if the file changes.
        if (text::TrimSpace(req->Dest.TargetHost).empty()) {
            // Reached when the request names no host; one of spaces alone counts as none. A host
            // in the request keeps its place and the profile's system printer is not taken, but
            // the profile's code page, paper width and flags below still apply.
            req->Dest.TargetHost = profile->targetHost;
            req->Dest.SystemPrinter = profile->impresoraSistema;
        }
        if (!profile->codificacion.empty()) encoding = profile->codificacion;
        // An unset optional keeps the value from the layer below, so a profile can force this off
        // as well as on.
        codesAsImages = profile->codigosComoImagen.value_or(codesAsImages);
        strip = profile->filtrarControles.value_or(strip);
        req->PaperWidth = profile->anchoPapel;
    }
    if (!req->Codificacion.empty()) encoding = req->Codificacion;
    strip = req->FiltrarControles.value_or(strip);
    // An unknown configured name falls back to UTF-8, as unreadable settings fall back to their default.
    auto enc = escpos::ParseTextEncoding(encoding);
    // A non-empty Codificacion has replaced `encoding` by now, so this test tells a bad name in
    // the request, which the client must hear about, from a bad one in the defaults or the
    // profile, which falls back below.
    if (!enc && !req->Codificacion.empty())
        return Fail(fmt::format("codificacion no soportada: {}", text::Quote(req->Codificacion)));
    auto compiled = escpos::Build(req->Operaciones, {.CodesAsImages = codesAsImages,
                                                     .Encoding = enc.value_or(escpos::TextEncoding::Utf8),
                                                     .StripControls = strip});
    // Build's errors go out unchanged, without the "json invalido" prefix: the JSON was readable
    // and its content was refused.
    if (!compiled) return std::unexpected(compiled.error());
    out = std::move(*compiled);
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

// "[" and the named printers, each with its destination, paper width and code page; the
// installed printers follow them in the same list.
std::string profilesListStart(const std::vector<config::PrinterProfile>& printers) {
    // The list is returned without its "]", for the caller to append and close. With no named
    // printers it is just "[", and callers test size() > 1 to know whether a comma must come
    // first.
    std::string list = "[";
    for (const auto& p : printers) {
        JSONObject record;
        record.Str("name", p.nombre).Int("anchoPapel", p.anchoPapel);
        // The host comes first when a profile has one; the system printer's name is given just for
        // profiles without a host, the same choice watchPrinters makes.
        if (!p.targetHost.empty()) record.Str("targetHost", p.targetHost);
        else record.Str("impresoraSistema", p.impresoraSistema);
        if (!p.codificacion.empty()) record.Str("codificacion", p.codificacion);
        if (list.size() > 1) list.push_back(',');
        list += record.Encode();
    }
    return list;
}


}  // namespace

// The lambda keeps references to w and r, so both must live until `done` is called. A failure is
// answered with 400 and finished here; on success `next` receives `done` and has to call it once
// the answer is written, perhaps much later.
void Server::withCompiledBody(ResponseWriter& w, Request& r, CompiledFunc next, bool render) {
    (render ? withBodyForRender : withBody)(w, [this, &w, &r, next = std::move(next)](Done done) {
        auto body = readBodyUTF8(r);
        if (!body) {
            writeJSONError(w, 400, body.error().message());
            return done();
        }
        escpos::Compiled compiled;
        auto req = decodeAndCompile(*body,
                                    {.textEncoding = opts_.textEncoding,
                                     .codesAsImages = opts_.codesAsImages,
                                     .stripTextControls = opts_.stripTextControls,
                                     .printers = &opts_.printers},
                                    compiled);
        if (!req) {
            writeJSONError(w, 400, req.error().message());
            return done();
        }
        // req and compiled are locals of this lambda. `next` may move from them, but anything
        // needed after it returns, such as in a wait's callback, must be taken out first.
        next(*req, compiled, std::move(done));
    });
}

void Server::handlePrint(ResponseWriter& w, Request& r) {
    if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
    withCompiledBody(w, r, [this, &w, &r](PrintRequest& req, escpos::Compiled& compiled, Done done) {
        // The job is stored before any waiting starts, so the wait decides when the client gets
        // its answer and not whether the job exists.
        auto enq = store_->Enqueue(req.RequestID, req.Dest, req.Source, compiled.bytes, std::move(compiled.warnings));
        if (!enq) {
            writeJSONError(w, 400, enq.error().message());
            return done();
        }
        bool created = enq->created;
        // Either the query or the header can ask for the wait, and just the exact value 1 counts.
        bool wait = r.QueryValue("wait") == "1" || text::EqualFoldASCII(r.Header("X-Wait"), "1");
        if (!wait) {
            writeJSON(w, 202, JSONObject().Bool("created", created).Raw("job", jobJSON(enq->job)));
            return done();
        }
        // Copied out first because the lambda below moves enq->job away, and the order in which a
        // call's arguments are evaluated is not fixed.
        std::string id = enq->job.ID;
        waitResult(w, id, [this, &w, created, job = std::move(enq->job), done](std::optional<jobs::Job> got) mutable {
            // An empty `got` means the wait brought no job. The store is then asked for the
            // present state, and if it has none either, the job as it was queued is sent.
            if (got) {
                job = std::move(*got);
            } else if (auto now = store_->Get(job.ID)) {
                job = std::move(*now);
            }
            // A job made by this request answers 200 when done, 502 when it failed or was canceled
            // and 202 when still unfinished. When `created` is false the status stays 202 whatever
            // the job's state, so the client must read it from the body.
            int status = 202;
            if (created) {
                if (job.Status == jobs::JobStatus::Done) status = 200;
                else if (job.Status == jobs::JobStatus::Error || job.Status == jobs::JobStatus::Canceled) status = 502;
            }
            writeJSON(w, status, JSONObject().Bool("created", created).Raw("job", jobJSON(job)));
            done();
        });
    });
}

void Server::handleJobs(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    offload(w, [this, &w](Done done) {
        // Built in place, the answer's only copy: the jobs' payloads make it large.
        auto recent = store_->Recent(50);
        // An estimate to avoid regrowing the string: 16 covers the 12 characters around the list,
        // and each job gets its payload's base64 size plus 512 for its other fields. A longer
        // record just makes the string grow.
        std::size_t size = 16;
        for (const auto& job : recent) size += job.Raw.Base64Size() + 512;
        std::string body;
        body.reserve(size);
        body.append("{\"jobs\":[");
        bool first = true;
        for (const auto& job : recent) {
            if (!first) body.push_back(',');
            first = false;
            jobs::AppendJobJSON(body, job);
        }
        body.append("]}\n");
        // The header must be set before WriteHeader, which closes the headers. The body is then
        // moved in, and as nothing was written before, the response takes over the buffer.
        w.SetHeader("Content-Type", "application/json; charset=utf-8");
        w.WriteHeader(200);
        w.WriteString(std::move(body));
        done();
    });
}

void Server::handleJobByID(ResponseWriter& w, Request& r) {
    // With `false` a "+" in the path stays a plus. A bad escape falls back to the raw path instead
    // of failing. `rest` views either string, so `decoded` must live as long as it does. Decoding
    // comes before the split, so %2F separates like a plain slash.
    auto decoded = Unescape(r.path, false);
    std::string_view rest = decoded ? std::string_view(*decoded) : std::string_view(r.path);
    if (rest.starts_with("/jobs/")) rest.remove_prefix(6);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::size_t slash = rest.find('/');
    // For /jobs/abc/cancel, rest is "abc/cancel", slash is 3, the id "abc" and the action
    // "cancel". Without a slash, substr up to npos takes the whole rest. The id is a string of its
    // own because the offloaded work may run after `decoded` is gone.
    std::string id(rest.substr(0, slash));
    bool hasAction = slash != std::string_view::npos;
    // Everything after the first slash, so "cancel/x" matches no action and gets the 404.
    std::string_view action = hasAction ? rest.substr(slash + 1) : std::string_view{};

    if (id.empty()) return writeJSONError(w, 404, "trabajo no especificado");
    if (hasAction) {
        // Preview and reprint are handed over before the method is looked at; cancel is checked
        // here.
        if (action == "preview") return handleJobPreview(w, r, id);
        if (action == "reprint") return handleReprint(w, r, id);
        if (action != "cancel") return writeJSONError(w, 404, "ruta no encontrada");
        if (r.method != "POST") return writeJSONError(w, 405, "method not allowed");
        return offload(w, [this, &w, id](Done done) {
            auto canceled = store_->Cancel(id);
            if (!canceled) writeJSONError(w, 409, canceled.error().message());
            else writeJob(w, 200, *canceled);
            done();
        });
    }
    if (r.method != "GET") return writeJSONError(w, 404, "ruta no encontrada");
    bool wait = r.QueryValue("wait") == "1";
    offload(w, [this, &w, id, wait](Done done) {
        auto job = store_->Get(id);
        if (!job) {
            writeJSONError(w, 404, "trabajo no encontrado");
            return done();
        }
        // A finished job is answered at once even if a wait was asked for.
        if (!wait || jobs::isTerminal(job->Status)) {
            writeJob(w, 200, *job);
            return done();
        }
        // The callback owns the job read above as its fallback: if the wait brings nothing, that
        // earlier state is sent, still with 200. A client that waits has to look at the job's
        // status, not the HTTP one.
        waitResult(w, id, [&w, job = std::move(*job), done](std::optional<jobs::Job> got) mutable {
            if (got) job = std::move(*got);
            writeJob(w, 200, job);
            done();
        });
    });
}

void Server::handlePrinters(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    // Stub mode answers from the settings alone, without asking the system for printers, and marks
    // the answer with stubMode.
    if (opts_.stubMode) {
        std::string list = profilesListStart(opts_.printers);
        if (list.size() > 1) list.push_back(',');
        printout::AppendPrinterJSON(list, printout::Printer{"QVX_STUB_PRINTER", "stub", "FILE:"});
        list.push_back(']');
        return writeJSON(w, 200, JSONObject().Raw("printers", std::move(list)).Bool("stubMode", true));
    }
    listPrinters(w, [this, &w](const PrinterListing::Listing& printers, Done done) {
        // A failed listing answers 500 for the whole request, so the named printers are not sent
        // either.
        if (!printers) {
            writeJSONError(w, 500, printers.error().message());
            return done();
        }
        // The named printers are not matched against the installed ones: a profile and the system
        // printer it stands for can both be in the list.
        std::string list = profilesListStart(opts_.printers);
        for (std::size_t i = 0; i < printers->size(); ++i) {
            if (list.size() > 1) list.push_back(',');
            printout::AppendPrinterJSON(list, (*printers)[i]);
        }
        list.push_back(']');
        writeJSON(w, 200, JSONObject().Raw("printers", std::move(list)));
        done();
    });
}

}  // namespace qvx::httpapi
