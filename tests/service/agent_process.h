#pragma once
// Runs the agent binary as a child process with a chosen environment and watches its log
// lines and its exit, every wait bounded.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvx::testing {

class AgentProcess {
public:
    // The child inherits this process's environment without any QVX_* variable, plus `env`.
    AgentProcess(const std::string& binary, const std::map<std::string, std::string>& env);
    ~AgentProcess();  // kills the child if it still runs
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // The first log line (date prefix removed) that contains `needle`, once it has appeared.
    std::optional<std::string> WaitForLine(const std::string& needle, std::chrono::milliseconds limit);
    // Every line so far, date prefix included.
    std::vector<std::string> RawLines();
    // The exit status, or nothing when the child has not ended within the limit or was killed.
    std::optional<int> WaitExit(std::chrono::milliseconds limit);
    bool Exited();
    void Signal(int sig);

private:
    void readLines(int fd);

    pid_t pid_ = -1;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool exited_ = false;
    int status_ = 0;
    std::thread reader_;
    std::thread waiter_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// A socket listening on a free port of 127.0.0.1, for tests that need the port taken; -1 on
// failure. The caller closes it.
int ListenOnFreePort(std::uint16_t& port);

// Waits until the agent accepts connections on the port, or ends, or the limit passes.
bool WaitListening(AgentProcess& agent, std::uint16_t port, std::chrono::milliseconds limit);

// A blocking TCP connection with a receive limit on every read.
class Conn {
public:
    static std::optional<Conn> Dial(const std::string& ip, std::uint16_t port);
    Conn(Conn&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    ~Conn();
    bool Send(const std::string& data);
    // Reads one HTTP response (headers and a Content-Length body); empty on close or time-out.
    std::string ReadResponse(std::chrono::milliseconds limit);
    // Waits until the peer closes the connection; false when the limit passes first.
    bool WaitClosed(std::chrono::milliseconds limit);
    int fd() const { return fd_; }

private:
    explicit Conn(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qvx::testing
