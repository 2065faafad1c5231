/*
 * Gives tests a private directory, the lines written to the process log and whole-file reads and
 * writes. LogCapture installs a sink when it is built and clears it when it is destroyed, so two
 * captures must not overlap.
 */
#include "support/test_support.h"

#include <fstream>
#include <random>
#include <sstream>

#include "common/log.h"

namespace qvx::testing {

TempDir::TempDir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto candidate = base / ("qvx-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // Returns false when the name already exists, so a directory is never shared: the loop
        // draws a new random name instead.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so the tree can be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture() {
    SetLogSink([this](std::string_view line) {
        // Lines may be logged from other threads while a test calls lines, so both sides take the
        // lock.
        std::lock_guard lock(mu_);
        std::string s(line);
        // Strip "YYYY/MM/DD HH:MM:SS " and the newline.
        if (s.size() >= 20) s.erase(0, 20);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        lines_.push_back(std::move(s));
    });
}

// The sink holds a pointer to this object and must be gone before the members are.
LogCapture::~LogCapture() { SetLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace qvx::testing
