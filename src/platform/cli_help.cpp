/*
 * Builds the texts a command shows about itself from its argument table: the usage line, the
 * sectioned help page, the version line, and the short forms that messages and help rows use to
 * name an argument. render_help calls usage_line and the per-argument formatters, and usage_line
 * reuses display_arg and positional_form, so a change to one form shows in usage, help and error
 * messages alike. Nothing here prints.
 */
#include "platform/cli_help.hpp"

#include <algorithm>
#include <vector>

namespace probekit::platform::cli {

namespace {

// Left column of a help row, such as "-c, --count <COUNT>"; a long-only argument is indented four
// columns so its "--" lines up under rows that have a short letter.
std::string help_left(const Arg& a) {
    if (a.kind == ArgKind::Positional) return positional_form(a, a.required);
    std::string s;
    if (a.short_name) s = std::string("-") + a.short_name;
    if (!a.long_name.empty()) s += (a.short_name ? ", --" : "    --") + a.long_name;
    if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
    return s;
}

}  // namespace

std::string positional_form(const Arg& a, bool required) {
    std::string s = required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiple) s += "...";
    return s;
}

std::string display_arg(const Arg& a) {
    if (a.kind == ArgKind::Positional) return positional_form(a, a.required);
    std::string s = !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
    if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
    return s;
}

// Adds "[OPTIONS]" when the built-in -h/-V exist or any non-positional is optional, then the
// required options in table order, then every positional: "Usage: tool [OPTIONS] <DESTINATION>".
std::string usage_line(const Command& cmd, std::string_view bin_name) {
    std::string s = "Usage: " + std::string(bin_name);
    bool optional_options = cmd.builtin_help_version;
    for (const auto& a : cmd.args)
        if (a.kind != ArgKind::Positional && !a.required) optional_options = true;
    if (optional_options) s += " [OPTIONS]";
    for (const auto& a : cmd.args)
        if (a.kind != ArgKind::Positional && a.required) s += " " + display_arg(a);
    for (const auto& a : cmd.args)
        if (a.kind == ArgKind::Positional) s += " " + positional_form(a, a.required);
    return s;
}

std::string render_version(const Command& cmd) { return cmd.name + " " + cmd.version + "\n"; }

std::string render_help(const Command& cmd, std::string_view bin_name) {
    struct Row {
        std::string left;
        std::string right;
    };
    struct Section {
        std::string heading;
        std::vector<Row> rows;
    };
    // Arguments and Options come first whatever the table order; any other heading gets its own
    // section after them, in order of first use.
    std::vector<Section> sections{{"Arguments", {}}, {"Options", {}}};
    auto section = [&](const std::string& heading) -> Section& {
        for (auto& s : sections)
            if (s.heading == heading) return s;
        sections.push_back(Section{heading, {}});
        return sections.back();
    };
    for (const auto& a : cmd.args) {
        std::string heading = !a.heading.empty() ? a.heading : a.kind == ArgKind::Positional ? "Arguments" : "Options";
        std::string right = a.help;
        // Flags never show a default; with empty help the appended text would start with a space,
        // which the next step removes.
        if (a.kind != ArgKind::Flag && a.default_value) right += " [default: " + *a.default_value + "]";
        if (!a.possible_values.empty()) right += " " + possible_values_form(a);
        if (!right.empty() && right.front() == ' ') right.erase(0, 1);
        section(heading).rows.push_back(Row{help_left(a), std::move(right)});
    }
    // The built-in rows go after the tool's own Options rows, and the version row appears only
    // when there is a version to print.
    if (cmd.builtin_help_version) {
        section("Options").rows.push_back(Row{"-h, --help", "Print help"});
        if (!cmd.version.empty()) section("Options").rows.push_back(Row{"-V, --version", "Print version"});
    }

    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += usage_line(cmd, bin_name) + "\n";
    for (const auto& s : sections) {
        // Empty sections, such as Arguments for a command without positionals, get no heading at
        // all.
        if (s.rows.empty()) continue;
        // Alignment is per section: right columns start two spaces past the widest left column, so
        // lefts of 10 and 14 characters get 6 and 2 spaces of padding.
        std::size_t width = 0;
        for (const auto& r : s.rows) width = std::max(width, r.left.size());
        out += "\n" + s.heading + ":\n";
        for (const auto& r : s.rows) {
            out += "  " + r.left;
            if (!r.right.empty()) out += std::string(width - r.left.size() + 2, ' ') + r.right;
            out += "\n";
        }
    }
    return out;
}

std::string possible_values_form(const Arg& a) {
    std::string out = "[possible values: ";
    for (std::size_t k = 0; k < a.possible_values.size(); ++k) {
        if (k) out += ", ";
        out += a.possible_values[k];
    }
    return out + "]";
}

}  // namespace probekit::platform::cli
