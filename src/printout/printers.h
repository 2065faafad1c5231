#pragma once
// Reading the printer listing that PowerShell writes (Get-Printer | ConvertTo-Json).

#include <string_view>
#include <vector>

#include "common/error.h"
#include "printout/printout.h"

namespace qvx::printout::detail {

// Nothing at all: no printers. An array of printer objects (null counts as an empty array),
// every element kept in order; else one printer object, kept when its name is not empty.
// Anything else, white space alone included, fails with
// "unexpected powershell response for printers".
Result<std::vector<Printer>> ParsePowerShellPrinters(std::string_view output);

}  // namespace qvx::printout::detail
