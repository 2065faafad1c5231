#pragma once
// The pieces Load is made of, kept apart so they can be exercised with a chosen executable
// directory, a chosen environment and either platform's path rules.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "platform/system.h"

namespace qvx::config::detail {

// Key text to value text, as read from "agent.env" and then the environment.
using ValueTable = std::map<std::string, std::string, std::less<>>;

// The value of an environment variable, or nothing when the variable is not defined. A
// variable defined as the empty string gives an empty text.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

enum class PathStyle { Posix, Windows };

// The rule the running platform follows.
inline constexpr PathStyle kNativePathStyle = qvx::platform::kWindows ? PathStyle::Windows : PathStyle::Posix;

// Lines of this many bytes or more (line feed not counted) end the reading of "agent.env".
inline constexpr std::size_t kMaxEnvLine = 65536;

// dataDir, when not empty, replaces exeDir as the base of relative paths and of the default
// queue file; "agent.env" is always read beside the executable.
Config loadFrom(const std::string& exeDir, const EnvLookup& lookup, PathStyle style, std::string_view dataDir = {});
std::string defaultServiceLogFile(const std::string& exeDir, PathStyle style);

void loadEnvFile(const std::string& path, ValueTable& values);
void loadOSEnv(ValueTable& values, const EnvLookup& lookup);
// The keys loadOSEnv consults: every setting the agent reads.
std::span<const char* const> consultedKeys();

std::int64_t parseInt(std::string_view s, std::int64_t fallback);
std::vector<std::string> splitCSV(std::string_view s);
// On for "1" or "true" (any letter case) after trimming blanks; off for anything else.
bool parseFlag(std::string_view s);
std::vector<std::int64_t> parseCSVInt(std::string_view s, const std::vector<std::int64_t>& fallback);

// Posix: starts with "/". Windows: a drive letter, ":" and a separator, or two leading
// separators (UNC); "\x" and "D:x" are relative.
bool isAbs(std::string_view path, PathStyle style);
// Lexical clean: separators collapse, "." elements go, ".." removes the element before it
// (at a root it is dropped; leading ".." of a relative path stay). Empty gives ".". On
// Windows "/" becomes "\" and the volume ("C:" or "\\host\share") is kept as is.
std::string cleanPath(std::string_view path, PathStyle style);
// dir and rel joined by one separator, then cleaned; an empty element is skipped.
std::string joinPath(std::string_view dir, std::string_view rel, PathStyle style);

}  // namespace qvx::config::detail
