// The snapshot file when the process is killed mid-write, in child processes. Write failures
// and power cuts are in durability_test.cpp, on a file system that can fail on demand.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "jobs/store.h"
#include "jobs/jobs_fixtures.h"
#include "support/test_support.h"

namespace qvx::jobs {
namespace {

namespace fs = std::filesystem;
using qvx::testing::TempDir;
using testing::LogWaiter;

std::unique_ptr<Store> newStore(const std::string& file) {
    return Store::NewStore(file, 4, {}, Duration::max(), nullptr);
}

void writeLine(int fd, const std::string& line) {
    std::string s = line + "\n";
    // Lines are shorter than PIPE_BUF, so each write reaches the pipe whole or not at all.
    ssize_t n = ::write(fd, s.data(), s.size());
    (void)n;
}

// Reads everything the child wrote until it closed its end (or died).
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Killed at random moments during a stream of enqueues, the process leaves a file that loads
// and holds every job whose Enqueue had returned.
TEST(Reliability, KillDuringEnqueuesNeverLosesAReturnedJob) {
    TempDir dir;
    const std::string file = (dir.path() / "q" / "print_queue.json").string();
    const std::vector<std::uint8_t> payload(4096, 0x1b);
    std::mt19937 rng(7);
    std::set<std::string> returned;

    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            auto store = newStore(file);
            if (!store->Load()) ::_exit(3);
            for (int i = 0;; ++i) {
                auto r = store->Enqueue("", {"P", ""}, "", payload, {});
                if (!r) ::_exit(4);
                writeLine(fds[1], r->job.ID);
            }
        }
        ::close(fds[1]);
        // Let a random number of enqueues return, then kill at a random moment after that.
        const int wanted = 1 + static_cast<int>(rng() % 20);
        std::string got;
        char c;
        for (int seen = 0; seen < wanted && ::read(fds[0], &c, 1) == 1;) {
            got.push_back(c);
            if (c == '\n') ++seen;
        }
        ::usleep(rng() % 3000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
        got += drain(fds[0]);
        ::close(fds[0]);
        for (const auto& id : lines(got)) returned.insert(id);

        LogWaiter log;
        auto store = newStore(file);
        ASSERT_TRUE(store->Load().has_value());
        ASSERT_FALSE(fs::exists(file + ".corrupt"));
        std::set<std::string> kept;
        for (const auto& j : store->Recent(0)) kept.insert(j.ID);
        for (const auto& id : returned) ASSERT_TRUE(kept.contains(id)) << id << " lost";
    }
    EXPECT_GT(returned.size(), 12u);
}

}  // namespace
}  // namespace qvx::jobs
