/*
 * Holds the request and response side that handlers work with: header lookup without regard to
 * case, query values decoded pair by pair, and an answer built up in memory. Headers and status
 * can change until WriteHeader, which the first body write calls with 200 if the handler did not.
 * Later changes to them are ignored without an error, so a handler must set its headers first.
 */
#include "httpapi/detail/http.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "common/text.h"

namespace qvx::httpapi {

// The first match wins. The view points into the request, and a missing header looks the same as
// an empty one.
std::string_view Request::Header(std::string_view name) const {
    for (const auto& h : headers)
        if (text::EqualFoldASCII(h.name, name)) return h.value;
    return {};
}

Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
    auto escaped = boost::urls::make_pct_string_view(boost::urls::string_view(s.data(), s.size()));
    if (!escaped) return Fail(fmt::format("invalid URL escape in \"{}\"", s));
    // With plusAsSpace "a+b" becomes "a b"; without it the plus stays.
    boost::urls::encoding_opts opt;
    opt.space_as_plus = plusAsSpace;
    return escaped->decode(opt);
}

std::string Request::QueryValue(std::string_view name) const {
    // Pairs that are malformed (a ";" in the key, a bad escape) are skipped, not fatal: one
    // broken parameter must not hide the others.
    std::string_view rest = rawQuery;
    while (!rest.empty()) {
        std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        // Split at the first "=", so a=1=2 gives "1=2", and a key without one has an empty value.
        // The first readable pair wins: wait=%zz&wait=1 gives "1".
        std::size_t eq = pair.find('=');
        std::string_view rawKey = pair.substr(0, eq);
        std::string_view rawValue = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        auto key = Unescape(rawKey, true);
        if (!key || *key != name) continue;
        auto value = Unescape(rawValue, true);
        if (!value) continue;
        return std::move(*value);
    }
    return {};
}

Result<std::string> Request::ReadBody(std::size_t limit) {
    if (!bodyReader) return std::string{};
    return bodyReader(limit);
}

void ResponseWriter::SetHeader(std::string_view name, std::string value) {
    if (wroteHeader_) return;
    bool replaced = false;
    // The first match takes the value and later ones are erased, leaving one field of that name.
    // `replaced` also keeps the value from being moved twice.
    for (auto it = headers_.begin(); it != headers_.end();) {
        if (text::EqualFoldASCII(it->name, name)) {
            if (!replaced) {
                it->value = std::move(value);
                replaced = true;
                ++it;
            } else {
                it = headers_.erase(it);
            }
        } else {
            ++it;
        }
    }
    if (!replaced) headers_.push_back({std::string(name), std::move(value)});
}

void ResponseWriter::DelHeader(std::string_view name) {
    if (wroteHeader_) return;
    std::erase_if(headers_, [&](const HeaderField& h) { return text::EqualFoldASCII(h.name, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
    for (const auto& h : headers_)
        if (text::EqualFoldASCII(h.name, name)) return h.value;
    return {};
}

void ResponseWriter::WriteHeader(int status) {
    if (wroteHeader_) return;
    status_ = status;
    wroteHeader_ = true;
}

void ResponseWriter::Write(std::string_view data) {
    if (!wroteHeader_) WriteHeader(200);
    body_.append(data);
}

void ResponseWriter::WriteString(std::string&& data) {
    if (!wroteHeader_) WriteHeader(200);
    if (body_.empty()) body_ = std::move(data);
    else body_.append(data);
}

void WriteTextError(ResponseWriter& w, int status, std::string_view message) {
    // A length set earlier for another body would not fit this one. It has to go before
    // WriteHeader, after which DelHeader does nothing.
    w.DelHeader("Content-Length");
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    std::string body;
    body.reserve(message.size() + 1);
    body.append(message).push_back('\n');
    w.Write(body);
}

}  // namespace qvx::httpapi
