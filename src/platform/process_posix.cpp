#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/process.h"

namespace qvx::platform {

std::string ExecutableDir() {
    std::error_code ec;
    // /proc/self/exe already names the file with every symbolic link resolved.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty() || !exe.has_parent_path()) return ".";
    return exe.parent_path().string();
}

std::optional<std::string> LookupEnv(const std::string& name) {
    // Read once at start-up, before any thread that could change the environment exists.
    const char* v = std::getenv(name.c_str());  // NOLINT(concurrency-mt-unsafe)
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

}  // namespace qvx::platform
