/*
 * Runs the configuration loader on temporary directories and made-up environments and compares the
 * fields of the Config it returns. Most tests go through load, which writes an optional agent.env,
 * wraps a map as the environment lookup and calls detail::loadFrom with Posix path rules; tests of
 * Windows paths or of a separate data directory call loadFrom themselves. A bad setting is
 * expected to fall back to its default rather than to fail the load, so a check for 17891 often
 * means that a port was refused. The last two tests leave loading aside and check the list parsers
 * and Config::Address directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>

#include "config/detail/config_internal.h"
#include "support/test_support.h"

namespace qvx::config {
namespace {

using detail::PathStyle;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

const std::vector<std::string> kDefaultOrigins = {
    "app.quorvex.com", "pos.quorvex.com", "admin.quorvex.com", "localhost", "127.0.0.1", "::1"};
const std::vector<std::string> kDefaultWhitelist = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                    "127.0.0.1/32"};

// The lambda holds its own copy of the map, so callers may pass a temporary. A missing name gives
// nullopt and a name set to nothing gives an empty string; EnvironmentBeatsTheFileEvenWhenEmpty
// depends on that difference.
detail::EnvLookup lookupIn(const Env& env) {
    return [env](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    };
}

// Runs the loader with `dir` as the executable's directory, `file` (if any) as its agent.env
// and `env` as the process environment.
Config load(const testing::TempDir& dir, const Env& env, const std::optional<std::string>& file = std::nullopt) {
    // Nothing is removed when no file is given: an agent.env written by an earlier load in the
    // same directory is read again. Tests that reuse a directory therefore do the loads that must
    // not see a file first.
    if (file) testing::WriteFile(dir.path() / "agent.env", *file);
    return detail::loadFrom(dir.str(), lookupIn(env), PathStyle::Posix);
}

TEST(ConfigLoad, DefaultsWithNeitherFileNorEnvironment) {
    testing::TempDir dir;
    Config c = load(dir, {});
    EXPECT_EQ(c.Host, "127.0.0.1");
    EXPECT_EQ(c.Port, 17891);
    EXPECT_EQ(c.Token, "");
    EXPECT_EQ(c.AllowedOrigins, kDefaultOrigins);
    EXPECT_EQ(c.TCPWhitelist, kDefaultWhitelist);
    // An unset path stays empty instead of being joined to the directory; the queue file differs
    // because it has a default name to join.
    EXPECT_EQ(c.StubDir, "");
    EXPECT_EQ(c.QueueFile, (dir.path() / "print_queue.json").string());
    EXPECT_EQ(c.MaxAttempts, 4);
    EXPECT_EQ(c.BackoffSeconds, (std::vector<std::int64_t>{2, 4, 8}));
    EXPECT_EQ(c.JobRetention, 24h);
    EXPECT_EQ(c.JobCleanupEvery, 5min);
    EXPECT_EQ(c.PrintTCPTimeout, 8s);
    EXPECT_EQ(c.WaitResultTimeout, 20s);
    EXPECT_EQ(c.TextEncoding, "");
    EXPECT_EQ(c.Address(), "127.0.0.1:17891");
}

// One setting through the environment; everything else stays at its default.
TEST(ConfigLoad, SingleSettingFallbacks) {
    struct Case {
        const char* key;
        const char* value;
        std::function<void(const Config&)> check;
    };
    // Port takes 1 to 65535 and falls back to 17891 outside that. Spaces around a value are
    // trimmed, Unicode ones included, but text after a number spoils the whole number. Zero is
    // judged per setting: it is refused for the attempts and the result wait, and kept for the
    // print timeout, the retention, the cleanup interval and the backoff entries. In the last
    // saturating case, 9300000000 s is 9.3e18 ns, just above the signed 64-bit limit of about
    // 9.22e18.
    const Case cases[] = {
        {"QVX_PORT", "0", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "-1", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "65536", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "65535", [](const Config& c) { EXPECT_EQ(c.Port, 65535); }},
        {"QVX_PORT", "1", [](const Config& c) { EXPECT_EQ(c.Port, 1); }},
        {"QVX_PORT", "+8080", [](const Config& c) { EXPECT_EQ(c.Port, 8080); }},
        {"QVX_PORT", " \t8080\u00a0\u3000", [](const Config& c) { EXPECT_EQ(c.Port, 8080); }},
        {"QVX_PORT", "8080 # comment", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "80x", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "+-80", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "99999999999999999999", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},
        {"QVX_PORT", "\xef\xbc\x98\xef\xbc\x90", [](const Config& c) { EXPECT_EQ(c.Port, 17891); }},  // full-width digits
        {"QVX_HOST", "  ", [](const Config& c) { EXPECT_EQ(c.Host, "127.0.0.1"); }},
        {"QVX_HOST", " 0.0.0.0 ", [](const Config& c) { EXPECT_EQ(c.Address(), "0.0.0.0:17891"); }},
        {"QVX_TOKEN", "\u2003s3cret\u2003", [](const Config& c) { EXPECT_EQ(c.Token, "s3cret"); }},
        {"QVX_MAX_ATTEMPTS", "0", [](const Config& c) { EXPECT_EQ(c.MaxAttempts, 4); }},
        {"QVX_MAX_ATTEMPTS", "diez", [](const Config& c) { EXPECT_EQ(c.MaxAttempts, 4); }},
        {"QVX_MAX_ATTEMPTS", "1", [](const Config& c) { EXPECT_EQ(c.MaxAttempts, 1); }},
        {"QVX_BACKOFF_SECONDS", "5, x, -3, 0, 10",
         [](const Config& c) { EXPECT_EQ(c.BackoffSeconds, (std::vector<std::int64_t>{5, 0, 10})); }},
        {"QVX_BACKOFF_SECONDS", "-1", [](const Config& c) { EXPECT_EQ(c.BackoffSeconds, (std::vector<std::int64_t>{2, 4, 8})); }},
        {"QVX_BACKOFF_SECONDS", "3,3,,1", [](const Config& c) { EXPECT_EQ(c.BackoffSeconds, (std::vector<std::int64_t>{3, 3, 1})); }},
        {"QVX_WAIT_RESULT_TIMEOUT_SECONDS", "0", [](const Config& c) { EXPECT_EQ(c.WaitResultTimeout, 20s); }},
        {"QVX_WAIT_RESULT_TIMEOUT_SECONDS", "-4", [](const Config& c) { EXPECT_EQ(c.WaitResultTimeout, 20s); }},
        {"QVX_WAIT_RESULT_TIMEOUT_SECONDS", "3", [](const Config& c) { EXPECT_EQ(c.WaitResultTimeout, 3s); }},
        {"QVX_PRINT_TCP_TIMEOUT_SECONDS", "0", [](const Config& c) { EXPECT_EQ(c.PrintTCPTimeout, 0s); }},
        {"QVX_PRINT_TCP_TIMEOUT_SECONDS", "-2", [](const Config& c) { EXPECT_EQ(c.PrintTCPTimeout, -2s); }},
        {"QVX_JOB_RETENTION_MINUTES", "0", [](const Config& c) { EXPECT_EQ(c.JobRetention, 0s); }},
        {"QVX_JOB_RETENTION_MINUTES", "-10", [](const Config& c) { EXPECT_EQ(c.JobRetention, -10min); }},
        {"QVX_JOB_CLEANUP_EVERY_MINUTES", "0", [](const Config& c) { EXPECT_EQ(c.JobCleanupEvery, 0s); }},
        // Counts beyond the nanosecond range saturate instead of wrapping around.
        {"QVX_JOB_RETENTION_MINUTES", "9223372036854775807",
         [](const Config& c) { EXPECT_EQ(c.JobRetention, Duration::max()); }},
        {"QVX_JOB_CLEANUP_EVERY_MINUTES", "-9223372036854775808",
         [](const Config& c) { EXPECT_EQ(c.JobCleanupEvery, Duration::min()); }},
        {"QVX_WAIT_RESULT_TIMEOUT_SECONDS", "9300000000",
         [](const Config& c) { EXPECT_EQ(c.WaitResultTimeout, Duration::max()); }},
        {"QVX_ALLOWED_ORIGINS", " , ,, ", [](const Config& c) { EXPECT_EQ(c.AllowedOrigins, kDefaultOrigins); }},
        {"QVX_ALLOWED_ORIGINS", " b.example , a.example,b.example ",
         [](const Config& c) { EXPECT_EQ(c.AllowedOrigins, (std::vector<std::string>{"b.example", "a.example", "b.example"})); }},
        {"QVX_TCP_WHITELIST", "10.1.0.0/16", [](const Config& c) { EXPECT_EQ(c.TCPWhitelist, (std::vector<std::string>{"10.1.0.0/16"})); }},
        {"QVX_TCP_WHITELIST", "not-a-network", [](const Config& c) { EXPECT_EQ(c.TCPWhitelist, (std::vector<std::string>{"not-a-network"})); }},
        {"QVX_QUEUE_FILE", "/var/lib/qvx/q.json", [](const Config& c) { EXPECT_EQ(c.QueueFile, "/var/lib/qvx/q.json"); }},
        {"QVX_TEXT_ENCODING", " cp858\t", [](const Config& c) { EXPECT_EQ(c.TextEncoding, "cp858"); }},
    };
    testing::TempDir dir;
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.key) + "=" + tc.value);
        tc.check(load(dir, {{tc.key, tc.value}}));
    }
}

// Relative paths are normalised as well as joined: the doubled slash and the dot vanish from
// data//./queue.json, and ../tickets climbs out of the executable's directory to a sibling of it.
TEST(ConfigLoad, RelativePathsJoinTheExecutableDirectory) {
    testing::TempDir dir;
    Config c = load(dir, {{"QVX_QUEUE_FILE", "data//./queue.json"}, {"QVX_PRINTER_STUB_DIR", "../tickets"}});
    EXPECT_EQ(c.QueueFile, (dir.path() / "data" / "queue.json").string());
    EXPECT_EQ(c.StubDir, (dir.path().parent_path() / "tickets").string());

    // When the executable's directory is unknown, relative paths stay relative to the working
    // directory.
    Config here = detail::loadFrom(".", lookupIn({{"QVX_PRINTER_STUB_DIR", "tickets"}}), PathStyle::Posix);
    EXPECT_EQ(here.QueueFile, "print_queue.json");
    EXPECT_EQ(here.StubDir, "tickets");
}

// Three separate directories show which one each path comes from. agent.env is looked up beside
// the executable and read through the link, while the relative paths in it resolve against the
// data directory passed as the last argument, not against the link's folder or its target's.
TEST(ConfigLoad, ADataDirectoryTakesRelativePathsButAgentEnvStaysBesideTheExecutable) {
    // The packaged layout: the program's folder is read-only and links agent.env from /etc.
    testing::TempDir exe, data, etc;
    testing::WriteFile(etc.path() / "agent.env", "QVX_PRINTER_STUB_DIR=stub\nQVX_LOG_FILE=\"logs/a b.log\"\n");
    std::filesystem::create_symlink(etc.path() / "agent.env", exe.path() / "agent.env");
    Config c = detail::loadFrom(exe.str(), lookupIn({}), PathStyle::Posix, data.str());
    EXPECT_EQ(c.QueueFile, (data.path() / "print_queue.json").string());
    EXPECT_EQ(c.StubDir, (data.path() / "stub").string());
    // Quotes are part of the value, wherever the file is read from.
    EXPECT_EQ(c.LogFile, (data.path() / "\"logs" / "a b.log\"").string());
    Config abs = detail::loadFrom(exe.str(), lookupIn({{"QVX_QUEUE_FILE", "/srv/q.json"}}), PathStyle::Posix, data.str());
    EXPECT_EQ(abs.QueueFile, "/srv/q.json");
}

// The path style is an argument, not a property of the machine, so the Windows results can be
// checked as plain strings on a Posix host.
TEST(ConfigLoad, LogFileIsOffByDefaultAndResolvedLikeTheQueue) {
    testing::TempDir dir;
    EXPECT_EQ(load(dir, {}).LogFile, "");
    EXPECT_EQ(load(dir, {{"QVX_LOG_FILE", " logs/agent.log "}}).LogFile, (dir.path() / "logs" / "agent.log").string());
    EXPECT_EQ(load(dir, {}, "QVX_LOG_FILE=/var/log/qvx.log\n").LogFile, "/var/log/qvx.log");
    EXPECT_EQ(detail::loadFrom("C:\\agent", lookupIn({{"QVX_LOG_FILE", "agent.log"}}), PathStyle::Windows).LogFile,
              "C:\\agent\\agent.log");
    EXPECT_EQ(detail::defaultServiceLogFile("C:\\Program Files\\Q", PathStyle::Windows),
              "C:\\Program Files\\Q\\agent.log");
}

TEST(ConfigLoad, PrintersFileAndTextControls) {
    testing::TempDir dir;
    Config none = load(dir, {});
    EXPECT_EQ(none.PrintersFile, "");
    EXPECT_FALSE(none.StripTextControls);
    EXPECT_EQ(load(dir, {{"QVX_PRINTERS_FILE", " conf/printers.json "}}).PrintersFile,
              (dir.path() / "conf" / "printers.json").string());
    EXPECT_EQ(load(dir, {}, "QVX_PRINTERS_FILE=/etc/qvx/p.json\n").PrintersFile, "/etc/qvx/p.json");
    EXPECT_EQ(detail::loadFrom("C:\\agent", lookupIn({{"QVX_PRINTERS_FILE", "printers.json"}}), PathStyle::Windows)
                  .PrintersFile,
              "C:\\agent\\printers.json");
    // The word strip turns the option on, trimmed and in either case; the other words and an empty
    // value leave it off. The agent.env left by the load above sets another key and does not
    // interfere.
    for (auto [value, strip] : {std::pair{"strip", true}, {" STRIP ", true}, {"keep", false}, {"yes", false}, {"", false}}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(load(dir, {{"QVX_TEXT_CONTROLS", value}}).StripTextControls, strip);
    }
}

// A drive followed by a backslash, or a share that starts with two, counts as absolute and is kept
// as given. \q.json names no drive and is joined to the directory, and D:q.json has no backslash
// after its colon, so it is appended whole. Forward slashes in a relative path become backslashes,
// and an empty value takes the default name.
TEST(ConfigLoad, WindowsPathRules) {
    struct Case {
        const char* queueFile;
        const char* want;
    } cases[] = {
        {"", "C:\\agent\\print_queue.json"},
        {"data\\queue.json", "C:\\agent\\data\\queue.json"},
        {"data/queue.json", "C:\\agent\\data\\queue.json"},
        {"D:\\q.json", "D:\\q.json"},
        {"\\\\srv\\share\\q.json", "\\\\srv\\share\\q.json"},
        {"\\q.json", "C:\\agent\\q.json"},
        {"D:q.json", "C:\\agent\\D:q.json"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.queueFile);
        Config c = detail::loadFrom("C:\\agent", lookupIn({{"QVX_QUEUE_FILE", tc.queueFile}}), PathStyle::Windows);
        EXPECT_EQ(c.QueueFile, tc.want);
    }
}

TEST(ConfigLoad, FileParsing) {
    testing::TempDir dir;
    Config c = load(dir, {},
                    "# a comment\r\n"
                    "   # an indented comment\n"
                    "\n"
                    "no equals sign here\n"
                    " = orphan value\n"
                    "QVX_TOKEN = a=b=c \r\n"
                    "QVX_HOST=\"10.0.0.5\"\n"
                    "qvx_port=1234\n"
                    "QVX_MAX_ATTEMPTS=2\n"
                    "QVX_MAX_ATTEMPTS=7\n"
                    "UNRELATED=1\n"
                    "\tQVX_BACKOFF_SECONDS\t=\t1,2\t\n"
                    "QVX_PRINTER_STUB_DIR=/srv/tickets");  // no final line feed
    // The split is at the first equals sign, so the later ones belong to the value, and trimming
    // takes the space and the carriage return at the end.
    EXPECT_EQ(c.Token, "a=b=c");
    EXPECT_EQ(c.Host, "\"10.0.0.5\"");
    // Keys match by case: qvx_port=1234 sets nothing and the port keeps its default.
    EXPECT_EQ(c.Port, 17891);
    // With a key given twice the later line wins: 2, then 7.
    EXPECT_EQ(c.MaxAttempts, 7);
    EXPECT_EQ(c.BackoffSeconds, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(c.StubDir, "/srv/tickets");
}

TEST(ConfigLoad, CodesAsImagesFlag) {
    testing::TempDir dir;
    EXPECT_FALSE(load(dir, {}).CodesAsImages);
    // The flag is on for 1 and true, after trimming and without regard to case; words such as yes,
    // 2 and 1.0 leave it off instead of raising an error.
    for (const char* on : {"1", "true", " TRUE ", "True"}) EXPECT_TRUE(load(dir, {{"QVX_CODES_AS_IMAGES", on}}).CodesAsImages) << on;
    for (const char* off : {"0", "", "yes", "2", "1.0", "truee"})
        EXPECT_FALSE(load(dir, {{"QVX_CODES_AS_IMAGES", off}}).CodesAsImages) << off;
    EXPECT_TRUE(load(dir, {}, "QVX_CODES_AS_IMAGES=1\n").CodesAsImages);
    EXPECT_FALSE(load(dir, {{"QVX_CODES_AS_IMAGES", "0"}}, "QVX_CODES_AS_IMAGES=1\n").CodesAsImages);
}

TEST(ConfigLoad, PrinterStatusCheckIsOffUnlessTurnedOn) {
    testing::TempDir dir;
    EXPECT_FALSE(load(dir, {}).CheckPrinterStatus);
    EXPECT_TRUE(load(dir, {{"QVX_CHECK_PRINTER_STATUS", " TRUE "}}).CheckPrinterStatus);
    EXPECT_FALSE(load(dir, {{"QVX_CHECK_PRINTER_STATUS", "yes"}}).CheckPrinterStatus);
    EXPECT_TRUE(load(dir, {}, "QVX_CHECK_PRINTER_STATUS=1\n").CheckPrinterStatus);
}

TEST(ConfigLoad, ByteOrderMarkStaysInTheFirstKey) {
    testing::TempDir dir;
    // The mark's three bytes become part of the first key, which then matches no setting, so 1234
    // is not used; the second line is unaffected. In the literal the escape \xBF ends at Q, which
    // is not a hex digit.
    Config c = load(dir, {}, "\xEF\xBB\xBFQVX_PORT=1234\nQVX_MAX_ATTEMPTS=9\n");
    EXPECT_EQ(c.Port, 17891);
    EXPECT_EQ(c.MaxAttempts, 9);
}

TEST(ConfigLoad, EnvironmentBeatsTheFileEvenWhenEmpty) {
    testing::TempDir dir;
    const std::string file = "QVX_PORT=1234\nQVX_TOKEN=from-file\nQVX_HOST=10.0.0.1\nQVX_TEXT_ENCODING=auto\n";
    Config c = load(dir, {{"QVX_PORT", ""}, {"QVX_TOKEN", "  from-env  "}}, file);
    // The empty variable hides the file's 1234, and an empty port then falls back to the built-in
    // default, not to the file.
    EXPECT_EQ(c.Port, 17891);
    EXPECT_EQ(c.Token, "from-env");
    EXPECT_EQ(c.Host, "10.0.0.1");
    EXPECT_EQ(c.TextEncoding, "auto");
}

// A line of 65536 bytes or more ends the reading: settings before it stay, it and the ones after
// it are lost, and the load still returns a Config.
TEST(ConfigLoad, LongLineEndsReading) {
    struct Case {
        std::size_t lineBytes;  // bytes of the long line before its line feed, CR included
        bool crlf;
        bool laterLineRead;
    } cases[] = {
        {65535, false, true},
        {65536, false, false},
        {65536, true, false},  // the carriage return counts
        {65535, true, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.lineBytes);
        testing::TempDir dir;
        // Two bytes go to X= and one to the carriage return if there is one: for 65535 with CRLF
        // that is 2 + 65532 + 1. The assertion below guards this sum, since being one byte off can
        // move a case across the limit.
        std::string longLine = "X=" + std::string(tc.lineBytes - 2 - (tc.crlf ? 1 : 0), 'v') + (tc.crlf ? "\r" : "");
        ASSERT_EQ(longLine.size(), tc.lineBytes);
        Config c = load(dir, {}, "QVX_MAX_ATTEMPTS=3\n" + longLine + "\nQVX_PORT=1234\n");
        EXPECT_EQ(c.MaxAttempts, 3);
        EXPECT_EQ(c.Port, tc.laterLineRead ? 1234 : 17891);
    }
    // The same holds for a last line without a line feed.
    testing::TempDir dir;
    // This line is 10 + 65536 bytes, over the limit, and it is dropped whole: the token is empty,
    // not cut short.
    Config c = load(dir, {}, "QVX_MAX_ATTEMPTS=3\nQVX_TOKEN=" + std::string(65536, 't'));
    EXPECT_EQ(c.MaxAttempts, 3);
    EXPECT_EQ(c.Token, "");
}

TEST(ConfigLoad, UnreadableFileIsSkipped) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "agent.env");
    EXPECT_EQ(load(dir, {}).Port, 17891);

    if (::geteuid() != 0) {  // root reads regardless of permissions
        testing::TempDir locked;
        testing::WriteFile(locked.path() / "agent.env", "QVX_PORT=1234\n");
        std::filesystem::permissions(locked.path() / "agent.env", std::filesystem::perms::none);
        // Loaded without a file argument, which would write agent.env again; getting 17891 and not
        // 1234 shows that the file was not read.
        EXPECT_EQ(load(locked, {}).Port, 17891);
    }
}

// Empty entries are dropped, while order and duplicates are kept. The integer parser uses its
// fallback when no usable entry remains, so one good number is enough to replace it; 1.5 is
// dropped whole, not cut to 1.
TEST(ConfigParse, Lists) {
    using detail::parseCSVInt;
    using detail::splitCSV;
    EXPECT_TRUE(splitCSV("").empty());
    EXPECT_TRUE(splitCSV(" , ").empty());
    EXPECT_EQ(splitCSV("a"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(splitCSV("a,,b ,a"), (std::vector<std::string>{"a", "b", "a"}));
    const std::vector<std::int64_t> fb = {7};
    EXPECT_EQ(parseCSVInt("", fb), fb);
    EXPECT_EQ(parseCSVInt(" ", fb), fb);
    EXPECT_EQ(parseCSVInt("-1,-2", fb), fb);
    EXPECT_EQ(parseCSVInt("+1, 02 ,1.5", fb), (std::vector<std::int64_t>{1, 2}));
}

// An IPv6 literal needs brackets so that the port can be told from its own colons: ::1 with 17891
// gives [::1]:17891. A host already in brackets gets no second pair. Config is filled in directly
// here, so the loader's trimming and range checks take no part.
TEST(ConfigAddress, BracketsIPv6Literals) {
    struct Case {
        const char* host;
        std::int64_t port;
        const char* want;
    } cases[] = {
        {"127.0.0.1", 17891, "127.0.0.1:17891"},
        {"localhost", 80, "localhost:80"},
        {"::1", 17891, "[::1]:17891"},
        {"fe80::1%eth0", 1, "[fe80::1%eth0]:1"},
        {"[::1]", 9, "[::1]:9"},
    };
    for (const auto& tc : cases) {
        Config c;
        c.Host = tc.host;
        c.Port = tc.port;
        EXPECT_EQ(c.Address(), tc.want);
    }
}

}  // namespace
}  // namespace qvx::config
