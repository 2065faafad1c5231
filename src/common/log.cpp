#include "common/log.h"

#include <ctime>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvx {
namespace {

std::mutex& logMutex() {
    static std::mutex mu;
    return mu;
}

LogSink& logSink() {
    static LogSink sink;
    return sink;
}

void writeAll(const std::string& line) {
    // One write call per line where the platform allows it, so that even other processes
    // sharing the stream see whole lines.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
#ifdef _WIN32
        int n = _write(2, p, static_cast<unsigned>(left));
#else
        ssize_t n = ::write(2, p, left);
#endif
        if (n <= 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string LogPrefixNow() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void Log(std::string_view text) {
    std::string line = LogPrefixNow();
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    std::lock_guard lock(logMutex());
    if (logSink()) {
        logSink()(line);
        return;
    }
    writeAll(line);
}

LogSink SetLogSink(LogSink sink) {
    std::lock_guard lock(logMutex());
    LogSink old = std::move(logSink());
    logSink() = std::move(sink);
    return old;
}

}  // namespace qvx
