#pragma once
// What configuration loading asks of the operating system.

#include <optional>
#include <string>

namespace qvx::config::platform {

// The directory of the running executable's real path (UTF-8), or "." when it cannot be told.
std::string executableDir();

// The process environment by the platform's rules: names are case-sensitive on Linux and
// case-insensitive on Windows. Nothing when the variable is not defined.
std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace qvx::config::platform
