// Any bytes as "agent.env", read through the whole loader (no environment): must never crash,
// leak or hang, and what comes out must be a usable configuration.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "common/text.h"
#include "config/detail/config_internal.h"

namespace fs = std::filesystem;
using namespace qvx::config;

namespace {

// Aborting makes the fuzzer treat a broken invariant as a crash and keep the input that caused it.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Never destroyed: the exit handler that removes it runs after static destructors would.
const std::string& exeDir() {
    // The initialiser runs once per process, so every input shares one directory. The handler it
    // registers calls exeDir() again, which works because by exit the reference is set. After an
    // abort the handler does not run and the directory stays.
    static const std::string& dir = *new std::string([] {
        std::string tmpl = (fs::temp_directory_path() / "qvx-fuzz-env-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        std::atexit([] { std::error_code ec; fs::remove_all(exeDir(), ec); });
        return tmpl;
    }());
    return dir;
}

// Fails for an empty string and for one that trimming would shorten, such as " a".
bool trimmedNonEmpty(std::string_view s) { return !s.empty() && qvx::text::TrimSpace(s) == s; }

// Cleaning twice changes nothing, in either platform's rules.
void checkClean(std::string_view p) {
    for (auto style : {detail::PathStyle::Posix, detail::PathStyle::Windows}) {
        std::string once = detail::cleanPath(p, style);
        if (detail::cleanPath(once, style) != once) broken("cleaning a clean path changed it");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& dir = exeDir();
    // Truncation keeps a long earlier input from leaving its tail behind a shorter one. The
    // temporary stream is flushed and closed at the end of this statement, before the loader opens
    // the file.
    std::ofstream(dir + "/agent.env", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    // The lookup finds no variable, so the result depends on the input file and not on the
    // machine's environment. The fixed Posix style is what lets the checks below expect a leading
    // slash.
    Config c = detail::loadFrom(dir, [](const std::string&) { return std::nullopt; }, detail::PathStyle::Posix);

    if (c.Port < 1 || c.Port > 65535 || c.MaxAttempts < 1) broken("port or attempts out of range");
    if (c.BackoffSeconds.empty() || c.AllowedOrigins.empty() || c.TCPWhitelist.empty()) broken("an empty list");
    // Zero is accepted as a back-off.
    for (auto b : c.BackoffSeconds)
        if (b < 0) broken("a negative back-off");
    for (const auto& list : {c.AllowedOrigins, c.TCPWhitelist})
        for (const auto& e : list)
            if (!trimmedNonEmpty(e)) broken("a list element empty or untrimmed");
    if (!trimmedNonEmpty(c.Host)) broken("host empty or untrimmed");
    if (c.QueueFile.empty() || c.QueueFile.front() != '/') broken("queue file not absolute");
    // Unlike the queue file, the stub directory may be empty.
    if (!c.StubDir.empty() && c.StubDir.front() != '/') broken("stub directory not absolute");
    if (c.WaitResultTimeout <= qvx::Duration::zero()) broken("wait limit not positive");
    (void)c.Address();

    checkClean(c.QueueFile);
    checkClean(c.StubDir);
    // The host is not a path; it gives the cleaner one more text that the input can shape.
    checkClean(c.Host);
    return 0;
}
