/*
 * Holds the settings table against the places that must agree with it: the loader's keys and
 * defaults, the two agent.env templates under packaging, and README.md. RenderEnvTemplate turns
 * the table into template text, and the tests compare that text with the checked-in files and also
 * load it back through detail::loadFrom. Adding a setting therefore means changing the table, the
 * loader, both templates and the README together.
 */
#include "config/settings.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "config/detail/config_internal.h"
#include "support/test_support.h"

namespace qvx::config {
namespace {

using detail::PathStyle;

constexpr std::string_view kRegenerate =
    "; the table is src/config/settings.cpp, and the templates are rewritten from it with: "
    "cmake --build --preset release --target agent-env-templates";

// Every field, so that two records can be compared and a difference shows by name.
std::map<std::string, std::string> fields(const Config& c) {
    return {
        {"Host", c.Host},
        {"Port", fmt::format("{}", c.Port)},
        {"Token", c.Token},
        {"AllowedOrigins", fmt::format("{}", c.AllowedOrigins)},
        {"TCPWhitelist", fmt::format("{}", c.TCPWhitelist)},
        {"StubDir", c.StubDir},
        {"QueueFile", c.QueueFile},
        {"MaxAttempts", fmt::format("{}", c.MaxAttempts)},
        {"BackoffSeconds", fmt::format("{}", c.BackoffSeconds)},
        {"JobRetention", fmt::format("{}", c.JobRetention.count())},
        {"JobCleanupEvery", fmt::format("{}", c.JobCleanupEvery.count())},
        {"PrintTCPTimeout", fmt::format("{}", c.PrintTCPTimeout.count())},
        {"WaitResultTimeout", fmt::format("{}", c.WaitResultTimeout.count())},
        {"TextEncoding", c.TextEncoding},
        {"CodesAsImages", fmt::format("{}", c.CodesAsImages)},
        {"LogFile", c.LogFile},
    };
}

// Reports every variable as unset, so a QVX_ variable on the build machine cannot change the
// result.
detail::EnvLookup noEnvironment() {
    return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(Settings, TheTableNamesExactlyTheKeysTheAgentReads) {
    std::set<std::string> table;
    for (const Setting& s : Settings()) {
        EXPECT_TRUE(table.insert(std::string(s.Key)).second) << s.Key << " is in the settings table twice";
        EXPECT_FALSE(s.Note.empty()) << s.Key << " has no note";
        EXPECT_EQ(s.Note.find('\n'), std::string_view::npos) << s.Key << "'s note is more than one line";
    }
    std::set<std::string> read;
    // The two sets are compared in both directions: this loop finds keys that are read but not in
    // the table, the next one keys in the table that are not read.
    for (const char* key : detail::consultedKeys()) {
        read.insert(key);
        EXPECT_TRUE(table.contains(key)) << key << " is read by the agent but missing from the settings table"
                                         << kRegenerate;
    }
    for (const auto& key : table)
        EXPECT_TRUE(read.contains(key)) << key << " is in the settings table but the agent never reads it";
}

// The defaults the table states are those the loader falls back to: a file that sets every
// setting to its stated default loads the same record as no file at all, on either platform.
TEST(Settings, StatedDefaultsAreTheLoadersDefaults) {
    for (auto flavour : {TemplateFlavour::Linux, TemplateFlavour::Windows}) {
        testing::TempDir dir;
        auto style = flavour == TemplateFlavour::Windows ? PathStyle::Windows : PathStyle::Posix;
        // Loaded before agent.env is written below, so this record holds the built-in defaults
        // alone.
        auto bare = fields(detail::loadFrom(dir.str(), noEnvironment(), style));
        // The template with every "#KEY=" line switched on.
        std::string text = RenderEnvTemplate(flavour), on;
        // Each turn takes one line with its line feed, so the text must end in one: without it nl
        // would be npos and nl + 1 would wrap to 0, back to the start.
        for (std::size_t at = 0; at < text.size();) {
            auto nl = text.find('\n', at);
            std::string line = text.substr(at, nl - at + 1);
            // Just the setting lines lose their mark; lines of explanation stay comments.
            if (line.starts_with("#QVX_")) line.erase(0, 1);
            on += line;
            at = nl + 1;
        }
        testing::WriteFile(dir.path() / "agent.env", on);
        auto stated = fields(detail::loadFrom(dir.str(), noEnvironment(), style));
        for (const auto& [name, value] : bare)
            EXPECT_EQ(stated[name], value) << name << ": the template's default reads differently from the built-in one";
    }
}

struct TemplateFile {
    TemplateFlavour flavour;
    std::string path;
};

TEST(Settings, TheCheckedInTemplatesHoldEverySettingAsGenerated) {
    for (const TemplateFile& t : {TemplateFile{TemplateFlavour::Linux, "packaging/linux/agent.env"},
                                  TemplateFile{TemplateFlavour::Windows, "packaging/windows/agent.env"}}) {
        SCOPED_TRACE(t.path);
        std::string text = testing::ReadFile(std::string(QVX_SOURCE_DIR) + "/" + t.path);
        const std::string eol = t.flavour == TemplateFlavour::Windows ? "\r\n" : "\n";
        for (const Setting& s : Settings()) {
            std::string line = fmt::format("#{}={}", s.Key, s.Default);
            // The line ending on both sides makes this a whole-line match, so a default of 4 is
            // not met by a line that says 40. A failure here names the setting, which the full
            // comparison below does not.
            EXPECT_TRUE(text.find(eol + line + eol) != std::string::npos)
                << s.Key << " is missing from " << t.path << ": no line \"" << line << "\"" << kRegenerate;
        }
        // EXPECT_TRUE on the comparison keeps a failure to this message instead of printing both
        // texts.
        EXPECT_TRUE(text == RenderEnvTemplate(t.flavour)) << t.path << " differs from what the table gives" << kRegenerate;
    }
}

TEST(Settings, TheReadmeDocumentsEverySetting) {
    std::string readme = testing::ReadFile(std::string(QVX_SOURCE_DIR) + "/README.md");
    for (const Setting& s : Settings()) {
        // The line feed and the backticks pin the match to the first cell of a row, so a mention
        // in prose or a longer key does not count. The rest of the row is not compared.
        EXPECT_TRUE(readme.find(fmt::format("\n| `{}` |", s.Key)) != std::string::npos)
            << s.Key << " has no row in the settings table of README.md's Configuration section";
    }
}

}  // namespace
}  // namespace qvx::config
