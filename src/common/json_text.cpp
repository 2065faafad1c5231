/*
 * Appends text to a buffer as a quoted JSON string. It walks the input by character while bytes
 * that need no change gather in a run; at each character to be escaped the run is copied, the
 * escape written and a new run started behind it.
 */
#include "common/json_text.h"

#include "common/text.h"

namespace qvx::json_text {

void AppendString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    size_t i = 0;
    size_t start = 0;  // start of the run of bytes copied unchanged
    auto flush = [&](size_t end) {
        if (end > start) out.append(s.data() + start, end - start);
    };
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
                ++i;
                continue;
            }
            flush(i);
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    out += "\\u00";
                    out.push_back(kHex[b >> 4]);
                    out.push_back(kHex[b & 0xF]);
            }
            start = ++i;
            continue;
        }
        text::Rune r = text::DecodeRune(s.substr(i));
        // Size 1 marks a byte that could not be decoded. A real U+FFFD in the input takes three
        // bytes and is copied unchanged.
        if (r.value == 0xFFFD && r.size == 1) {
            flush(i);
            out += "\\ufffd";
            start = ++i;
            continue;
        }
        if (r.value == 0x2028 || r.value == 0x2029) {
            flush(i);
            out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
            i += static_cast<size_t>(r.size);
            start = i;
            continue;
        }
        i += static_cast<size_t>(r.size);
    }
    // Copies the run still open at the end; without it, text after the last escape would be lost.
    flush(i);
    out.push_back('"');
}

}  // namespace qvx::json_text
