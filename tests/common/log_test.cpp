#include "common/log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace qvx {
namespace {

TEST(Log, PrefixAndWholeLines) {
    std::vector<std::string> got;
    std::mutex mu;
    auto old = SetLogSink([&](std::string_view line) {
        std::lock_guard lock(mu);
        got.emplace_back(line);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 100; ++i) Logf("task {} entry {}", t, i);
        });
    for (auto& th : threads) th.join();
    SetLogSink(old);
    ASSERT_EQ(got.size(), 800u);
    std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} task \d entry \d+\n$)");
    for (const auto& line : got) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

}  // namespace
}  // namespace qvx

namespace qvx {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start + 1));
        start = nl + 1;
    }
    EXPECT_EQ(start, text.size()) << "a line without its end";
    return lines;
}

// Installs the file copy for one test and keeps its standard error quiet.
class LogFileTest : public ::testing::Test {
protected:
    void TearDown() override { CloseLogFile(); }
    qvx::testing::TempDir dir;
    qvx::testing::LogCapture capture;
    fs::path path() const { return dir.path() / "agent.log"; }
};

constexpr std::uint64_t kSmallCap = 16 * 1024;

// Lines of varied length, each naming its writer and its number, so that a lost, doubled or
// split line shows.
std::string entry(int writer, int i) { return fmt::format("w{} n{} {}", writer, i, std::string(i % 97, 'x')); }

TEST_F(LogFileTest, RotatesPastTheCapWithoutLosingOrSplittingALine) {
    OpenLogFile(path().string(), {.capBytes = kSmallCap});
    // Between one and two caps' worth from eight writers at once, so exactly one rotation.
    constexpr int kWriters = 8, kEach = 60;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) Log(entry(w, i));
        });
    for (auto& t : threads) t.join();
    CloseLogFile();

    ASSERT_EQ(filesIn(dir.path()), (std::vector<std::string>{"agent.log", "agent.log.1"}));
    std::size_t longest = 0;
    std::multiset<std::string> seen;
    for (const auto& f : {path(), fs::path(path().string() + ".1")}) {
        std::string text = qvx::testing::ReadFile(f);
        for (const auto& line : splitLines(text)) {
            longest = std::max(longest, line.size());
            static const std::regex shape(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (w\d n\d+ x*)\n$)");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
            seen.insert(m[1]);
        }
        EXPECT_LE(text.size(), kSmallCap + longest) << f;
    }
    std::multiset<std::string> want;
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i) want.insert(entry(w, i));
    EXPECT_EQ(seen, want);
    // The copy on standard error is untouched by the file.
    EXPECT_EQ(capture.lines().size(), want.size());
}

TEST_F(LogFileTest, KeepsOnlyTheNewestTwoFilesAndAppendsToAnExistingOne) {
    qvx::testing::WriteFile(path(), "an earlier run\n");
    OpenLogFile(path().string(), {.capBytes = kSmallCap});
    int n = 0;
    // Several caps' worth: older files are replaced, the newest lines are kept in order.
    while (fs::exists(path().string() + ".1") == false || n < 2000) Log(entry(0, n++));
    CloseLogFile();

    ASSERT_EQ(filesIn(dir.path()), (std::vector<std::string>{"agent.log", "agent.log.1"}));
    std::vector<std::string> lines = splitLines(qvx::testing::ReadFile(path().string() + ".1"));
    for (const auto& line : splitLines(qvx::testing::ReadFile(path()))) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    // The two files together hold a run of consecutive entries ending with the last one.
    for (std::size_t k = 0; k < lines.size(); ++k) {
        int i = n - static_cast<int>(lines.size() - k);
        EXPECT_TRUE(lines[k].ends_with(entry(0, i) + "\n")) << lines[k];
    }
    // The older file was let go only when the next line no longer fitted.
    EXPECT_GT(fs::file_size(path().string() + ".1") + 200, kSmallCap);
}

TEST_F(LogFileTest, MissingFoldersAreMadeWithTheirParents) {
    std::string nested = (dir.path() / "logs" / "caja 1" / "agent.log").string();
    OpenLogFile(nested);
    Log("first");
    EXPECT_TRUE(qvx::testing::ReadFile(nested).ends_with(" first\n"));
    EXPECT_EQ(capture.lines().size(), 1u) << capture.lines()[0];
}

TEST_F(LogFileTest, AFileThatCannotBeOpenedIsReportedOnceAndLoggingGoesOn) {
    // A file where the folder should be: neither the folder nor the log can be made.
    qvx::testing::WriteFile(dir.path() / "no such dir", "in the way");
    std::string missing = (dir.path() / "no such dir" / "agent.log").string();
    OpenLogFile(missing);
    Log("first");
    Log("second");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("cannot open log file: " + missing + ": ")) << lines[0];
    EXPECT_EQ(lines[1], "first");
    EXPECT_EQ(lines[2], "second");

    // Once the way is clear, the lines that follow reach the file.
    fs::remove(dir.path() / "no such dir");
    Log("third");
    EXPECT_TRUE(qvx::testing::ReadFile(missing).ends_with(" third\n"));
    EXPECT_EQ(capture.lines().size(), 4u);
}

TEST_F(LogFileTest, ARotationThatFailsIsReportedAndTheFileStartsAfresh) {
    // A directory in the way of the rotated name refuses the rename.
    fs::create_directories(path().string() + ".1/in the way");
    OpenLogFile(path().string(), {.capBytes = 64});
    Log(std::string(40, 'a'));
    Log(std::string(40, 'b'));
    Log(std::string(40, 'c'));
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("cannot rotate log file: rename " + path().string() + ": ")) << lines[1];
    // The complaint comes once; the file holds only what followed the failed rotation.
    EXPECT_TRUE(qvx::testing::ReadFile(path()).ends_with(std::string(40, 'c') + "\n"));
    EXPECT_EQ(splitLines(qvx::testing::ReadFile(path())).size(), 1u);
}

}  // namespace
}  // namespace qvx
