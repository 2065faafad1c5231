// Run in this process: the pipeline's start-up failures, the stop, and jobs going from the
// queue to a printer through the real outputs and worker.

#include "service/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "config/config.h"
#include "httpapi/httpapi.h"
#include "jobs/store.h"
#include "printout/printout.h"
#include "service/agent_process.h"
#include "support/test_support.h"

namespace qvx::service {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Conn;
using testing::TempDir;

config::Config testConfig(const TempDir& dir, std::uint16_t port) {
    config::Config c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.AllowedOrigins = {"localhost"};
    c.TCPWhitelist = {"127.0.0.0/8"};
    c.QueueFile = (dir.path() / "queue.json").string();
    c.MaxAttempts = 1;
    c.BackoffSeconds = {0};
    c.JobRetention = Minutes(60);
    c.JobCleanupEvery = Minutes(5);
    c.PrintTCPTimeout = Seconds(5);
    c.WaitResultTimeout = Seconds(10);
    return c;
}

// Run on a thread of its own, with its result available once it returns.
struct Running {
    // The thread started below uses stop and runner through this, so both are declared before
    // result: members are destroyed in reverse order, and the future has to be finished with
    // first.
    std::stop_source stop;
    Runner runner;
    std::future<Status> result;
    explicit Running(config::Config cfg) : runner(NewRunner(std::move(cfg))) {
        // The async policy forces a real thread. A deferred call would not begin until someone
        // asked for the result, and the timed waits on the future would never see it become ready.
        result = std::async(std::launch::async, [this] { return runner.Run(stop.get_token()); });
    }
    // The stop request has to come before the wait, or a runner that is still serving would block
    // the destructor forever. The future is no longer valid once Wait has taken the result, hence
    // the check.
    ~Running() {
        stop.request_stop();
        if (result.valid()) result.wait();
    }
    // An empty optional means the limit passed with Run still going; otherwise the inner Status is
    // what Run returned. A result can be taken only once, because get leaves the future invalid.
    std::optional<Status> Wait(std::chrono::seconds limit) {
        if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return result.get();
    }
};

// Probes by connecting. The 10 ms wait on the future is both the pause between probes and the
// check for a Run that ended early, so a failed start is noticed without using up the 20 seconds.
// The result itself stays in the future for the caller.
bool waitListening(std::uint16_t port, std::future<Status>& run) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (Conn::Dial("127.0.0.1", port)) return true;
        if (run.wait_for(10ms) == std::future_status::ready) return false;
    }
    return false;
}

TEST(Runner, StartFailuresStartNothing) {
    TempDir dir;
    const std::string corrupt = "{not json";
    testing::WriteFile(dir.path() / "queue.json", corrupt);
    // A directory where the queue file should be makes the read fail, and a regular file used as a
    // parent makes it impossible to create the stub directory beneath it.
    fs::create_directory(dir.path() / "dir-queue");
    testing::WriteFile(dir.path() / "plain-file", "x");

    struct Case {
        std::function<void(config::Config&)> change;
        std::string wantPrefix;
        std::string wantCausePrefix;
    } cases[] = {
        {[](config::Config& c) { c.TCPWhitelist = {"10.0.0.0/8", "192.168.1.1"}; }, "dispatcher: ", ""},
        {[&](config::Config& c) { c.StubDir = (dir.path() / "plain-file" / "t").string(); }, "dispatcher: ", ""},
        {[&](config::Config& c) { c.QueueFile = (dir.path() / "dir-queue").string(); },
         "load queue: cannot read queue file: ", "cannot read queue file: "},
    };
    // All cases share one directory, so the corrupt queue.json is present in the two dispatcher
    // cases as well; only the last case points QueueFile elsewhere.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.wantPrefix);
        testing::LogCapture logs;
        auto port = testing::FreePort();
        auto cfg = testConfig(dir, port);
        tc.change(cfg);
        // A default stop_token can never be triggered, so Run can return here only because the
        // start failed.
        auto st = NewRunner(cfg).Run(std::stop_token());
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().message().starts_with(tc.wantPrefix)) << st.error().message();
        ASSERT_TRUE(st.error().cause());
        // The dispatcher cases leave the expected text empty: for them it is enough that a cause
        // exists.
        if (!tc.wantCausePrefix.empty()) {
            EXPECT_TRUE(st.error().cause()->message().starts_with(tc.wantCausePrefix));
        }
        // Even the listening line must be absent, which shows that the failure came before the
        // server was reached.
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_FALSE(Conn::Dial("127.0.0.1", port));
    }
    // A failing output comes before the snapshot is even read: the corrupt file is neither
    // set aside nor replaced.
    EXPECT_EQ(testing::ReadFile(dir.path() / "queue.json"), corrupt);
    EXPECT_FALSE(fs::exists(dir.path() / "queue.json.corrupt"));
}

TEST(Runner, WhitelistEntriesMustBeNetworks) {
    struct Case {
        std::vector<std::string> whitelist;
        std::string message;
    };
    // The first case puts a valid network ahead of a bare address, so one good entry does not
    // excuse a bad one. The last has a prefix of 40, beyond the 32 bits of an IPv4 address. The
    // message quotes the entry as configured.
    const Case cases[] = {
        {{"10.0.0.0/8", "10.0.0.5"}, "invalid QVX_TCP_WHITELIST entry \"10.0.0.5\": invalid CIDR address: 10.0.0.5"},
        {{"printer.local/24"}, "invalid QVX_TCP_WHITELIST entry \"printer.local/24\": invalid CIDR address: printer.local/24"},
        {{"10.0.0.0/40"}, "invalid QVX_TCP_WHITELIST entry \"10.0.0.0/40\": invalid CIDR address: 10.0.0.0/40"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.TCPWhitelist = c.whitelist;
        auto options = OutputOptions(cfg);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message(), c.message);
    }
    config::Config cfg;
    // The spaces around the second entry are deliberate: it must still parse to a network that
    // contains ::1.
    cfg.TCPWhitelist = {"10.0.0.0/8", " ::1/128 "};
    cfg.StubDir = "tickets";
    cfg.PrintTCPTimeout = Seconds(3);
    auto options = OutputOptions(cfg);
    ASSERT_TRUE(options);
    ASSERT_EQ(options->Whitelist.size(), 2u);
    EXPECT_TRUE(options->Whitelist[1].Contains(*printout::ParseIP("::1")));
    EXPECT_EQ(options->StubDir, "tickets");
    EXPECT_EQ(options->PrintTimeout, Seconds(3));
}

// Virtual memory of this process, in bytes.
std::size_t addressSpace() {
    std::string status = testing::ReadFile("/proc/self/status");
    auto at = status.find("VmSize:");
    if (at == std::string::npos) return 0;
    // Skips the seven characters of the label. stoull then passes over the blanks and stops at the
    // unit, so a line with 2048 kB gives 2048 * 1024 = 2097152 bytes.
    return std::stoull(status.substr(at + 7)) * 1024;
}

// No room for a thread's stack: Run ends with the error instead of waiting for a worker that
// never started. In a child process, whose address space can be capped.
TEST(Runner, AThreadThatCannotStartEndsRunWithAnError) {
    TempDir dir;
    auto cfg = testConfig(dir, testing::FreePort());
    // The pipe brings the child's message back, since memory is not shared after the fork. The
    // child leaves through _exit, so it runs neither the test framework's shutdown nor the TempDir
    // destructor, which would delete the directory the parent still owns.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // A thread's stack takes 8 MiB; leave less than that to grow into.
        rlimit cap{addressSpace() + (4u << 20), RLIM_INFINITY};
        // The limit covers the whole address space, not just new allocations, which is why the cap
        // starts from the current size. Status 3 sets a failed set-up apart from a finished Run
        // and fails the exit status check below.
        if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
        auto st = NewRunner(cfg).Run(std::stop_token());
        std::string msg = st ? "ok" : st.error().message();
        ssize_t n = ::write(fds[1], msg.data(), msg.size());
        (void)n;
        ::_exit(0);
    }
    ::close(fds[1]);
    // A hang here is the fault: the child is killed after the limit.
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop can watch the
    // deadline. The short message fits in the pipe's buffer, so the child can exit before anyone
    // reads it.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "Run did not return";
        }
        std::this_thread::sleep_for(10ms);
    }
    char buf[512];
    // Reads to end of file, which arrives only because the parent has closed its own copy of the
    // write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The system's text for EAGAIN, the error for a thread that cannot be created for lack of
    // resources, behind the prefix that Run adds.
    EXPECT_EQ(got, "run: Resource temporarily unavailable");
}

// With the stop requested before Run is called, the result is still success and the listening line
// is still logged once, but no port stays open afterwards.
TEST(Runner, CancelBeforeListeningIsAnOrderlyStop) {
    TempDir dir;
    testing::LogCapture logs;
    std::stop_source stop;
    stop.request_stop();
    auto port = testing::FreePort();
    auto st = NewRunner(testConfig(dir, port)).Run(stop.get_token());
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_FALSE(Conn::Dial("127.0.0.1", port));
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0], "quorvex_printing_service listening on 127.0.0.1:" + std::to_string(port));
}

TEST(Runner, ListenerErrorIsReturnedUnchanged) {
    TempDir dir;
    // Filled in by the call below. The holder keeps listening on this port until Run has returned,
    // so the runner cannot bind it.
    std::uint16_t heldPort = 0;
    int holder = testing::ListenOnFreePort(heldPort);
    ASSERT_GE(holder, 0);

    auto st = NewRunner(testConfig(dir, heldPort)).Run(std::stop_token());
    ::close(holder);
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().Is(httpapi::ServerClosed()));
    EXPECT_NE(st.error().message().find("127.0.0.1:" + std::to_string(heldPort)), std::string::npos)
        << st.error().message();
}

// With a bind retry (service mode), a port in use is tried again until it is free; the hook
// hears of the start only once the port is bound. A stop during the wait ends it at once.
TEST(Runner, BindRetryWaitsForThePortAndReportsTheStart) {
    TempDir dir;
    testing::LogCapture logs;
    std::uint16_t port = 0;
    int holder = testing::ListenOnFreePort(port);
    ASSERT_GE(holder, 0);

    std::promise<void> listening;
    auto heard = listening.get_future();
    std::stop_source stop;
    Runner runner = NewRunner(testConfig(dir, port));
    auto run = std::async(std::launch::async, [&] {
        return runner.Run(stop.get_token(), {.listening = [&] { listening.set_value(); }, .bindRetry = 1min});
    });
    const auto logged = [&] {
        for (const auto& l : logs.lines())
            if (l.find("is in use; trying again every second for up to 1m0s") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 4000 && !logged(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(logged());
    EXPECT_EQ(heard.wait_for(0s), std::future_status::timeout);
    ::close(holder);
    ASSERT_EQ(heard.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(Conn::Dial("127.0.0.1", port));
    stop.request_stop();
    ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(run.get());

    // Held for good: the stop ends the retries without waiting for their limit.
    holder = testing::ListenOnFreePort(port);
    ASSERT_GE(holder, 0);
    std::stop_source stop2;
    Runner second = NewRunner(testConfig(dir, port));
    auto run2 = std::async(std::launch::async, [&] { return second.Run(stop2.get_token(), {.listening = {}, .bindRetry = 1h}); });
    EXPECT_EQ(run2.wait_for(1500ms), std::future_status::timeout);
    stop2.request_stop();
    ASSERT_EQ(run2.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(run2.get());
    ::close(holder);
}

// At the stop an idle keep-alive connection is reset rather than closed gracefully: the
// agent's side keeps no TIME_WAIT that would hold the port from the next start.
// The client has its answer a moment before the agent has finished with the write; a stop in
// that moment closes the connection in order instead, as one still answering, so that the
// reset can never cut an answer short. A round that met that moment is run again: a stop that
// never resets fails every round.
TEST(Runner, StopResetsIdleKeepAliveConnections) {
    constexpr int kRounds = 5;
    int resets = 0;
    for (int round = 0; round < kRounds && resets == 0; ++round) {
        TempDir dir;
        auto port = testing::FreePort();
        Running r(testConfig(dir, port));
        ASSERT_TRUE(waitListening(port, r.result));
        auto c = Conn::Dial("127.0.0.1", port);
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(c->ReadResponse(10s).starts_with("HTTP/1.1 200"));
        r.stop.request_stop();
        auto st = r.Wait(30s);
        ASSERT_TRUE(st && *st);
        char b;
        errno = 0;
        const auto got = ::recv(c->fd(), &b, 1, 0);
        if (got == -1 && errno == ECONNRESET) {
            ++resets;
        } else {
            EXPECT_EQ(got, 0) << "round " << round << ": neither a reset nor an orderly close (errno " << errno << ")";
        }
    }
    EXPECT_EQ(resets, 1) << "no round of " << kRounds << " was reset at the stop";
}

// A print request through the running agent, answered after the worker printed it to stub
// files; the stop then leaves the finished job in the snapshot for the next start.
TEST(Runner, PrintsThroughTheRunningPipeline) {
    TempDir dir;
    testing::LogCapture logs;
    auto port = testing::FreePort();
    auto cfg = testConfig(dir, port);
    // With a stub directory set, the job ends up in files, so this test needs no printer.
    cfg.StubDir = (dir.path() / "tickets").string();
    Running run(cfg);
    ASSERT_TRUE(waitListening(port, run.result));

    const std::string body =
        R"({"requestId":"r-1","nombreImpresora":"caja","operaciones":[{"nombre":"Iniciar"},)"
        R"({"nombre":"EscribirTexto","argumentos":["Hola\n"]},{"nombre":"Corte"}]})";
    auto c = Conn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c);
    // The wait=1 parameter holds the response back until the job has finished, so the status in
    // the body is the final one.
    ASSERT_TRUE(c->Send("POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    auto resp = c->ReadResponse(20s);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 200")) << resp;
    EXPECT_NE(resp.find("\"status\":\"done\""), std::string::npos) << resp;

    std::size_t bins = 0;
    // The comparison yields 0 or 1, so the sum counts the .bin files and ignores other extensions.
    // One job must give exactly one.
    for (const auto& e : fs::directory_iterator(cfg.StubDir)) bins += e.path().extension() == ".bin";
    EXPECT_EQ(bins, 1u);

    run.stop.request_stop();
    auto st = run.Wait(30s);
    // Two separate checks: the optional says that Run returned within the limit, the Status inside
    // it that the stop was orderly.
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st);
    auto snapshot = testing::ReadFile(cfg.QueueFile);
    // The snapshot has a space after the colon where the HTTP response has none, so the two search
    // strings are not interchangeable.
    EXPECT_NE(snapshot.find("\"status\": \"done\""), std::string::npos) << snapshot;
}

// A fake network printer on 127.0.0.71:9100 that keeps every byte of each connection.
class FakePrinter {
public:
    FakePrinter() {
        // The descriptor is opened here and closed only in the destructor, after the thread has
        // been joined.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(9100);
        ::inet_pton(AF_INET, "127.0.0.71", &a.sin_addr);
        // A failed bind or listen, for example because the address is taken, is kept in ok_ for
        // the test to check, and then no thread is started.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
        if (ok_) thread_ = std::thread([this] { serve(); });
    }
    ~FakePrinter() {
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above wakes a serve that is still blocked in accept. Joining before the
        // close keeps the descriptor number from being reused while the thread may still use it.
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    bool ok() const { return ok_; }
    // The bytes of the first connection, once it has closed.
    std::optional<std::string> Received(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        // The predicate covers a connection that finished before this call, whose notification
        // nobody was waiting for. Returns nothing if the limit passes first.
        if (!cv_.wait_for(lock, limit, [&] { return done_; })) return std::nullopt;
        return received_;
    }

private:
    // Handles a single connection and reads until the peer closes it, so the bytes are published
    // whole, never in part. If accept fails, done_ stays false and Received runs into its limit.
    void serve() {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
        ::close(c);
        std::lock_guard lock(mu_);
        received_ = std::move(got);
        done_ = true;
        cv_.notify_all();
    }

    int fd_ = -1;
    bool ok_ = false;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string received_;
};

TEST(Pipeline, JobGoesFromEnqueueToANetworkPrinter) {
    FakePrinter printer;
    ASSERT_TRUE(printer.ok());
    TempDir dir;
    // Port 0 is only a filler: no HTTP server runs in this test, which wires router, store and
    // worker together by hand.
    auto cfg = testConfig(dir, 0);
    auto options = OutputOptions(cfg);
    ASSERT_TRUE(options) << options.error().message();
    auto router = printout::Router::NewRouter(*options);
    ASSERT_TRUE(router) << router.error().message();
    // The print callback captures its own copy of the router handle and passes each job's
    // destination and bytes on to it.
    auto store = jobs::Store::NewStore(
        cfg.QueueFile, cfg.MaxAttempts, cfg.BackoffSeconds, cfg.JobRetention,
        [r = *router](const Destination& dest, std::span<const std::uint8_t> data) { return r->Print(dest, data); });
    ASSERT_TRUE(store->Load());
    std::thread worker([&] { store->RunWorker(); });

    // Includes non-printing bytes and ends in a zero byte, so text handling anywhere on the way
    // would alter or shorten it. The comparison below builds its string from iterators for the
    // same reason.
    const std::vector<std::uint8_t> bytes = {0x1B, 0x40, 'H', 'o', 'l', 'a', '\n', 0x1D, 0x56, 0x00};
    auto queued = store->Enqueue("req-1", {"", "127.0.0.71"}, "test", bytes, {});
    ASSERT_TRUE(queued) << queued.error().message();
    EXPECT_TRUE(queued->created);

    auto finished = store->WaitResult(queued->job.ID, Seconds(20));
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->Status, jobs::JobStatus::Done) << finished->Error;
    EXPECT_EQ(finished->Attempts, 1);
    auto got = printer.Received(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::string(bytes.begin(), bytes.end()));

    // The worker runs until the store is stopped, so joining first would never return.
    store->Stop();
    worker.join();
}

}  // namespace
}  // namespace qvx::service
