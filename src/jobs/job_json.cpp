#include "jobs/detail/job_json.h"

#include <array>
#include <exception>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace qvx::jobs::detail {
namespace {

namespace bj = boost::json;

enum class Field {
    ID,
    RequestID,
    PrinterName,
    TargetHost,
    SystemPrinter,
    Source,
    RawBase64,
    Status,
    Attempts,
    MaxAttempts,
    Error,
    Warnings,
    CreatedAt,
    UpdatedAt,
    NextAttemptAt,
    Unknown,
};

constexpr std::array<std::pair<std::string_view, Field>, 15> kFields{{
    {"id", Field::ID},
    {"requestid", Field::RequestID},
    {"printername", Field::PrinterName},
    {"targethost", Field::TargetHost},
    {"impresorasistema", Field::SystemPrinter},
    {"source", Field::Source},
    {"rawbase64", Field::RawBase64},
    {"status", Field::Status},
    {"attempts", Field::Attempts},
    {"maxattempts", Field::MaxAttempts},
    {"error", Field::Error},
    {"warnings", Field::Warnings},
    {"createdat", Field::CreatedAt},
    {"updatedat", Field::UpdatedAt},
    {"nextattemptat", Field::NextAttemptAt},
}};

// Keys match their field without regard to case, under Unicode simple folding: besides the
// ASCII letters only the Kelvin sign folds onto a letter of our keys ("k"), and the long s
// onto "s".
Field fieldOf(std::string_view key) {
    // Each step below writes one byte for one to three bytes read, so this limit also keeps
    // `folded` from overflowing. Known keys are far shorter, even when spelt with multi-byte
    // letters.
    if (key.size() > 32) return Field::Unknown;
    char folded[32];
    size_t n = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            folded[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            folded[n++] = 'k';
            // Together with the loop's own increment this passes all three bytes of the sign.
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            // The two-byte long s counts as one letter, so "\xC5\xBFource" folds to "source".
            folded[n++] = 's';
            i += 1;
        } else {
            // No other non-ASCII character folds onto a letter of the table, so the key cannot
            // match.
            return Field::Unknown;
        }
    }
    std::string_view f(folded, n);
    for (const auto& [name, field] : kFields)
        if (name == f) return field;
    return Field::Unknown;
}

// Builds the jobs straight from the parser's events: no document tree, and every string is
// copied once, from the file's text into its field.
class SnapshotHandler {
public:
    // basic_parser requires these limits of its handler. The largest size_t leaves strings, such
    // as long payloads, without a cap from the parser.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // In file order; an empty optional stands for a null element.
    std::vector<std::optional<Job>> jobs;
    std::string problem;  // why the text was refused, when the handler refused it

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code& ec) {
        // Inside an unknown key's value only the nesting is counted. For "x": [[1], 2] the counter
        // goes 1, 2, 1, 0, and normal handling resumes after the last bracket.
        if (skip_ > 0) return ++skip_, true;
        switch (depth_) {
            case 0: depth_ = 1; return true;
            case 2:
                if (field_ == Field::Unknown) return skip_ = 1, true;
                if (field_ != Field::Warnings) return refuse(ec, "array");
                // A repeated "warnings" key replaces the earlier list instead of adding to it.
                job().Warnings.clear();
                depth_ = 3;
                return true;
            default: return refuse(ec, "array");
        }
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        if (skip_ > 0) return --skip_, true;
        // Leaving the warnings returns to their job; otherwise the outer array has ended.
        depth_ = depth_ == 3 ? 2 : 0;
        return true;
    }
    bool on_object_begin(boost::system::error_code& ec) {
        if (skip_ > 0) return ++skip_, true;
        if (depth_ == 1) {
            // A job without a status has the empty text, which names none.
            jobs.emplace_back(Job{}).value().Status = JobStatus::Unrecognised;
            depth_ = 2;
            return true;
        }
        // Objects are accepted only as elements of the outer array or under an unknown key; no
        // known field holds one.
        if (depth_ == 2 && field_ == Field::Unknown) return skip_ = 1, true;
        return refuse(ec, "object");
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        if (skip_ > 0) return --skip_, true;
        depth_ = 1;
        return true;
    }

    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        // The parser may deliver a key in pieces, which are gathered until on_key brings the last.
        // Keys within a skipped value are ignored so that they cannot change field_.
        if (skip_ == 0) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        if (skip_ > 0) return true;
        key_.append(s.data(), s.size());
        field_ = fieldOf(key_);
        key_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        // The destination is chosen once per string. Doing it for each piece would clear the text
        // already gathered, or start a new warning every time.
        if (!inString_) {
            if (!beginString(ec)) return false;
            inString_ = true;
        }
        if (text_ != nullptr) text_->append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code& ec) {
        if (skip_ > 0) return true;
        // The final piece takes the same path as the earlier ones, which also covers a string that
        // arrives whole. Conversions come after it because they need the complete text.
        if (!on_string_part(s, n, ec)) return false;
        inString_ = false;
        if (depth_ == 2 && field_ == Field::RawBase64) {
            job().Raw = Payload::FromBase64(std::move(rawText_));
            // A moved-from string has an unspecified value, so it is emptied explicitly.
            rawText_.clear();
        }
        if (depth_ == 2 && field_ == Field::Status) {
            Job& j = job();
            j.Status = ParseStatus(statusText_);
            // "paused" is kept here beside Unrecognised, while "done" sets Done and empties the
            // text. A repeated status key therefore replaces both fields together.
            j.UnrecognisedStatus = j.Status == JobStatus::Unrecognised ? std::move(statusText_) : std::string();
            statusText_.clear();
        }
        if (depth_ == 2 && isTime(field_)) {
            auto t = ParseRFC3339(timeText_);
            // One malformed time stops the whole decode, not just its job.
            if (!t) return refuse(ec, t.error().message());
            timeField() = *t;
        }
        return true;
    }

    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code& ec) {
        // Integers are valid in an unknown key's value or in the two counters. The counters have
        // no range check: -1 is stored as it is.
        if (skip_ > 0 || (depth_ == 2 && field_ == Field::Unknown)) return true;
        if (depth_ == 2 && field_ == Field::Attempts) return job().Attempts = v, true;
        if (depth_ == 2 && field_ == Field::MaxAttempts) return job().MaxAttempts = v, true;
        return refuse(ec, "number");
    }
    // Only integer literals that fit: 2^63, 1.0 and 1e3 are not signed 64-bit integers.
    bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_double(double, boost::json::string_view, boost::system::error_code& ec) { return scalar(ec); }
    bool on_bool(bool, boost::system::error_code& ec) { return scalar(ec); }

    // A null leaves a field as it is, as a missing key does; null warnings are no warnings.
    bool on_null(boost::system::error_code&) {
        if (skip_ > 0) return true;
        // A null among the jobs adds an empty optional, and one among the warnings adds an empty
        // string. A null as the whole document falls to the default and leaves the list empty.
        switch (depth_) {
            case 1: jobs.emplace_back(); break;
            case 2:
                if (field_ == Field::Warnings) job().Warnings.clear();
                break;
            case 3: job().Warnings.emplace_back(); break;
            default: break;
        }
        return true;
    }

    // basic_parser expects these comment handlers even though its options leave comments disabled
    // by default.
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

private:
    // Valid only at depth 2 or 3, where on_object_begin has just put a real job at the back. At
    // depth 1 the list may be empty or end in a null element.
    Job& job() { return *jobs.back(); }

    static bool isTime(Field f) {
        return f == Field::CreatedAt || f == Field::UpdatedAt || f == Field::NextAttemptAt;
    }
    // Call only when isTime(field_) holds, since any other field would fall through to
    // NextAttemptAt.
    Timestamp& timeField() {
        if (field_ == Field::CreatedAt) return job().CreatedAt;
        if (field_ == Field::UpdatedAt) return job().UpdatedAt;
        return job().NextAttemptAt;
    }

    // Returning false with ec set is how a handler halts basic_parser. The code itself is generic;
    // `problem` carries the reason that DecodeSnapshot reports.
    bool refuse(boost::system::error_code& ec, std::string_view what) {
        problem = fmt::format("cannot decode {} here", what);
        ec = boost::json::error::syntax;
        return false;
    }

    // A number or bool where only unknown keys may hold one.
    bool scalar(boost::system::error_code& ec) {
        if (skip_ > 0 || (depth_ == 2 && field_ == Field::Unknown)) return true;
        return refuse(ec, "value");
    }

    // Picks where the string's text goes.
    bool beginString(boost::system::error_code& ec) {
        if (depth_ == 3) {
            text_ = &job().Warnings.emplace_back();
            return true;
        }
        if (depth_ != 2) return refuse(ec, "string");
        Job& j = job();
        switch (field_) {
            case Field::ID: text_ = &j.ID; break;
            case Field::RequestID: text_ = &j.RequestID; break;
            case Field::PrinterName: text_ = &j.Dest.PrinterName; break;
            case Field::TargetHost: text_ = &j.Dest.TargetHost; break;
            case Field::SystemPrinter: text_ = &j.Dest.SystemPrinter; break;
            case Field::Source: text_ = &j.Source; break;
            case Field::RawBase64: text_ = &rawText_; break;
            case Field::Status: text_ = &statusText_; break;
            case Field::Error: text_ = &j.Error; break;
            case Field::CreatedAt:
            case Field::UpdatedAt:
            case Field::NextAttemptAt: text_ = &timeText_; break;
            case Field::Unknown: text_ = nullptr; return true;
            default: return refuse(ec, "string");
        }
        text_->clear();
        return true;
    }

    int depth_ = 0;  // 0 document, 1 the array of jobs, 2 a job, 3 its warnings
    int skip_ = 0;   // nesting inside a value of an unknown key
    // Keeps its value between jobs, which is harmless because a key event comes before any value
    // at depth 2.
    Field field_ = Field::Unknown;
    bool inString_ = false;
    // Not owned: points into the current job or at a scratch string below, or is null to discard
    // the text.
    std::string* text_ = nullptr;
    std::string key_;
    std::string timeText_;
    std::string rawText_;
    std::string statusText_;
};

}  // namespace

Result<std::vector<std::optional<Job>>> DecodeSnapshot(std::string_view text) {
    try {
        bj::parse_options opts;
        // Boost.JSON's default is 32 levels, which a deeply nested value under an unknown key
        // could exceed.
        opts.max_depth = 10000;
        opts.allow_invalid_utf8 = true;  // such bytes are written back as U+FFFD
        bj::basic_parser<SnapshotHandler> parser(opts);
        boost::system::error_code ec;
        // The false says no more text will follow, so a truncated snapshot is an error instead of
        // a pause. Parsing stops after the first complete value, and `used` tells how far it got.
        std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            // The handler's reason comes first, as ec would then hold only the generic syntax
            // error.
            if (!parser.handler().problem.empty()) return Fail(parser.handler().problem);
            return Fail(ec.message());
        }
        // Only JSON whitespace may follow: "[]" and a newline passes, "[] []" fails.
        for (char c : text.substr(used))
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return Fail("extra data after the snapshot");
        return std::move(parser.handler().jobs);
    } catch (const std::exception& e) {
        // Exceptions such as a failed allocation become an ordinary error result for the caller.
        return Fail(e.what());
    }
}

}  // namespace qvx::jobs::detail
