#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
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
