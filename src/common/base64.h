#pragma once
// Standard base64 (RFC 4648 alphabet with "=" padding). Decoding is strict: carriage returns
// and line feeds are skipped, anything else outside the alphabet, bad or missing padding and
// trailing data fail with "illegal base64 data at input byte N".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qvx::base64 {

std::string Encode(std::span<const std::uint8_t> data);
void AppendEncoded(std::string& out, std::span<const std::uint8_t> data);
Result<std::vector<std::uint8_t>> Decode(std::string_view text);

}  // namespace qvx::base64
