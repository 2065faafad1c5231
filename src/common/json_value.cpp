/*
 * Parses JSON text into a tree of values, words the errors, and looks up object fields by name.
 * Boost.JSON does the scanning and reports each element to a handler, which keeps a stack of open
 * containers and attaches every finished value to the innermost one. Numbers are converted from
 * their collected text rather than taken from the library. Parse then turns the handler's own
 * refusal or the library's error code into a message and rejects anything but white space after
 * the first value.
 */
#include "common/json_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "common/text.h"

namespace qvx::json {
namespace {

namespace bj = boost::json;

// Describes the byte at `offset` for a message: the character quoted when it is printable
// ASCII, its code otherwise.
std::string describeByte(std::string_view text, size_t offset) {
    // The offset must lie inside the text, as it is not checked here.
    auto c = static_cast<unsigned char>(text[offset]);
    if (c >= 0x20 && c < 0x7F) {
        if (c == '\'') return R"('\'')";
        return fmt::format("'{}'", static_cast<char>(c));
    }
    return fmt::format("byte 0x{:02X}", c);
}

// Whether a well-formed JSON number whose conversion reported "out of range" is too large
// (rather than too small, which rounds to a signed zero). The decimal exponent of the first
// significant digit decides: anything out of range with that exponent above zero overflowed.
bool numberTooLarge(std::string_view num) {
    // For "0.001e400" the first significant digit is three places after the point, so lead is -3
    // and the sum 397: too large. "123e-400" has lead 2 and the sum -398: too small.
    size_t i = 0;
    if (i < num.size() && num[i] == '-') ++i;
    long long lead = 0;  // exponent contribution of the digits before the first significant one
    bool seenSignificant = false;
    bool afterPoint = false;
    for (; i < num.size() && num[i] != 'e' && num[i] != 'E'; ++i) {
        char c = num[i];
        if (c == '.') {
            afterPoint = true;
            continue;
        }
        if (!seenSignificant) {
            if (c == '0') {
                if (afterPoint) --lead;
                continue;
            }
            seenSignificant = true;
            if (afterPoint) --lead;
            continue;
        }
        if (!afterPoint) ++lead;
    }
    // A number made of zeros alone is zero whatever its exponent.
    if (!seenSignificant) return false;
    long long exp = 0;
    if (i < num.size()) {
        ++i;
        bool neg = false;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) neg = num[i++] == '-';
        for (; i < num.size(); ++i) {
            // Stops growing once past a billion, so a very long exponent cannot overflow; by then
            // its sign has settled the answer.
            if (exp < 1'000'000'000) exp = exp * 10 + (num[i] - '0');
        }
        if (neg) exp = -exp;
    }
    return lead + exp > 0;
}

// The handler that the parser drives. Opening a container pushes a frame, and closing it pops the
// frame and passes the finished container to put. Strings and numbers may arrive in pieces, which
// gather in str_ and num_ until the closing call brings the last one. Returning false with an
// error code set stops the parse.
class Builder {
public:
    // No size limits beyond the caller's body limit.
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);

    // Set when a value is finished with no container open, so it holds a result only after a
    // successful parse.
    Value root;
    // Set when the handler itself refused the input (a number out of range).
    std::string failure;

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        frames_.push_back(Frame{false, {}, {}, {}});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code&) {
        Value v{std::move(frames_.back().arr)};
        // The frame has to go before put runs, or the container would be added to itself instead
        // of its parent.
        frames_.pop_back();
        put(std::move(v));
        return true;
    }
    bool on_object_begin(bj::error_code&) {
        frames_.push_back(Frame{true, {}, {}, {}});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code&) {
        Value v{std::move(frames_.back().obj)};
        frames_.pop_back();
        put(std::move(v));
        return true;
    }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        str_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
        str_.append(s.data(), s.size());
        // Keys and string values share str_, so it must be left empty for the next one.
        put(Value{std::exchange(str_, {})});
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        str_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        str_.append(s.data(), s.size());
        // The key waits in the frame, not in str_, because its value may itself contain strings
        // and objects.
        frames_.back().key = std::exchange(str_, {});
        return true;
    }

    // The library's own conversion is not guaranteed to round correctly, so the number's
    // text is collected and converted here.
    bool on_number_part(bj::string_view s, bj::error_code&) {
        num_.append(s.data(), s.size());
        return true;
    }
    // The value the library computed is ignored in all three calls; only the text counts, so
    // integers become doubles too.
    bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
    bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return number(s, ec); }
    bool on_double(double, bj::string_view s, bj::error_code& ec) { return number(s, ec); }

    bool on_bool(bool b, bj::error_code&) {
        put(Value{b});
        return true;
    }
    bool on_null(bj::error_code&) {
        put(Value{Null{}});
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

private:
    // One open container. isObject tells which of arr and obj is being filled; key holds the name
    // of the member whose value comes next.
    struct Frame {
        bool isObject;
        Array arr;
        Object obj;
        std::string key;
    };

    bool number(bj::string_view s, bj::error_code& ec) {
        num_.append(s.data(), s.size());
        double d = 0;
        const char* first = num_.data();
        const char* last = num_.data() + num_.size();
        auto [ptr, err] = std::from_chars(first, last, d);
        if (err == std::errc::result_out_of_range) {
            // from_chars reports the same error for both ends of the range. "1e400" is refused,
            // while "-1e-400" is accepted as -0.0.
            if (numberTooLarge(num_)) {
                failure = fmt::format("number {} out of range", num_);
                // The code only stops the parser; Parse reports the text in `failure` in its
                // place.
                ec = bj::error::exception;
                return false;
            }
            d = num_.front() == '-' ? -0.0 : 0.0;
        } else if (err != std::errc{} || ptr != last || !std::isfinite(d)) {
            failure = fmt::format("number {} out of range", num_);
            ec = bj::error::exception;
            return false;
        }
        // Must be empty before the next number, whose pieces are appended.
        num_.clear();
        put(Value{d});
        return true;
    }

    // A repeated key is appended as another member, not merged, and FindField decides between
    // them.
    void put(Value v) {
        if (frames_.empty()) {
            root = std::move(v);
            return;
        }
        Frame& f = frames_.back();
        if (f.isObject)
            f.obj.push_back(Member{std::move(f.key), std::move(v)});
        else
            f.arr.push_back(std::move(v));
    }

    std::vector<Frame> frames_;
    std::string str_;
    std::string num_;
};

// The tests run from the specific to the general, and their order matters: the first also ensures
// that text[offset] exists for those that follow.
std::string describe(std::string_view text, size_t offset, const bj::error_code& ec, int maxDepth) {
    if (ec == bj::error::incomplete || offset >= text.size()) return "unexpected end of JSON input";
    if (ec == bj::error::too_deep) return fmt::format("exceeded max depth of {}", maxDepth);
    if (ec == bj::error::extra_data)
        return fmt::format("invalid character {} after top-level value", describeByte(text, offset));
    if (ec == bj::error::exponent_overflow) {
        // The library stops at the offending exponent digit; report the whole number.
        size_t begin = offset, end = offset;
        auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
        while (begin > 0 && numeric(text[begin - 1])) --begin;
        while (end < text.size() && numeric(text[end])) ++end;
        return fmt::format("number {} out of range", text.substr(begin, end - begin));
    }
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
        ec == bj::error::expected_utf16_escape)
        return fmt::format("invalid surrogate pair in string escape at input byte {}", offset);
    if (offset >= 6 && text[offset - 6] == '\\' && text[offset - 5] == 'u' && (text[offset - 4] | 0x20) == 'd' &&
        std::string_view("89abAB").find(text[offset - 3]) != std::string_view::npos)
        return fmt::format("invalid surrogate pair in string escape at input byte {}", offset);
    if (ec == bj::error::expected_hex_digit)
        return fmt::format("invalid character {} in \\u escape at input byte {}", describeByte(text, offset), offset);
    if (static_cast<unsigned char>(text[offset]) >= 0x80)
        return fmt::format("invalid UTF-8 at input byte {}", offset);
    return fmt::format("invalid character {} at input byte {}", describeByte(text, offset), offset);
}

}  // namespace

std::string_view Value::typeName() const {
    // The numbers are positions in the variant, so reordering its alternatives means reordering
    // these cases.
    switch (v.index()) {
        case 0: return "null";
        case 1: return "bool";
        case 2: return "number";
        case 3: return "string";
        case 4: return "array";
        default: return "object";
    }
}

Result<Value> Parse(std::string_view text, ParseOptions opts) {
    bj::parse_options po;
    // A limit of zero or less is raised to one.
    po.max_depth = opts.maxDepth > 0 ? static_cast<std::size_t>(opts.maxDepth) : 1;
    bj::basic_parser<Builder> parser(po);
    bj::error_code ec;
    size_t used = 0;
    try {
        // The false says that no more input will follow, so text that breaks off is reported as an
        // error. On failure `used` is the offset where parsing stopped.
        used = parser.write_some(false, text.data(), text.size(), ec);
    } catch (const std::bad_alloc&) {
        return Fail("JSON input too large");
    }
    if (ec) {
        // Comes first, because the error code set along with it is a mere placeholder.
        if (!parser.handler().failure.empty()) return Fail(std::move(parser.handler().failure));
        return Fail(describe(text, used, ec, opts.maxDepth));
    }
    // The parser stops after the first complete value; only white space may follow it.
    while (used < text.size() && (text[used] == ' ' || text[used] == '\t' || text[used] == '\n' || text[used] == '\r'))
        ++used;
    if (used < text.size())
        return Fail(fmt::format("invalid character {} after top-level value", describeByte(text, used)));
    return std::move(parser.handler().root);
}

namespace {

// Folds a code point for a comparison that ignores case. Only the letters that can meet in
// field names are folded: ASCII, plus the two non-ASCII code points whose simple case folding
// lands on an ASCII letter (KELVIN SIGN and LATIN SMALL LETTER LONG S).
char32_t foldRune(char32_t r) {
    if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    if (r == 0x212A) return 'k';
    if (r == 0x17F) return 's';
    return r;
}

bool equalFold(std::string_view a, std::string_view b) {
    while (!a.empty() && !b.empty()) {
        text::Rune ra = text::DecodeRune(a);
        text::Rune rb = text::DecodeRune(b);
        bool badA = ra.value == 0xFFFD && ra.size == 1;
        bool badB = rb.value == 0xFFFD && rb.size == 1;
        // Undecodable bytes all decode to U+FFFD, so comparing the decoded values would make
        // different ones equal. They match only when the raw bytes are the same.
        if (badA || badB) {
            if (!(badA && badB && a[0] == b[0])) return false;
        } else if (foldRune(ra.value) != foldRune(rb.value)) {
            return false;
        }
        // Each side advances by its own size: the Kelvin sign takes three bytes and the "k" it
        // matches takes one.
        a.remove_prefix(static_cast<size_t>(ra.size));
        b.remove_prefix(static_cast<size_t>(rb.size));
    }
    return a.empty() && b.empty();
}

}  // namespace

// An exact match wins over one that differs in case, and among equals the last wins. With the keys
// "Name", "name" and "NAME", "name" finds the second and "nAme" the third. Returns null when
// nothing matches; otherwise the pointer leads into `obj` and must not outlive it.
const Value* FindField(const Object& obj, std::string_view name) {
    const Value* exact = nullptr;
    const Value* folded = nullptr;
    for (const auto& [key, value] : obj) {
        if (key == name)
            exact = &value;
        else if (equalFold(key, name))
            folded = &value;
    }
    return exact != nullptr ? exact : folded;
}

}  // namespace qvx::json
