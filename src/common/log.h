#pragma once
// The process-wide logger: one line per entry on standard error, prefixed with the local
// date and time ("2026/12/16 09:30:05 "). There are no levels.

#include <fmt/format.h>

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

// The "YYYY/MM/DD HH:MM:SS " prefix for the current local time.
std::string LogPrefixNow();

}  // namespace qvx
