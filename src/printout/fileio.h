#pragma once
// The file operations of the stub output, with the permissions and the error texts the
// outputs report ("open <path>: <reason>").

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace qvx::printout::detail {

// Creates the directory and every missing parent with the given permissions; an existing
// directory is fine.
Status MkdirAll(const std::string& path, unsigned mode);

// Creates or truncates the file (new files get `mode`) and writes all of `data`.
Status WriteFile(const std::string& path, std::span<const std::uint8_t> data, unsigned mode);

}  // namespace qvx::printout::detail
