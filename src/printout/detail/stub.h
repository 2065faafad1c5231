#pragma once
// The pieces of the stub output, separate so that each rule can be checked on its own.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace qvx::printout::detail {

// The local time as YYYYMMDD-hhmmss.mmm, milliseconds truncated.
std::string StubStamp(std::chrono::system_clock::time_point t);

// ASCII letters, digits, "-" and "_" stay; every other code point, and every byte that is
// not UTF-8, becomes one "_". An empty result becomes "printer".
std::string CleanPrinterName(std::string_view name);

// Printable ASCII and line feeds as they are, every other byte as <XX>.
std::string DumpText(std::span<const std::uint8_t> data);

// Writes <dir>/<stamp>_<cleaned name>.bin, .txt and .png (the preview of the ticket).
Status WriteStub(const std::string& dir, std::string_view printerName, std::span<const std::uint8_t> data,
                 std::chrono::system_clock::time_point now);

}  // namespace qvx::printout::detail
