#include "common/log.h"

#include <ctime>
#include <mutex>

#include "platform/fs.h"
#include "platform/system.h"

namespace qvx {
namespace {

// As the stub folder's; the process's umask narrows it where the service is locked down.
constexpr unsigned kLogDirMode = 0755;

std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}

LogSink& logSink() {
    static LogSink sink;
    return sink;
}

// The file copy. Everything here is guarded by logMutex(), so rotation never interleaves with
// another line and a line never straddles two files.
struct FileCopy {
    std::string path;
    std::uint64_t cap = kLogFileCap;
    std::intptr_t handle = -1;
    std::uint64_t size = 0;
    bool reported = false;  // one complaint on standard error, not one per line
    bool active = false;
};

FileCopy& fileCopy() {
    static FileCopy f;
    return f;
}

void toStderrOrSink(const std::string& line) {
    if (logSink()) {
        logSink()(line);
        return;
    }
    platform::WriteStderr(line);
}

void reportOnce(FileCopy& f, std::string_view what, const Error& err) {
    if (f.reported) return;
    f.reported = true;
    toStderrOrSink(LogPrefixNow() + std::string(what) + ": " + err.message() + "\n");
}

bool openCopy(FileCopy& f) {
    // Made like the stub folder, parents and all; a failure shows in the open that follows.
    if (auto dir = platform::ParentDir(f.path); !dir.empty()) (void)platform::CreateDirs(dir, kLogDirMode);
    auto opened = platform::OpenAppend(f.path);
    if (!opened) {
        reportOnce(f, "cannot open log file", opened.error());
        return false;
    }
    f.handle = opened->handle;
    f.size = opened->size;
    return true;
}

void closeCopy(FileCopy& f) {
    platform::CloseAppend(f.handle);
    f.handle = -1;
}

void appendToFile(const std::string& line) {
    FileCopy& f = fileCopy();
    if (!f.active) return;
    // A file that could not be opened is tried again on later lines: the directory may appear
    // or the disk may be remounted.
    if (f.handle == -1 && !openCopy(f)) return;
    if (f.size > 0 && f.size + line.size() > f.cap) {
        closeCopy(f);
        if (auto st = platform::Env::Default()->RenameFile(f.path, f.path + ".1"); !st) {
            // Keeping on appending would let the file grow without bound; starting it afresh
            // loses the old lines but keeps the disk safe. The complaint names the file alone.
            reportOnce(f, "cannot rotate log file", Error::FromCode("rename " + f.path, st.error().FindCode()));
            (void)platform::Env::Default()->RemoveFile(f.path);
        }
        if (!openCopy(f)) return;
    }
    if (platform::AppendAll(f.handle, line)) f.size += line.size();
}

}  // namespace

std::string LogPrefixNow() {
    std::time_t now = std::time(nullptr);
    const std::tm tm = platform::LocalTime(now);
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Log(std::string_view text) {
    std::string line = LogPrefixNow();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(logMutex());
    appendToFile(line);
    toStderrOrSink(line);
}

void OpenLogFile(const std::string& path, LogFileOptions options) {
    std::lock_guard lock(logMutex());
    FileCopy& f = fileCopy();
    closeCopy(f);
    f = FileCopy{path, options.capBytes > 0 ? options.capBytes : kLogFileCap, -1, 0, false, true};
    openCopy(f);
}

void CloseLogFile() {
    std::lock_guard lock(logMutex());
    FileCopy& f = fileCopy();
    closeCopy(f);
    f = FileCopy{};
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink old = std::move(logSink());
    logSink() = std::move(sink);
    return old;
}

}  // namespace qvx
