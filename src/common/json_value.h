#pragma once
// A JSON reader for request bodies. Unlike a general-purpose DOM it keeps what the request
// rules need: numbers as the correctly rounded double of their text (with -0 kept), object
// members in document order with duplicates kept, so that callers can apply "keys matched
// without regard to case, exact match preferred, later duplicate wins". Nesting depth is
// bounded so that hostile input cannot exhaust the stack.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace qvx::json {

struct Value;
// A plain struct rather than std::pair: pair's constructor constraints would ask whether Value
// is constructible while Value itself is still being defined, which some compilers reject.
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

struct Null {};

struct Value {
    std::variant<Null, bool, double, std::string, Array, Object> v;

    bool isNull() const { return std::holds_alternative<Null>(v); }
    bool isBool() const { return std::holds_alternative<bool>(v); }
    bool isNumber() const { return std::holds_alternative<double>(v); }
    bool isString() const { return std::holds_alternative<std::string>(v); }
    bool isArray() const { return std::holds_alternative<Array>(v); }
    bool isObject() const { return std::holds_alternative<Object>(v); }
    // Name of the JSON type for messages: "null", "bool", "number", "string", "array", "object".
    std::string_view typeName() const;
};

struct Member {
    std::string first;  // the key
    Value second;
};

struct ParseOptions {
    int maxDepth = 64;
};

// Parses exactly one JSON value with only white space around it. Strings must be valid
// UTF-8 after unescaping rules of RFC 8259 (invalid input bytes are an error). A number whose
// value does not fit a double is an error; one too small for a double rounds to a signed
// zero. Error messages are readable English descriptions of the fault ("unexpected end of
// JSON input", "invalid character 'x' at input byte 3", "invalid character 'x' after
// top-level value", "number 1e999 out of range", "exceeded max depth of 64").
Result<Value> Parse(std::string_view text, ParseOptions opts = {});

// Finds an object member for a field name: an exact match first, otherwise a match without
// regard to case; among several matches of the same kind the last one in document order wins.
// nullptr when none. Field names are ASCII: the case-blind match folds ASCII letters and the
// two non-ASCII code points that fold onto them (U+212A KELVIN SIGN, U+017F LONG S).
const Value* FindField(const Object& obj, std::string_view name);

}  // namespace qvx::json
