#pragma once
// The operating-system services besides files and sockets: random bytes, the local calendar,
// the process's standard error, and which platform's rules the build follows.

#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

namespace qvx::platform {

// True in the Windows build. Code that must follow Windows rules on any host (path styles in
// tests) takes the rule as a value; this only picks the running platform's.
#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Fills `out` from the system's cryptographic source. False when the source failed.
bool RandomBytes(std::span<std::uint8_t> out);

// The calendar fields of an instant in the local time zone, and in UTC. All zero when the
// system cannot tell.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);

// Offset east of UTC, in seconds, of the local time zone at the given instant.
std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds);

// Writes `text` to standard error in as few calls as the platform allows, so that other
// processes sharing the stream see whole lines. Failures are dropped: there is nowhere left to
// report them.
void WriteStderr(std::string_view text);

// Lowers the calling thread's scheduling priority a little, for background work (drawing
// previews) that must give way to the threads answering requests. Best effort.
void LowerThreadPriority();

// Names the calling thread as debuggers, `ps -L`, `top -H` and Process Explorer show it. Linux
// keeps the first 15 bytes. Best effort.
void NameThread(std::string_view name);

}  // namespace qvx::platform
