#pragma once
// The operating-system services the job store needs besides its files (env.h): random bytes
// for job ids, the local UTC offset, and how the platform splits a path. One implementation
// per platform, which also holds the platform's Env.

#include <cstdint>
#include <span>
#include <string>

namespace qvx::jobs::platform {

// Fills `out` from the system's cryptographic source. False when the source failed.
bool RandomBytes(std::span<std::uint8_t> out);

// Offset east of UTC, in seconds, of the local time zone at the given instant.
std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds);

// The directory part of a path ("" when it has none), as the platform separates it.
std::string ParentDir(const std::string& path);

}  // namespace qvx::jobs::platform
