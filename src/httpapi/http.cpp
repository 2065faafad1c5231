#include "httpapi/http.h"

#include <fmt/format.h>

#include <algorithm>

namespace qvx::httpapi {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HeaderNameEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
    return true;
}

std::string_view Request::Header(std::string_view name) const {
    for (const auto& h : headers)
        if (HeaderNameEqual(h.name, name)) return h.value;
    return {};
}

Result<std::string> Unescape(std::string_view s, bool plusAsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
                std::size_t end = std::min(s.size(), i + 3);
                return Fail(fmt::format("invalid URL escape \"{}\"", s.substr(i, end - i)));
            }
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else if (c == '+' && plusAsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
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
    for (auto it = headers_.begin(); it != headers_.end();) {
        if (HeaderNameEqual(it->name, name)) {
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
    std::erase_if(headers_, [&](const HeaderField& h) { return HeaderNameEqual(h.name, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
    for (const auto& h : headers_)
        if (HeaderNameEqual(h.name, name)) return h.value;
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

void WriteTextError(ResponseWriter& w, int status, std::string_view message) {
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
