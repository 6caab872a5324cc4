/*
 * Sorts the dotted keys into a tree of sections, groups and names, then writes that tree out as
 * nested braces.
 */
#pragma once
// "kxHub.info" text from flat settings keyed "Section.Sub.key" (or
// "Section.key"), sections and groups in name order.
#include <map>
#include <string>

namespace kxtest {

inline std::string settingsFileText(const std::map<std::string, std::string>& settings)
{
    std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> tree;
    for (const auto& [key, value] : settings) {
        const auto first = key.find('.');
        // Only the first two dots split a key: "A.B.c.d" gives section A, group B, name "c.d".
        const auto second = key.find('.', first + 1);
        if (second == std::string::npos)
            tree[key.substr(0, first)][""][key.substr(first + 1)] = value;
        else
            tree[key.substr(0, first)][key.substr(first + 1, second - first - 1)][key.substr(second + 1)] = value;
    }
    std::string text = "Version 2.08\n";
    for (const auto& [section, groups] : tree) {
        text += section + "\n{\n";
        // The empty group, holding the section's own keys, sorts first, so they precede every
        // nested block.
        for (const auto& [group, values] : groups) {
            if (!group.empty())
                text += "  " + group + "\n  {\n";
            // Values go out unquoted and unescaped, so callers pass them exactly as the file needs
            // them.
            for (const auto& [name, value] : values)
                text += "    " + name + " " + value + "\n";
            if (!group.empty())
                text += "  }\n";
        }
        text += "}\n";
    }
    return text;
}

} // namespace kxtest
