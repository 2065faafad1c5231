#include "jobs/job_json.h"

#include <array>
#include <exception>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace qvx::jobs::detail {
namespace {

namespace bj = boost::json;

enum class Field {
    ID,
    RequestID,
    PrinterName,
    TargetHost,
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

constexpr std::array<std::pair<std::string_view, Field>, 14> kFields{{
    {"id", Field::ID},
    {"requestid", Field::RequestID},
    {"printername", Field::PrinterName},
    {"targethost", Field::TargetHost},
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
    if (key.size() > 32) return Field::Unknown;
    char folded[32];
    size_t n = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        auto c = static_cast<unsigned char>(key[i]);
        if (c < 0x80) {
            folded[n++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
            folded[n++] = 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            folded[n++] = 's';
            i += 1;
        } else {
            return Field::Unknown;
        }
    }
    std::string_view f(folded, n);
    for (const auto& [name, field] : kFields)
        if (name == f) return field;
    return Field::Unknown;
}

Error wrongType(std::string_view key, const bj::value& v, std::string_view want) {
    std::string_view kind;
    switch (v.kind()) {
        case bj::kind::bool_: kind = "bool"; break;
        case bj::kind::int64:
        case bj::kind::uint64:
        case bj::kind::double_: kind = "number"; break;
        case bj::kind::string: kind = "string"; break;
        case bj::kind::array: kind = "array"; break;
        case bj::kind::object: kind = "object"; break;
        case bj::kind::null: kind = "null"; break;
    }
    return Error(fmt::format("cannot decode {} into the {} field \"{}\"", kind, want, key));
}

// A null value leaves the field as it is, as a missing key does.
Status readText(std::string_view key, const bj::value& v, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return Fail(wrongType(key, v, "text"));
    const bj::string& s = v.get_string();
    out.assign(s.data(), s.size());
    return {};
}

Status readInt(std::string_view key, const bj::value& v, std::int64_t& out) {
    if (v.is_null()) return {};
    // Only integer literals that fit: 1.0, 1e3 and 2^63 are not signed 64-bit integers.
    if (!v.is_int64()) return Fail(wrongType(key, v, "integer"));
    out = v.get_int64();
    return {};
}

Status readTime(std::string_view key, const bj::value& v, Timestamp& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return Fail(wrongType(key, v, "timestamp"));
    const bj::string& s = v.get_string();
    auto t = ParseRFC3339(std::string_view(s.data(), s.size()));
    if (!t) return Fail(t.error());
    out = *t;
    return {};
}

Status readWarnings(std::string_view key, const bj::value& v, std::vector<std::string>& out) {
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array()) return Fail(wrongType(key, v, "list"));
    const bj::array& a = v.get_array();
    out.assign(a.size(), std::string());
    for (size_t i = 0; i < a.size(); ++i)
        if (auto st = readText(key, a[i], out[i]); !st) return st;
    return {};
}

Result<Job> readJob(const bj::object& obj) {
    Job job;
    for (const auto& member : obj) {
        std::string_view key(member.key().data(), member.key().size());
        const bj::value& v = member.value();
        Status st;
        switch (fieldOf(key)) {
            case Field::ID: st = readText(key, v, job.ID); break;
            case Field::RequestID: st = readText(key, v, job.RequestID); break;
            case Field::PrinterName: st = readText(key, v, job.PrinterName); break;
            case Field::TargetHost: st = readText(key, v, job.TargetHost); break;
            case Field::Source: st = readText(key, v, job.Source); break;
            case Field::RawBase64: st = readText(key, v, job.RawBase64); break;
            case Field::Status: st = readText(key, v, job.Status); break;
            case Field::Attempts: st = readInt(key, v, job.Attempts); break;
            case Field::MaxAttempts: st = readInt(key, v, job.MaxAttempts); break;
            case Field::Error: st = readText(key, v, job.Error); break;
            case Field::Warnings: st = readWarnings(key, v, job.Warnings); break;
            case Field::CreatedAt: st = readTime(key, v, job.CreatedAt); break;
            case Field::UpdatedAt: st = readTime(key, v, job.UpdatedAt); break;
            case Field::NextAttemptAt: st = readTime(key, v, job.NextAttemptAt); break;
            case Field::Unknown: break;
        }
        if (!st) return Fail(st.error());
    }
    return job;
}

}  // namespace

Result<std::vector<std::optional<Job>>> DecodeSnapshot(std::string_view text) {
    try {
        // Everything parsed lives in one arena that is dropped at once.
        bj::monotonic_resource arena;
        bj::parse_options opts;
        opts.max_depth = 10000;
        opts.allow_invalid_utf8 = true;  // such bytes are written back as U+FFFD
        boost::system::error_code ec;
        bj::value root = bj::parse(bj::string_view(text.data(), text.size()), ec, &arena, opts);
        if (ec) return Fail(ec.message());

        std::vector<std::optional<Job>> out;
        if (root.is_null()) return out;
        if (!root.is_array()) return Fail(wrongType("", root, "list of jobs"));
        const bj::array& arr = root.get_array();
        out.reserve(arr.size());
        for (const bj::value& elem : arr) {
            if (elem.is_null()) {
                out.emplace_back();
                continue;
            }
            if (!elem.is_object()) return Fail(wrongType("", elem, "job"));
            auto job = readJob(elem.get_object());
            if (!job) return Fail(job.error());
            out.emplace_back(std::move(*job));
        }
        return out;
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}

}  // namespace qvx::jobs::detail
