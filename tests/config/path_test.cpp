/*
 * Runs isAbs and joinPath over tables of paths, with the path style passed in as an argument, so
 * the Posix and Windows rules are both exercised on whatever platform builds the tests. Results
 * are compared as exact strings, which pins separators and cleaning as well as meaning. The checks
 * are non-fatal, and the trace names the row that failed.
 */
#include <gtest/gtest.h>

#include "config/detail/config_internal.h"

namespace qvx::config::detail {
namespace {

// On Windows a drive needs a separator after it: "D:data" and "C:" are relative, and so is
// "\\data", which has a root but no drive.
TEST(PathRules, Absolute) {
    struct Case {
        const char* path;
        bool posix;
        bool windows;
    } cases[] = {
        {"/var/lib", true, false},
        {"\\data", false, false},
        {"C:\\data", false, true},
        {"c:/data", false, true},
        {"D:data", false, false},
        {"C:", false, false},
        {"\\\\server\\share\\q.json", false, true},
        {"//server/share", true, true},
        {"data\\q.json", false, false},
        {"", false, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.path);
        EXPECT_EQ(isAbs(tc.path, PathStyle::Posix), tc.posix);
        EXPECT_EQ(isAbs(tc.path, PathStyle::Windows), tc.windows);
    }
}

// Surplus ".." steps stop at the root, which for a share is "\\\\srv\\share"; from "." there is no
// root to stop at, so "../up" survives. Under Posix a backslash is an ordinary character.
TEST(PathRules, JoinCleans) {
    struct Case {
        PathStyle style;
        const char* dir;
        const char* rel;
        const char* want;
    } cases[] = {
        {PathStyle::Posix, "/opt/qvx", "agent.env", "/opt/qvx/agent.env"},
        {PathStyle::Posix, "/opt/qvx/", "//data///q.json", "/opt/qvx/data/q.json"},
        {PathStyle::Posix, "/opt/qvx", "./a/./b/../c", "/opt/qvx/a/c"},
        {PathStyle::Posix, "/opt/qvx", "../../../x", "/x"},
        {PathStyle::Posix, "/", "agent.env", "/agent.env"},
        {PathStyle::Posix, ".", "agent.env", "agent.env"},
        {PathStyle::Posix, ".", "../up", "../up"},
        {PathStyle::Posix, ".", "a/..", "."},
        {PathStyle::Posix, "/opt", "a\\b", "/opt/a\\b"},
        {PathStyle::Windows, "C:\\agent", "data\\q.json", "C:\\agent\\data\\q.json"},
        {PathStyle::Windows, "C:\\agent", "data/./x/..//q.json", "C:\\agent\\data\\q.json"},
        {PathStyle::Windows, "C:\\", "agent.env", "C:\\agent.env"},
        {PathStyle::Windows, "C:\\agent", "..\\..\\x", "C:\\x"},
        {PathStyle::Windows, "\\\\srv\\share\\agent", "agent.env", "\\\\srv\\share\\agent\\agent.env"},
        {PathStyle::Windows, "\\\\srv\\share\\agent", "..\\..\\x", "\\\\srv\\share\\x"},
        {PathStyle::Windows, ".", "agent.env", "agent.env"},
        {PathStyle::Windows, ".", "..\\x", "..\\x"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.dir) + " + " + tc.rel);
        EXPECT_EQ(joinPath(tc.dir, tc.rel, tc.style), tc.want);
    }
}

}  // namespace
}  // namespace qvx::config::detail
