#include "printout/detail/printers.h"

#include <optional>

#include "common/json_text.h"
#include "common/json_value.h"
#include "common/text.h"

namespace qvx::printout {
namespace detail {
namespace {

// One printer object; null stands for a printer with empty fields. Keys match without
// regard to case and a later duplicate wins, as when decoding into a record field by field.
// The three key names hold no letter whose case folding goes beyond ASCII.
std::optional<Printer> toPrinter(const json::Value& v) {
    Printer p;
    if (v.isNull()) return p;
    const auto* obj = std::get_if<json::Object>(&v.v);
    if (!obj) return std::nullopt;
    for (const auto& [key, value] : *obj) {
        std::string* field = text::EqualFoldASCII(key, "Name")         ? &p.Name
                             : text::EqualFoldASCII(key, "DriverName") ? &p.DriverName
                             : text::EqualFoldASCII(key, "PortName")   ? &p.PortName
                                                                 : nullptr;
        if (!field) continue;
        if (value.isNull()) continue;  // null leaves the field as it was
        const auto* s = std::get_if<std::string>(&value.v);
        if (!s) return std::nullopt;
        *field = *s;
    }
    return p;
}

// Bytes that no decoding made UTF-8 are read as U+FFFD rather than losing the whole listing;
// outside strings they stay a syntax error either way.
std::string replaceInvalidUTF8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        auto [r, size] = text::DecodeRune(s);
        if (r == 0xFFFD && size == 1 && !s.starts_with("\xEF\xBF\xBD")) {
            text::AppendUTF8(out, 0xFFFD);
        } else {
            out.append(s.substr(0, static_cast<std::size_t>(size)));
        }
        s.remove_prefix(static_cast<std::size_t>(size));
    }
    return out;
}

}  // namespace

Result<std::vector<Printer>> ParsePowerShellPrinters(std::string_view output, const CodePageDecoder& fromCodePage) {
    std::vector<Printer> printers;
    if (output.empty()) return printers;
    auto unexpected = [] { return Fail("unexpected powershell response for printers"); };

    if (output.starts_with("\xEF\xBB\xBF")) {
        output.remove_prefix(3);
        if (output.empty()) return printers;
    }
    std::string text;
    if (text::IsValidUTF8(output)) {
        text = output;
    } else if (auto decoded = fromCodePage ? fromCodePage(output) : std::nullopt; decoded && text::IsValidUTF8(*decoded)) {
        text = std::move(*decoded);
    } else {
        text = replaceInvalidUTF8(output);
    }
    auto doc = json::Parse(text);
    if (!doc) return unexpected();
    if (doc->isNull()) return printers;
    if (const auto* arr = std::get_if<json::Array>(&doc->v)) {
        printers.reserve(arr->size());
        for (const auto& elem : *arr) {
            auto p = toPrinter(elem);
            if (!p) return unexpected();
            printers.push_back(std::move(*p));
        }
        return printers;
    }
    auto p = toPrinter(*doc);
    if (!p) return unexpected();
    if (!p->Name.empty()) printers.push_back(std::move(*p));
    return printers;
}

}  // namespace detail

void AppendPrinterJSON(std::string& out, const Printer& p) {
    out.append("{\"name\":");
    json_text::AppendString(out, p.Name);
    out.append(",\"driverName\":");
    json_text::AppendString(out, p.DriverName);
    out.append(",\"portName\":");
    json_text::AppendString(out, p.PortName);
    if (!p.DriverProblem.empty()) {
        out.append(",\"driverProblem\":");
        json_text::AppendString(out, p.DriverProblem);
    }
    out.push_back('}');
}

}  // namespace qvx::printout
