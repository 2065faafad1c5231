/*
 * Runs programs as child processes with their output caught in a file, and builds a throwaway
 * cupsd on top of that. Construction goes in a fixed order: directories, both configuration files,
 * CUPS_SERVER, the server process, then polling its socket until it answers. A server that cannot
 * be started or does not come up is reported through startError_. pid_ links the start to Stop: it
 * is non-negative only while there is a child still to be signalled and reaped.
 */
#include "printout/print_service.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

extern char** environ;

namespace qvx::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts argv[0] as given, with no PATH search, so argv must not be empty and its first element
// must be a path. Gives the child's pid, or -1 when it could not be started; the caller has to
// reap it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& outputPath) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Has to follow the open of descriptor 1. Both streams then share one file offset, so errors
    // and normal output interleave instead of overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child to end within the limit; its exit status, or -1 when it was killed.
int reap(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // An exit with code 3 gives 3; a child ended by a signal has no exit code and gives -1.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        // Checked after waitpid, so a child that has already ended is still reported properly with
        // a limit of zero. Past the limit, the blocking wait after SIGKILL keeps a zombie from
        // staying behind.
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        // A child's end gives no event we can wait on with a limit here; poll gently.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// True once something listens on the socket. A missing socket file and a refused connection both
// count as not yet; the connection is closed without sending anything.
bool answers(const std::string& socketPath) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the last byte is left alone, so the path stays terminated.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, int limitSeconds) {
    TempDir tmp;
    std::string out = (tmp.path() / "output").string();
    ProgramResult r;
    pid_t pid = spawn(argv, out);
    if (pid < 0) {
        r.output = "cannot start " + argv[0];
        return r;
    }
    r.status = reap(pid, std::chrono::seconds(limitSeconds));
    // Read only after the child was reaped, so the file holds all it wrote, or what it wrote
    // before being killed at the limit.
    r.output = ReadFile(out);
    return r;
}

PrivatePrintService::PrivatePrintService() {
    const fs::path& d = dir_.path();
    socket_ = (d / "cups.sock").string();
    for (const char* sub : {"spool", "spool/tmp", "cache", "state", "log"}) fs::create_directories(d / sub);
    // The backends run as an unprivileged user and must reach the spool files.
    fs::permissions(d, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(d / "spool", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    // The default policy requires no user for any operation, which lets AddRawQueue run lpadmin
    // without a password.
    WriteFile(d / "cupsd.conf",
              "Listen " + socket_ + "\n"
              "LogLevel warn\n"
              "Browsing No\n"
              "WebInterface No\n"
              "DefaultAuthType None\n"
              "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
              "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // What the server writes stays under the temporary directory; only the backends and data files
    // come from the installed CUPS.
    WriteFile(d / "cups-files.conf",
              "ServerRoot " + d.string() + "\n"
              "RequestRoot " + (d / "spool").string() + "\n"
              "TempDir " + (d / "spool/tmp").string() + "\n"
              "CacheDir " + (d / "cache").string() + "\n"
              "StateDir " + (d / "state").string() + "\n"
              "ErrorLog " + (d / "log/error_log").string() + "\n"
              "AccessLog " + (d / "log/access_log").string() + "\n"
              "PageLog " + (d / "log/page_log").string() + "\n"
              "SystemGroup root\n"
              "ServerBin /usr/lib/cups\n"
              "DataDir /usr/share/cups\n"
              "FileDevice No\n");

    ::setenv("CUPS_SERVER", socket_.c_str(), 1);
    // -f keeps cupsd in the foreground, so pid_ is the server itself. Without it the started
    // process would fork and exit, and Stop would signal the wrong one.
    pid_ = spawn({"/usr/sbin/cupsd", "-f", "-c", (d / "cupsd.conf").string(), "-s", (d / "cups-files.conf").string()},
                 (d / "log/cupsd.out").string());
    if (pid_ < 0) {
        startError_ = "cannot start /usr/sbin/cupsd";
        return;
    }
    // The server gives no readiness signal; it is ready once its socket answers.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!answers(socket_)) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped here, so its pid may be reused; clearing it keeps Stop
            // from signalling a stranger.
            pid_ = -1;
            startError_ = "cupsd ended: " + ReadFile(d / "log/cupsd.out") + ErrorLog();
            return;
        }
        if (Clock::now() >= deadline) {
            // Stopping first lets the log read below include what the server wrote while ending.
            Stop();
            startError_ = "cupsd did not answer in time: " + ErrorLog();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PrivatePrintService::~PrivatePrintService() { Stop(); }

void PrivatePrintService::Stop() {
    // Makes a second call harmless, such as the destructor's after a test has stopped the server
    // itself.
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    // Allows ten seconds for an orderly end, after which reap kills the server.
    reap(pid_, std::chrono::seconds(10));
    pid_ = -1;
}

std::string PrivatePrintService::AddRawQueue(const std::string& name, const std::string& deviceURI) {
    // No shell is involved, so names and URIs need no quoting. -E after -p enables the queue and
    // makes it accept jobs; lpadmin finds the server through the inherited CUPS_SERVER.
    auto r = RunProgram({"/usr/sbin/lpadmin", "-p", name, "-E", "-v", deviceURI});
    return r.status == 0 ? "" : "lpadmin failed: " + r.output;
}

std::string PrivatePrintService::ErrorLog() const {
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing; a log that does not exist yet
    // reads as empty.
    if (!fs::exists(dir_.path() / "log/error_log", ec)) return "";
    return ReadFile(dir_.path() / "log/error_log");
}

}  // namespace qvx::testing
