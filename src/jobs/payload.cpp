#include <algorithm>

#include "common/base64.h"
#include "jobs/job.h"

namespace qvx::jobs {
namespace {

bool plainSymbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// Whether `text` is exactly what encoding `bytes` gives. The decoder already refused anything
// but the alphabet, padding and line breaks; equal lengths leave no room for a line break, and
// whole quanta map one to one, so only the last quantum's unused bits can differ.
bool standardEncoding(std::string_view text, std::span<const std::uint8_t> bytes) {
    if (text.size() != (bytes.size() + 2) / 3 * 4) return false;
    if (bytes.empty()) return true;
    const std::size_t last = bytes.size() % 3 == 0 ? 3 : bytes.size() % 3;
    std::string quantum;
    base64::AppendEncoded(quantum, bytes.last(last));
    return text.ends_with(quantum);
}

}  // namespace

Payload::Payload(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    rep_ = std::make_shared<const Rep>(Rep{{bytes.begin(), bytes.end()}, std::nullopt, std::nullopt});
}

Payload Payload::FromBase64(std::string text) {
    Payload p;
    if (text.empty()) return p;
    auto decoded = base64::Decode(text);
    Rep rep;
    if (!decoded) {
        rep.kept = std::move(text);
        rep.invalid = decoded.error();
    } else {
        if (!standardEncoding(text, *decoded)) rep.kept = std::move(text);
        rep.bytes = std::move(*decoded);
    }
    p.rep_ = std::make_shared<const Rep>(std::move(rep));
    return p;
}

Result<std::span<const std::uint8_t>> Payload::Bytes() const {
    if (!rep_) return std::span<const std::uint8_t>{};
    if (rep_->invalid) return std::unexpected(*rep_->invalid);
    return std::span<const std::uint8_t>(rep_->bytes);
}

void Payload::AppendBase64(std::string& out) const {
    if (!rep_) return;
    if (rep_->kept) out.append(*rep_->kept);
    else base64::AppendEncoded(out, rep_->bytes);
}

std::size_t Payload::Base64Size() const {
    if (!rep_) return 0;
    return rep_->kept ? rep_->kept->size() : (rep_->bytes.size() + 2) / 3 * 4;
}

std::string Payload::Base64() const {
    std::string out;
    AppendBase64(out);
    return out;
}

bool Payload::PlainText() const {
    return !rep_ || !rep_->kept || std::all_of(rep_->kept->begin(), rep_->kept->end(), plainSymbol);
}

}  // namespace qvx::jobs
