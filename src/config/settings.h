#pragma once
// Every setting the agent reads, with the default it falls back to and a one-line note: the
// source of the commented agent.env templates that the packages ship, so that a setting added
// to the code cannot be left out of them.

#include <span>
#include <string>
#include <string_view>

namespace qvx::config {

struct Setting {
    std::string_view Key;
    // The value in effect when the key is absent, written as agent.env would hold it.
    std::string_view Default;
    // One line, for the template's comment above the setting.
    std::string_view Note;
};

// In the order the templates list them.
std::span<const Setting> Settings();

// The agent.env a package installs.
enum class TemplateFlavour {
    Linux,    // /etc/quorvex-printing-service/agent.env, line feeds
    Windows,  // beside the .exe, carriage return and line feed
};

// Every setting commented out with its default, so removing one "#" changes one setting.
std::string RenderEnvTemplate(TemplateFlavour flavour);

}  // namespace qvx::config
