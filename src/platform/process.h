#pragma once
// What the process learns about itself at start-up: where its executable lies and what its
// environment holds.

#include <optional>
#include <string>

namespace qvx::platform {

// The directory of the running executable's real path (UTF-8), or "." when it cannot be told.
std::string ExecutableDir();

// The process environment by the platform's rules: names are case-sensitive on Linux and
// case-insensitive on Windows. Nothing when the variable is not defined.
std::optional<std::string> LookupEnv(const std::string& name);

}  // namespace qvx::platform
