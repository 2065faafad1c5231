// The agent binary maps the CUPS client library only when the spooler or the printer listing
// is first used, and a library that cannot be loaded fails those steps with a clear text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/agent_process.h"
#include "support/test_support.h"

namespace qvx::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartLimit = 20s;  // the sanitizer builds start slowly on a busy machine

// The agent this test started: the one child of this process.
pid_t agentPid() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = ReadFile(entry.path() / "stat");
        // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid())
            return static_cast<pid_t>(std::stol(name));
    }
    return -1;
}

bool mapsCups(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libcups.so") != std::string::npos) return true;
    return false;
}

bool waitListening(AgentProcess& agent, std::uint16_t port) { return WaitListening(agent, port, kStartLimit); }

std::string request(std::uint16_t port, const std::string& method, const std::string& target,
                    const std::string& body = {}) {
    auto c = Conn::Dial("127.0.0.1", port);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty())
        req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!c || !c->Send(req + "\r\n" + body)) return {};
    return c->ReadResponse(30s);
}

TEST(CupsLoading, AgentMapsTheLibraryOnlyOnceThePrinterListingIsUsed) {
    struct Case {
        const char* name;
        bool stub;
        const char* listingStart;  // the start of the GET /printers answer
        bool mappedAfter;
    } cases[] = {
        // Stub mode lists its own printer and never asks the print service.
        {"stub mode", true, "HTTP/1.1 200", false},
        {"system spooler", false, "HTTP/1.1 500", true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempDir dir;
        auto port = FreePort();
        std::string socket = (dir.path() / "no-print-service.sock").string();
        std::map<std::string, std::string> env = {{"QVX_PORT", std::to_string(port)},
                                                  {"QVX_QUEUE_FILE", (dir.path() / "queue.json").string()},
                                                  {"CUPS_SERVER", socket}};
        if (tc.stub) env["QVX_PRINTER_STUB_DIR"] = (dir.path() / "tickets").string();
        AgentProcess agent(QVX_AGENT_BINARY, env);
        ASSERT_TRUE(waitListening(agent, port));
        pid_t pid = agentPid();
        ASSERT_GT(pid, 0);

        auto health = request(port, "GET", "/health");
        EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
        EXPECT_FALSE(mapsCups(pid)) << "mapped before any use";

        auto listing = request(port, "GET", "/printers");
        EXPECT_TRUE(listing.starts_with(tc.listingStart)) << listing;
        if (!tc.stub) {
            EXPECT_NE(listing.find("cannot query printers from cups: print service at " + socket + " is not available: "),
                      std::string::npos)
                << listing;
        }
        EXPECT_EQ(mapsCups(pid), tc.mappedAfter);
    }
}

// A library of that name without the functions, found first through LD_LIBRARY_PATH: the
// listing and the opening of the printer fail with the loader's text, and the agent goes on.
TEST(CupsLoading, MissingFunctionsFailTheListingAndTheOpening) {
    TempDir dir;
    auto port = FreePort();
    AgentProcess agent(QVX_AGENT_BINARY, {{"QVX_PORT", std::to_string(port)},
                                          {"QVX_QUEUE_FILE", (dir.path() / "queue.json").string()},
                                          {"QVX_MAX_ATTEMPTS", "1"},
                                          {"LD_LIBRARY_PATH", QVX_FAKE_CUPS_DIR}});
    ASSERT_TRUE(waitListening(agent, port));

    const std::string why = "cannot load the print service library: ";
    auto listing = request(port, "GET", "/printers");
    EXPECT_TRUE(listing.starts_with("HTTP/1.1 500")) << listing;
    EXPECT_NE(listing.find("cannot query printers from cups: " + why), std::string::npos) << listing;
    EXPECT_NE(listing.find("undefined symbol"), std::string::npos) << listing;

    auto print = request(port, "POST", "/print?wait=1",
                         R"({"nombreImpresora":"Caja","operaciones":[{"nombre":"Iniciar"}]})");
    EXPECT_TRUE(print.starts_with("HTTP/1.1 502")) << print;
    EXPECT_NE(print.find("open printer failed: " + why), std::string::npos) << print;

    EXPECT_TRUE(request(port, "GET", "/health").starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace qvx::testing
