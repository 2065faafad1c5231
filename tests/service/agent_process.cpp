/*
 * Starts a program with its output on a pipe and gives tests bounded ways to wait for what it
 * prints, how it ends and what it answers over TCP. One thread cuts the pipe into lines and
 * another reaps the child; both publish under the same mutex and wake waiting callers through the
 * same condition variable. Conn is the client side, and WaitListening joins the two by dialling
 * until the port answers or the child has ended.
 */
#include "service/agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace qvx::testing {

// Throws when the pipe or the spawn fails. Both happen before the threads start, so no thread is
// left to join.
AgentProcess::AgentProcess(const std::string& binary, const std::map<std::string, std::string>& env) {
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QVX_", 4) != 0) envText.emplace_back(*e);
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    // The pointers refer into envText, so it must be complete first: growing it afterwards could
    // move the strings.
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 1
    // and 2 lose the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child starts with default signal actions, whatever the test runner set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A blocked signal stays blocked across exec, so the mask is emptied too.
    posix_spawnattr_setsigmask(&attr, &none);
    // The two settings above take effect only when their flags are set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    // posix_spawn returns the error number rather than setting errno, hence strerror(rc) below.
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("spawn " + binary + ": " + std::strerror(rc));
    }
    // The reader sees end of file only when no write end is open, which is why the parent has
    // already closed its own.
    reader_ = std::thread([this, fd = out[0]] { readLines(fd); });
    // The only place that reaps the child. The status is stored, so WaitExit can be called
    // repeatedly and gets the same answer.
    waiter_ = std::thread([this] {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mu_);
        exited_ = true;
        status_ = status;
        cv_.notify_all();
    });
}

AgentProcess::~AgentProcess() {
    // No signal once the exit is recorded, since the number of a reaped child may be reused. The
    // kill lets waitpid return, and the child's end closes its side of the pipe, so both joins can
    // finish.
    if (!Exited()) ::kill(pid_, SIGKILL);
    waiter_.join();
    reader_.join();
}

void AgentProcess::readLines(int fd) {
    // Holds the unfinished line between reads: after "ab\ncd" the line "ab" is stored and "cd"
    // waits for the rest.
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::lock_guard lock(mu_);
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
            cv_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    // Text without a final newline still counts as a line once the pipe ends.
    if (!pending.empty()) lines_.push_back(pending);
    cv_.notify_all();
}

std::optional<std::string> AgentProcess::WaitForLine(const std::string& needle, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
        for (const auto& l : lines_) {
            if (l.find(needle) != std::string::npos) {
                // Cuts the first 20 characters, the date prefix: a 25-character line yields its
                // last 5. Shorter lines come back whole. The needle is searched in the full line,
                // prefix included.
                found = l.size() >= 20 ? l.substr(20) : l;
                return true;
            }
        }
        // The end of the child also ends the wait, so a crash at start-up does not cost the full
        // limit.
        return exited_;
    });
    if (!found) {
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) found = l.size() >= 20 ? l.substr(20) : l;
    }
    return found;
}

std::vector<std::string> AgentProcess::RawLines() {
    // Returns a copy made under the lock, because the reader may still be appending.
    std::lock_guard lock(mu_);
    return lines_;
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return exited_; })) return std::nullopt;
    // Death by signal gives the same empty result as a time-out; Exited tells the two apart.
    if (!WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
}

bool AgentProcess::Exited() {
    std::lock_guard lock(mu_);
    return exited_;
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

std::uint16_t FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back. The socket is
    // closed before returning, so another process may take the port in the meantime.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

int ListenOnFreePort(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The checks run in order and stop at the first failure; port is written only when all have
    // passed.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

bool WaitListening(AgentProcess& agent, std::uint16_t port, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !agent.Exited()) {
        // The probe connection closes again at once, so the agent sees a client that sends
        // nothing.
        if (Conn::Dial("127.0.0.1", port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a port: there is no event to wait on
    }
    return false;
}

std::optional<Conn> Conn::Dial(const std::string& ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Ownership of the descriptor moves into the result; the moved-from temporary is left with -1,
    // which its destructor skips.
    return Conn(fd);
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Conn::ReadResponse(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    char buf[4096];
    for (;;) {
        auto head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::size_t body = 0;
            auto cl = got.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", matched in exactly this spelling and only
            // before the blank line. Without it the body counts as empty.
            if (cl != std::string::npos && cl < head) body = std::stoul(got.substr(cl + 16));
            // With the blank line at 40 and a length of 5, the response is complete at 49 bytes.
            // Anything received beyond that is dropped.
            if (got.size() >= head + 4 + body) return got.substr(0, head + 4 + body);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remaining time is worked out anew each round, so a slow peer can't stretch the
        // limit. Stopping here also keeps a negative value from poll, which would wait without
        // end.
        if (left.count() <= 0) return {};
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return {};
        got.append(buf, static_cast<std::size_t>(n));
    }
}

bool Conn::WaitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        // Incoming data is read and discarded. Both an orderly close (0) and an error such as a
        // reset (-1) count as closed.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
}

}  // namespace qvx::testing
