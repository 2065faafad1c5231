#pragma once
// The process-wide logger: one line per entry on standard error, prefixed with the local
// date and time ("2026/12/16 09:30:05 "). There are no levels.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qvx {

// Writes one entry. A trailing newline is added unless the text already ends in one.
void Log(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
    Log(fmt::vformat(format, fmt::make_format_args(args...)));
}

// Tests capture entries by installing a sink, which receives each complete line (prefix and
// newline included). An empty function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view line)>;
LogSink SetLogSink(LogSink sink);

// A copy of every line in a file, for a service that has no standard error. Past the cap the
// file is renamed to "<path>.1" (replacing the older one) and a new one is started, so the two
// never hold much more than twice the cap.
inline constexpr std::uint64_t kLogFileCap = 10 * 1024 * 1024;
struct LogFileOptions {
    std::uint64_t capBytes = kLogFileCap;
};

// From now on, every line also goes to `path`, appended with one write per line. A file that
// cannot be opened is reported once on standard error and the logger carries on without it.
void OpenLogFile(const std::string& path, LogFileOptions options = {});
// Stops the copy and closes the file.
void CloseLogFile();

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefixNow();

}  // namespace qvx
