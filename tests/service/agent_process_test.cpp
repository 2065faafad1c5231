// The agent binary from the outside: its log lines, exit statuses and signal handling.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "service/agent_process.h"
#include "support/test_support.h"

namespace qvx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartLimit = 20s;  // the sanitizer builds start slowly on a busy machine
constexpr auto kStopLimit = 30s;

std::map<std::string, std::string> baseEnv(const TempDir& dir, std::uint16_t port) {
    return {{"QVX_PORT", std::to_string(port)}, {"QVX_QUEUE_FILE", (dir.path() / "queue.json").string()}};
}

// Waits until the agent accepts connections on the port.
bool waitListening(AgentProcess& agent, std::uint16_t port) { return WaitListening(agent, port, kStartLimit); }

std::string getHealth(std::uint16_t port) {
    auto c = Conn::Dial("127.0.0.1", port);
    if (!c || !c->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
    return c->ReadResponse(10s);
}

TEST(AgentProcess, ServesAndStopsInOrderOnSignal) {
    struct Case {
        const char* name;
        int sig;
        bool stub;
    } cases[] = {
        {"SIGINT", SIGINT, false},
        {"SIGTERM", SIGTERM, false},
        {"SIGINT, stub mode", SIGINT, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        auto port = FreePort();
        auto env = baseEnv(dir, port);
        std::string stubDir = (dir.path() / "out" / "tickets").string();
        if (tc.stub) env["QVX_PRINTER_STUB_DIR"] = stubDir;
        AgentProcess agent(QVX_AGENT_BINARY, env);

        std::string address = "127.0.0.1:" + std::to_string(port);
        std::string want = "quorvex_printing_service listening on " + address;
        if (tc.stub) want += " (MODO STUB: las impresiones van a " + stubDir + ")";
        EXPECT_EQ(agent.WaitForLine("listening on", kStartLimit), want);
        ASSERT_TRUE(waitListening(agent, port));
        EXPECT_EQ(fs::is_directory(stubDir), tc.stub);

        auto health = getHealth(port);
        EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
        EXPECT_NE(health.find("\"status\":\"ok\""), std::string::npos) << health;

        agent.Signal(tc.sig);
        EXPECT_EQ(agent.WaitExit(kStopLimit), 0);
        auto lines = agent.RawLines();
        ASSERT_EQ(lines.size(), 1u) << "only the listening line is logged";
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d quorvex_printing_service .*)")))
            << lines[0];
    }
}

TEST(AgentProcess, PortInUseEndsWithStatusOne) {
    TempDir dir;
    std::uint16_t port = 0;
    int holder = ListenOnFreePort(port);
    ASSERT_GE(holder, 0);

    AgentProcess agent(QVX_AGENT_BINARY, baseEnv(dir, port));
    EXPECT_EQ(agent.WaitExit(kStopLimit), 1);
    ::close(holder);
    auto lines = agent.RawLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("quorvex_printing_service listening on 127.0.0.1:" + std::to_string(port)));
    auto stopped = agent.WaitForLine("service stopped with error: ", 0ms);
    ASSERT_TRUE(stopped);
    EXPECT_NE(stopped->find("127.0.0.1:" + std::to_string(port)), std::string::npos) << *stopped;
    EXPECT_NE(stopped->find("in use"), std::string::npos) << *stopped;
}

TEST(AgentProcess, PipelineStartFailuresOpenNoListener) {
    TempDir dir;
    fs::create_directory(dir.path() / "queue-is-a-dir");
    WriteFile(dir.path() / "plain-file", "not a directory");
    struct Case {
        std::map<std::string, std::string> env;
        std::string want;
    } cases[] = {
        {{{"QVX_TCP_WHITELIST", "10.0.0.1"}}, "service stopped with error: dispatcher: "},
        {{{"QVX_PRINTER_STUB_DIR", (dir.path() / "plain-file" / "tickets").string()}},
         "service stopped with error: dispatcher: "},
        {{{"QVX_QUEUE_FILE", (dir.path() / "queue-is-a-dir").string()}},
         "service stopped with error: load queue: cannot read queue file: "},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.want);
        auto port = FreePort();
        auto env = baseEnv(dir, port);
        for (const auto& [k, v] : tc.env) env[k] = v;
        AgentProcess agent(QVX_AGENT_BINARY, env);
        EXPECT_EQ(agent.WaitExit(kStopLimit), 1);
        auto lines = agent.RawLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(tc.want), std::string::npos) << lines[0];
        EXPECT_FALSE(Conn::Dial("127.0.0.1", port));
    }
}

// A request in progress when the interrupt comes is answered, here by the worker that goes
// on printing while the server drains; new connections are refused meanwhile, and a second
// interrupt does not cut the stop short.
TEST(AgentProcess, InterruptLetsARequestInFlightFinish) {
    TempDir dir;
    auto port = FreePort();
    auto env = baseEnv(dir, port);
    // Nothing listens on 127.0.0.72:9100: each attempt is refused at once, the second one
    // two seconds after the first, and then the job ends in error.
    env["QVX_TCP_WHITELIST"] = "127.0.0.0/8";
    env["QVX_MAX_ATTEMPTS"] = "2";
    env["QVX_BACKOFF_SECONDS"] = "2";
    AgentProcess agent(QVX_AGENT_BINARY, env);
    ASSERT_TRUE(waitListening(agent, port));

    auto c = Conn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c);
    const std::string body =
        R"({"targetHost":"127.0.0.72","operaciones":[{"nombre":"Iniciar"},{"nombre":"Corte"}]})";
    ASSERT_TRUE(c->Send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nX-Wait: 1\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));

    // The waiting request is in progress once its job is listed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool listed = false;
    while (!listed && std::chrono::steady_clock::now() < deadline) {
        auto q = Conn::Dial("127.0.0.1", port);
        if (q && q->Send("GET /jobs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            listed = q->ReadResponse(5s).find("\"id\":\"job_") != std::string::npos;
        if (!listed) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listed);

    agent.Signal(SIGINT);
    // The listener closes: wait for the refusal rather than for a fixed time.
    deadline = std::chrono::steady_clock::now() + 10s;
    bool refused = false;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        refused = !Conn::Dial("127.0.0.1", port).has_value();
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    agent.Signal(SIGINT);

    auto resp = c->ReadResponse(15s);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 502")) << resp;
    EXPECT_NE(resp.find("\"status\":\"error\""), std::string::npos) << resp;
    EXPECT_NE(resp.find("\"attempts\":2"), std::string::npos) << resp;
    EXPECT_EQ(agent.WaitExit(kStopLimit), 0);
}

// A request still running when the 10-second drain ends does not hold the stop up: the
// process ends with status 0, and a caller still waiting for its job is answered with the job
// as it stands rather than cut off.
TEST(AgentProcess, DrainLimitCutsOffALongRequest) {
    TempDir dir;
    auto port = FreePort();
    auto env = baseEnv(dir, port);
    // The first attempt is refused at once and the next one is an hour away, so a caller
    // waiting for the outcome waits for its full limit.
    env["QVX_TCP_WHITELIST"] = "127.0.0.0/8";
    env["QVX_BACKOFF_SECONDS"] = "3600";
    env["QVX_WAIT_RESULT_TIMEOUT_SECONDS"] = "120";
    AgentProcess agent(QVX_AGENT_BINARY, env);
    ASSERT_TRUE(waitListening(agent, port));

    auto c = Conn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c);
    const std::string body = R"({"targetHost":"127.0.0.73","operaciones":[{"nombre":"Iniciar"}]})";
    ASSERT_TRUE(c->Send("POST /print?wait=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(agent.WaitForLine("job_", 20s));  // the worker's first attempt is logged

    auto interrupted = std::chrono::steady_clock::now();
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.WaitExit(60s), 0);
    auto took = std::chrono::steady_clock::now() - interrupted;
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 60s);
    auto resp = c->ReadResponse(5s);
    EXPECT_TRUE(resp.starts_with("HTTP/1.1 202")) << resp;
    EXPECT_NE(resp.find("\"status\":\"pending\""), std::string::npos) << resp;
}

// A client that trickles its request headers is cut off after 5 seconds.
TEST(AgentProcess, HeaderTimeLimit) {
    TempDir dir;
    auto port = FreePort();
    AgentProcess agent(QVX_AGENT_BINARY, baseEnv(dir, port));
    ASSERT_TRUE(waitListening(agent, port));

    auto c = Conn::Dial("127.0.0.1", port);
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Send("GET /health HTTP/1.1\r\n"));
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i) {
        // One header byte every half second keeps the connection busy but never completes it.
        if (!c->Send("X")) break;
        closed = c->WaitClosed(500ms);
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_GE(elapsed, 4500ms);
    EXPECT_LT(elapsed, 12s);
    EXPECT_TRUE(getHealth(port).starts_with("HTTP/1.1 200"));  // others are not affected

    agent.Signal(SIGINT);
    EXPECT_EQ(agent.WaitExit(kStopLimit), 0);
}

// Settings come from agent.env beside the executable's real path, and relative paths are
// joined to that directory.
TEST(AgentProcess, ReadsAgentEnvBesideTheExecutable) {
    TempDir dir;
    auto exe = dir.path() / "quorvex_printing_service";
    std::error_code ec;
    fs::create_hard_link(QVX_AGENT_BINARY, exe, ec);
    if (ec) fs::copy_file(QVX_AGENT_BINARY, exe);
    // Started through a symbolic link elsewhere: the real path decides.
    TempDir elsewhere;
    fs::create_symlink(exe, elsewhere.path() / "agent");

    auto port = FreePort();
    WriteFile(dir.path() / "agent.env", "# settings\r\nQVX_PORT=" + std::to_string(port) +
                                            "\r\nQVX_PRINTER_STUB_DIR=tickets\r\n");
    AgentProcess agent((elsewhere.path() / "agent").string(), {});
    auto line = agent.WaitForLine("listening on", kStartLimit);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "quorvex_printing_service listening on 127.0.0.1:" + std::to_string(port) +
                         " (MODO STUB: las impresiones van a " + (dir.path() / "tickets").string() + ")");
    ASSERT_TRUE(waitListening(agent, port));
    agent.Signal(SIGINT);
    EXPECT_EQ(agent.WaitExit(kStopLimit), 0);
}

}  // namespace
}  // namespace qvx::testing
