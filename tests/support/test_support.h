#pragma once
// Helpers shared by the tests: temporary directories, captured log lines.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace qvx::testing {

// A fresh directory under the system's temporary directory, removed with its contents when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Captures the process logger's lines while alive (prefix stripped).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& content);

}  // namespace qvx::testing
