#include "config/config.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "common/text.h"
#include "config/detail/config_internal.h"
#include "platform/process.h"

namespace qvx::config {
namespace detail {
namespace {

constexpr std::string_view kEnvFileName = "agent.env";
constexpr std::string_view kQueueFileName = "print_queue.json";
constexpr std::string_view kServiceLogFileName = "agent.log";

// These stand in for a setting that is absent or does not parse; loadFrom also uses some of them
// again for values outside the accepted range.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr std::int64_t kDefaultPort = 17891;
constexpr std::int64_t kDefaultMaxAttempts = 4;
constexpr std::int64_t kDefaultRetentionMinutes = 1440;
constexpr std::int64_t kDefaultCleanupMinutes = 5;
constexpr std::int64_t kDefaultTCPTimeoutSeconds = 8;
constexpr std::int64_t kDefaultWaitSeconds = 20;

// The operator's own front-end comes first; the loopback names let pages served from this
// machine in.
const std::vector<std::string> kDefaultOrigins = {
    "app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com", "localhost", "127.0.0.1", "::1",
};
const std::vector<std::string> kDefaultWhitelist = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.1/32",
};
const std::vector<std::int64_t> kDefaultBackoff = {2, 4, 8};

// A build for a fixed layout (the Debian package: its state directory) names the folder that
// relative paths and the default queue file are taken from, since the executable's own folder
// is read-only there; otherwise that is the executable's folder.
#ifdef QVX_DATA_DIR
constexpr std::string_view kBuildDataDir = QVX_DATA_DIR;
#else
constexpr std::string_view kBuildDataDir = "";
#endif

// The keys consulted in the environment, in this order.
constexpr std::array<const char*, 21> kKeys = {
    "QVX_HOST",
    "QVX_PORT",
    "QVX_TOKEN",
    "QVX_ALLOWED_ORIGINS",
    "QVX_TCP_WHITELIST",
    "QVX_PRINTER_STUB_DIR",
    "QVX_QUEUE_FILE",
    "QVX_MAX_ATTEMPTS",
    "QVX_BACKOFF_SECONDS",
    "QVX_JOB_RETENTION_MINUTES",
    "QVX_JOB_CLEANUP_EVERY_MINUTES",
    "QVX_PRINT_TCP_TIMEOUT_SECONDS",
    "QVX_WAIT_RESULT_TIMEOUT_SECONDS",
    "QVX_TEXT_ENCODING",
    "QVX_CODES_AS_IMAGES",
    "QVX_LOG_FILE",
    "QVX_PRINTERS_FILE",
    "QVX_TEXT_CONTROLS",
    "QVX_CHECK_PRINTER_STATUS",
    "QVX_PRINT_LANES",
    "QVX_QUEUE_JOURNAL",
};

// Accepts a whole decimal number with an optional sign and nothing else: " +15 " gives 15, while
// "15s", "1.5" and "+-5" give nothing.
std::optional<std::int64_t> readInt(std::string_view s) {
    s = text::TrimSpace(s);
    std::size_t digitsAt = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // Catches both empty text and a lone sign, which is what makes reading s[0] below valid.
    if (digitsAt == s.size()) return std::nullopt;
    for (std::size_t i = digitsAt; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // from_chars takes a leading "-" but not a "+".
    if (s[0] == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The characters are known to be digits by now, so what fails here is a number too large for
    // 64 bits, such as 9223372036854775808.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Hands over empty pieces as well: "a,,b" calls fn with "a", "" and "b". Dropping them is left to
// the callers.
template <class Fn>
void forEachElement(std::string_view s, Fn fn) {
    for (;;) {
        auto comma = s.find(',');
        fn(text::TrimSpace(s.substr(0, comma)));
        // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed
        // and the loop would not end.
        if (comma == std::string_view::npos) return;
        s.remove_prefix(comma + 1);
    }
}

// A "#" starts a comment only as the first non-blank character; later in a line it belongs to the
// value. Quotes are kept as part of the value too.
void storeLine(std::string_view line, ValueTable& values) {
    line = text::TrimSpace(line);
    if (line.empty() || line[0] == '#') return;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return;
    auto key = text::TrimSpace(line.substr(0, eq));
    if (key.empty()) return;
    // The split is at the first "=", so "A=b=c" stores "b=c" under "A". A key that appears twice
    // keeps its last value.
    values.insert_or_assign(std::string(key), std::string(text::TrimSpace(line.substr(eq + 1))));
}

// On Posix a backslash is an ordinary file name character and must not split a path.
bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

// Length of the leading volume of a Windows path: "C:" or "\\host\share".
std::size_t volumeLen(std::string_view p) {
    auto sep = [](char c) { return c == '/' || c == '\\'; };
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        return 2;
    // For "\\srv\data\x" the host ends at 5 and the share at 10, so 10 is returned and "\x"
    // remains as the rooted rest. A host with nothing after it is a volume by itself.
    if (p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2])) {
        std::size_t i = 2;
        while (i < p.size() && !sep(p[i])) ++i;  // host
        if (i >= p.size()) return i;
        std::size_t share = ++i;
        while (i < p.size() && !sep(p[i])) ++i;
        if (i == share) return share - 1;  // "\\host\" without a share
        return i;
    }
    return 0;
}

}  // namespace

std::span<const char* const> consultedKeys() { return kKeys; }

// Checks the syntax only; a negative or oversized port still comes back as parsed and is left to
// loadFrom.
std::int64_t parseInt(std::string_view s, std::int64_t fallback) {
    if (s.empty()) return fallback;
    return readInt(s).value_or(fallback);
}

// Text with nothing but commas and blanks gives an empty list, which loadFrom treats like a
// setting that is absent.
std::vector<std::string> splitCSV(std::string_view s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    forEachElement(s, [&](std::string_view e) {
        if (!e.empty()) out.emplace_back(e);
    });
    return out;
}

// Bad or negative elements are skipped one by one instead of spoiling the list: "2,x,-1,8" gives
// {2, 8}. Zero is kept. The fallback applies only when no element survives.
std::vector<std::int64_t> parseCSVInt(std::string_view s, const std::vector<std::int64_t>& fallback) {
    if (s.empty()) return fallback;
    std::vector<std::int64_t> out;
    forEachElement(s, [&](std::string_view e) {
        if (auto v = readInt(e); v && *v >= 0) out.push_back(*v);
    });
    if (out.empty()) return fallback;
    return out;
}

// Reads in chunks and carries the unfinished tail of each one over in pending, so a line may span
// several chunks. Every early return keeps the entries stored so far.
void loadEnvFile(const std::string& path, ValueTable& values) {
    // The path is UTF-8 on every platform; going through char8_t keeps it so on Windows too.
    std::u8string u8(path.begin(), path.end());
    std::ifstream in(std::filesystem::path(u8), std::ios::binary);
    if (!in.is_open()) return;

    std::string pending;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            // This view points into pending, so it must be used before the erase below; storeLine
            // copies what it keeps.
            std::string_view line(pending.data() + start, nl - start);
            if (line.size() >= kMaxEnvLine) return;
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            storeLine(line, values);
            start = nl + 1;
        }
        pending.erase(0, start);
        // Stops a line whose line feed has not arrived yet, so a file without line feeds cannot
        // make pending grow without limit.
        if (pending.size() >= kMaxEnvLine) return;

        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        auto got = static_cast<std::size_t>(in.gcount());
        if (in.bad()) return;
        // The final short read sets eof but still delivers bytes, so the loop goes round once more
        // and ends here, with the last line still in pending.
        if (got == 0) {
            // The last line needs no line feed.
            if (in.eof() && !pending.empty()) storeLine(pending, values);
            return;
        }
        pending.append(chunk.data(), got);
    }
}

// A variable that is defined but empty still overwrites the file's value, which sends that setting
// back to its default.
void loadOSEnv(ValueTable& values, const EnvLookup& lookup) {
    for (const char* key : kKeys) {
        if (auto v = lookup(key)) values.insert_or_assign(key, std::string(text::TrimSpace(*v)));
    }
}

bool isAbs(std::string_view p, PathStyle style) {
    if (style == PathStyle::Posix) return !p.empty() && p[0] == '/';
    // Length 2 can only mean a drive letter, because a UNC volume has at least three characters.
    // "C:\x" passes, "C:x" does not.
    if (p.size() >= 3 && volumeLen(p) == 2 && isSep(p[2], style)) return true;
    return p.size() >= 2 && isSep(p[0], style) && isSep(p[1], style);
}

// Keeps a stack of elements and rebuilds the path from it. On Windows "C:/a/./b/../c" splits into
// "C:" and a rooted rest, b is pushed and popped again, and the result is "C:\a\c".
std::string cleanPath(std::string_view p, PathStyle style) {
    const char sep = style == PathStyle::Windows ? '\\' : '/';
    std::string vol;
    if (style == PathStyle::Windows) {
        auto n = volumeLen(p);
        vol.assign(p.substr(0, n));
        for (char& c : vol)
            if (c == '/') c = '\\';
        p.remove_prefix(n);
    }
    bool rooted = !p.empty() && isSep(p[0], style);

    std::vector<std::string_view> elems;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && isSep(p[i], style)) ++i;
        std::size_t start = i;
        while (i < p.size() && !isSep(p[i], style)) ++i;
        std::string_view e = p.substr(start, i - start);
        if (e.empty() || e == ".") continue;
        if (e == "..") {
            // A ".." already on the stack is not popped by the next one, so "../../x" keeps both.
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(e);
            }
            continue;
        }
        elems.push_back(e);
    }

    std::string out = vol;
    if (rooted) out += sep;
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k > 0) out += sep;
        out.append(elems[k]);
    }
    // "\\host\share" stands on its own; anything else empty means the current directory.
    if (elems.empty() && !rooted && (vol.empty() || vol.size() == 2)) out += '.';
    return out;
}

// Cleaning runs after joining, so ".." in rel can climb out of dir: "/opt/agent" and "../q.json"
// give "/opt/q.json".
std::string joinPath(std::string_view dir, std::string_view rel, PathStyle style) {
    if (dir.empty()) return rel.empty() ? std::string() : cleanPath(rel, style);
    if (rel.empty()) return cleanPath(dir, style);
    std::string joined(dir);
    joined += style == PathStyle::Windows ? '\\' : '/';
    joined.append(rel);
    return cleanPath(joined, style);
}

Config loadFrom(const std::string& exeDir, const EnvLookup& lookup, PathStyle style, std::string_view dataDir) {
    const std::string base(dataDir.empty() ? std::string_view(exeDir) : dataDir);
    ValueTable values;
    loadEnvFile(joinPath(exeDir, kEnvFileName, style), values);
    loadOSEnv(values, lookup);

    auto get = [&](std::string_view key) -> std::string_view {
        auto it = values.find(key);
        return it == values.end() ? std::string_view() : std::string_view(it->second);
    };
    auto trimmed = [&](std::string_view key) { return std::string(text::TrimSpace(get(key))); };

    Config c;
    c.Host = trimmed("QVX_HOST");
    c.Port = parseInt(get("QVX_PORT"), kDefaultPort);
    c.Token = trimmed("QVX_TOKEN");
    c.AllowedOrigins = splitCSV(get("QVX_ALLOWED_ORIGINS"));
    c.TCPWhitelist = splitCSV(get("QVX_TCP_WHITELIST"));
    c.StubDir = trimmed("QVX_PRINTER_STUB_DIR");
    c.QueueFile = trimmed("QVX_QUEUE_FILE");
    c.MaxAttempts = parseInt(get("QVX_MAX_ATTEMPTS"), kDefaultMaxAttempts);
    c.BackoffSeconds = parseCSVInt(get("QVX_BACKOFF_SECONDS"), kDefaultBackoff);
    c.JobRetention = Minutes(parseInt(get("QVX_JOB_RETENTION_MINUTES"), kDefaultRetentionMinutes));
    c.JobCleanupEvery = Minutes(parseInt(get("QVX_JOB_CLEANUP_EVERY_MINUTES"), kDefaultCleanupMinutes));
    c.PrintTCPTimeout = Seconds(parseInt(get("QVX_PRINT_TCP_TIMEOUT_SECONDS"), kDefaultTCPTimeoutSeconds));
    c.WaitResultTimeout = Seconds(parseInt(get("QVX_WAIT_RESULT_TIMEOUT_SECONDS"), kDefaultWaitSeconds));
    c.TextEncoding = trimmed("QVX_TEXT_ENCODING");
    c.CodesAsImages = parseFlag(get("QVX_CODES_AS_IMAGES"));
    c.PrintLanes = parseFlag(get("QVX_PRINT_LANES"));
    c.QueueJournal = parseFlag(get("QVX_QUEUE_JOURNAL"));

    if (c.Host.empty()) c.Host = kDefaultHost;
    if (c.Port < 1 || c.Port > 65535) c.Port = kDefaultPort;
    if (c.TCPWhitelist.empty()) c.TCPWhitelist = kDefaultWhitelist;
    if (c.AllowedOrigins.empty()) c.AllowedOrigins = kDefaultOrigins;
    if (c.MaxAttempts < 1) c.MaxAttempts = kDefaultMaxAttempts;
    if (c.BackoffSeconds.empty()) c.BackoffSeconds = kDefaultBackoff;
    if (c.QueueFile.empty()) {
        c.QueueFile = joinPath(base, kQueueFileName, style);
    } else if (!isAbs(c.QueueFile, style)) {
        c.QueueFile = joinPath(base, c.QueueFile, style);
    }
    if (!c.StubDir.empty() && !isAbs(c.StubDir, style)) c.StubDir = joinPath(base, c.StubDir, style);
    if (c.WaitResultTimeout <= Duration::zero()) c.WaitResultTimeout = Seconds(kDefaultWaitSeconds);
    // Resolved like the queue file, so a service's working directory (System32) never matters.
    c.LogFile = trimmed("QVX_LOG_FILE");
    if (!c.LogFile.empty() && !isAbs(c.LogFile, style)) c.LogFile = joinPath(base, c.LogFile, style);
    c.PrintersFile = trimmed("QVX_PRINTERS_FILE");
    if (!c.PrintersFile.empty() && !isAbs(c.PrintersFile, style)) c.PrintersFile = joinPath(base, c.PrintersFile, style);
    c.StripTextControls = text::EqualFoldASCII(text::TrimSpace(get("QVX_TEXT_CONTROLS")), "strip");
    c.CheckPrinterStatus = parseFlag(get("QVX_CHECK_PRINTER_STATUS"));
    return c;
}

bool parseFlag(std::string_view s) {
    s = text::TrimSpace(s);
    if (s == "1") return true;
    constexpr std::string_view kTrue = "true";
    if (s.size() != kTrue.size()) return false;
    // Setting bit 0x20 turns "T" (0x54) into "t" (0x74). For each letter of the word only its two
    // cases give that value, so no other byte matches.
    for (size_t i = 0; i < s.size(); ++i)
        if ((s[i] | 0x20) != kTrue[i]) return false;
    return true;
}

std::string defaultServiceLogFile(const std::string& exeDir, PathStyle style) {
    return joinPath(exeDir, kServiceLogFileName, style);
}

}  // namespace detail

// Host "::1" with port 17891 gives "[::1]:17891"; a host already written with brackets is not
// wrapped twice.
std::string Config::Address() const {
    // An IPv6 literal needs brackets, or the port could not be told from the address.
    if (Host.find(':') != std::string::npos && Host.front() != '[') return fmt::format("[{}]:{}", Host, Port);
    return fmt::format("{}:{}", Host, Port);
}

Config Load() {
    return detail::loadFrom(qvx::platform::ExecutableDir(), qvx::platform::LookupEnv, detail::kNativePathStyle,
                            detail::kBuildDataDir);
}

std::string DefaultServiceLogFile() {
    return detail::defaultServiceLogFile(qvx::platform::ExecutableDir(), detail::kNativePathStyle);
}

}  // namespace qvx::config
