/*
 * Turns the JSON text of a printers file into a vector of checked profiles, or into one error that
 * says where the trouble is. LoadPrintersFile reads the file and hands its text to
 * ParsePrintersFile, which walks the array in order, has readProfile validate one object at a
 * time, then looks for a repeated name and runs the caller's check. The first failure ends the
 * parse, so a caller gets the full list or none of it. Error texts gain context on the way out:
 * position and name first, then the path.
 */
#include "config/printers_file.h"

#include <fmt/format.h>

#include <cmath>

#include "common/json_value.h"
#include "common/text.h"
#include "platform/fs.h"

namespace qvx::config {
namespace {

// Reads one optional member into `out`; null or missing leaves it as it is.
Status readString(const json::Object& obj, std::string_view key, std::string& out) {
    const json::Value* v = json::FindField(obj, key);
    if (v == nullptr || v->isNull()) return {};
    if (!v->isString()) return Fail(fmt::format("{}: expected a string, got {}", key, v->typeName()));
    out = std::get<std::string>(v->v);
    return {};
}

// The optional keeps "not given" apart from an explicit false, which matters where an unset value
// defers to the agent's settings.
Status readBool(const json::Object& obj, std::string_view key, std::optional<bool>& out) {
    const json::Value* v = json::FindField(obj, key);
    if (v == nullptr || v->isNull()) return {};
    if (!v->isBool()) return Fail(fmt::format("{}: expected true or false, got {}", key, v->typeName()));
    out = std::get<bool>(v->v);
    return {};
}

// An object with several mistakes reports the first one met in the order below. Messages carry no
// position; ParsePrintersFile puts it in front.
Result<PrinterProfile> readProfile(const json::Object& obj) {
    PrinterProfile p;
    if (auto st = readString(obj, "nombre", p.nombre); !st) return std::unexpected(st.error());
    // Only the test trims: a name of blanks is refused, but " Caja" is stored with its blank and
    // must be asked for that way.
    if (text::TrimSpace(p.nombre).empty()) return Fail("nombre is required");
    if (auto st = readString(obj, "targetHost", p.targetHost); !st) return std::unexpected(st.error());
    if (auto st = readString(obj, "impresoraSistema", p.impresoraSistema); !st) return std::unexpected(st.error());
    // A host with blanks around it is the same host; a spooler name is taken as written.
    p.targetHost = std::string(text::TrimSpace(p.targetHost));
    bool host = !p.targetHost.empty();
    bool system = !text::TrimSpace(p.impresoraSistema).empty();
    // Equal flags mean both destinations or neither. A spooler name of blanks counts as not given,
    // and clearing it below keeps just one of the two fields non-empty.
    if (host == system) return Fail("exactly one of targetHost and impresoraSistema is required");
    if (!system) p.impresoraSistema.clear();

    if (const json::Value* v = json::FindField(obj, "anchoPapel"); v != nullptr && !v->isNull()) {
        if (!v->isNumber()) return Fail(fmt::format("anchoPapel: expected a number, got {}", v->typeName()));
        double d = std::get<double>(v->v);
        // Compared as a double before the cast, so 576.5 is refused rather than cut down to 576.
        if (d != 576 && d != 384) return Fail(fmt::format("anchoPapel must be 576 or 384, got {}", d));
        p.anchoPapel = static_cast<int>(d);
    }
    if (auto st = readString(obj, "codificacion", p.codificacion); !st) return std::unexpected(st.error());
    p.codificacion = std::string(text::TrimSpace(p.codificacion));
    if (auto st = readBool(obj, "codigosComoImagen", p.codigosComoImagen); !st) return std::unexpected(st.error());
    if (auto st = readBool(obj, "filtrarControles", p.filtrarControles); !st) return std::unexpected(st.error());
    std::optional<bool> status;
    if (auto st = readBool(obj, "comprobarEstado", status); !st) return std::unexpected(st.error());
    p.comprobarEstado = status.value_or(false);
    std::string level;
    if (auto st = readString(obj, "cajonAbiertoEn", level); !st) return std::unexpected(st.error());
    // Matched letter for letter, so "Bajo" is refused; an empty text passes and leaves the
    // default, Alto.
    if (level == "bajo") {
        p.cajonAbiertoEn = DrawerOpenLevel::Bajo;
    } else if (!level.empty() && level != "alto") {
        return Fail(fmt::format("cajonAbiertoEn must be \"alto\" or \"bajo\", got {}", text::Quote(level)));
    }
    return p;
}

}  // namespace

Result<std::vector<PrinterProfile>> ParsePrintersFile(std::string_view text, const ProfileCheck& check) {
    auto doc = json::Parse(text);
    if (!doc) return FailWrap("invalid JSON", doc.error());
    if (!doc->isArray()) return Fail(fmt::format("expected an array of printers, got {}", doc->typeName()));
    const auto& arr = std::get<json::Array>(doc->v);
    std::vector<PrinterProfile> out;
    out.reserve(arr.size());
    for (std::size_t i = 0; i < arr.size(); ++i) {
        const json::Value& el = arr[i];
        if (!el.isObject()) return Fail(fmt::format("printers[{}]: expected an object, got {}", i, el.typeName()));
        auto p = readProfile(std::get<json::Object>(el.v));
        // Once the name is known it says which printer better than a position does.
        const json::Value* name = json::FindField(std::get<json::Object>(el.v), "nombre");
        // Built from the raw element before the result is looked at, because a profile that failed
        // has no name to offer.
        std::string where = name != nullptr && name->isString()
                                ? fmt::format("printers[{}] {}", i, text::Quote(std::get<std::string>(name->v)))
                                : fmt::format("printers[{}]", i);
        if (!p) return FailWrap(where, p.error());
        // Here out holds the earlier elements alone; with push_back moved above this line, a
        // profile would collide with itself.
        if (FindPrinterProfile(out, p->nombre) != nullptr) return Fail(where + ": nombre used twice");
        if (check) {
            if (auto st = check(*p); !st) return FailWrap(where, st.error());
        }
        out.push_back(std::move(*p));
    }
    return out;
}

Result<std::vector<PrinterProfile>> LoadPrintersFile(const std::string& path, const ProfileCheck& check) {
    auto file = platform::Env::Default()->ReadWholeFile(path);
    if (!file) return std::unexpected(file.error());
    // A missing file arrives as a success holding nothing, apart from the read errors returned
    // above.
    if (!*file) return Fail(fmt::format("{}: file does not exist", path));
    auto profiles = ParsePrintersFile((*file)->view, check);
    if (!profiles) return FailWrap(path, profiles.error());
    return profiles;
}

// The result points into the caller's vector, so it is good only until that vector is destroyed or
// reallocates.
const PrinterProfile* FindPrinterProfile(const std::vector<PrinterProfile>& profiles, std::string_view nombre) {
    for (const auto& p : profiles)
        if (p.nombre == nombre) return &p;
    return nullptr;
}

}  // namespace qvx::config
