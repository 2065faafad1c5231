#pragma once
// JSON string encoding shared by the snapshot file and the HTTP responses. Both write the
// same form: standard escapes, the HTML-sensitive characters <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, and every byte that is not valid UTF-8 as \ufffd.

#include <string>
#include <string_view>

namespace qvx::json_text {

// Appends `s` as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

inline std::string Quoted(std::string_view s) {
    std::string out;
    AppendString(out, s);
    return out;
}

}  // namespace qvx::json_text
