#pragma once
// How operations read their JSON arguments: every argument is used through its text form.

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_value.h"

namespace qvx::escpos {

// Appends the text form of v: a string as itself; a number as the shortest decimal that reads
// back as the same double (plain notation for decimal exponents -4..5, else d.ddde+XX);
// "true"/"false"; "<nil>"; arrays as "[a b]"; objects as "map[k:v ...]" with keys in byte order
// (the last of duplicate keys counts).
void appendArgText(std::string& out, const json::Value& v);
std::string argText(const json::Value& v);

// The integer of an argument whose text form is an optional sign followed by ASCII digits
// only, within the signed 64-bit range: true and `out` set, or false.
bool readInt(const json::Value& v, std::int64_t& out);

inline std::optional<std::int64_t> readInt(const json::Value& v) {
    std::int64_t out = 0;
    if (readInt(v, out)) return out;
    return std::nullopt;
}

// Whether the argument's text form, trimmed and lower-cased, is "1" or "true".
bool readFlag(const json::Value& v);

}  // namespace qvx::escpos
