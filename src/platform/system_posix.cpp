/*
 * Linux and POSIX calls behind the platform's random bytes, calendar, thread and standard error
 * functions, each working on its own with no shared state.
 */
#include "platform/system.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qvx::platform {

bool RandomBytes(std::span<std::uint8_t> out) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `done` until the span is full; an empty span succeeds without a call.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::tm{};
    return tm;
}

std::tm UtcTime(std::time_t t) {
    std::tm tm{};
    if (::gmtime_r(&t, &tm) == nullptr) return std::tm{};
    return tm;
}

std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return 0;
    // tm_gmtoff includes daylight saving in force at that instant; five hours west of UTC gives
    // -18000.
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

void LowerThreadPriority() {
#ifdef __linux__
    // On Linux a nice value belongs to the thread named by its id.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
#endif
}

void NameThread(std::string_view name) {
    // The sixteenth byte stays zero as the terminator; Linux refuses a longer name outright
    // instead of cutting it.
    char shortName[16] = {};
    name.copy(shortName, sizeof shortName - 1);
    (void)pthread_setname_np(pthread_self(), shortName);
}

void WriteStderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(2, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace qvx::platform
