#pragma once
// Reading the printer listing that PowerShell writes (Get-Printer | ConvertTo-Json).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "printout/printout.h"

namespace qvx::printout::detail {

// Nothing at all: no printers. An array of printer objects (null counts as an empty array),
// every element kept in order; else one printer object, kept when its name is not empty.
// Anything else, white space alone included, fails with
// "unexpected powershell response for printers".
//
// PowerShell is asked to write UTF-8; a leading byte order mark is skipped. Output that is
// not UTF-8 all the same (a PowerShell that refused the encoding writes the console's code
// page) is read through `fromCodePage` when given and it succeeds; bytes that remain unreadable
// become U+FFFD.
using CodePageDecoder = std::function<std::optional<std::string>(std::string_view)>;
Result<std::vector<Printer>> ParsePowerShellPrinters(std::string_view output, const CodePageDecoder& fromCodePage = {});

}  // namespace qvx::printout::detail
