// Generic command-line parser: tools declare their options as a table of rows,
// parse() turns an argument vector into matches or into the text, stream and
// exit status of what the program must print instead (help, version, usage
// error). Nothing here prints except exit_with() and parse_or_exit(). The texts
// are in cli_help.hpp, the value readers in cli_numbers.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace probekit::platform::cli {

// A parsed value; which alternative an argument yields is fixed by its value parser.
using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// Reads one value text; on failure returns the reason shown after
// "invalid value '{value}' for '{arg}': ".
using ValueParser = std::function<std::expected<Value, std::string>(std::string_view)>;

enum class ArgKind { Flag, Option, Positional };

struct Arg {
    std::string id;                 // key in the matches: the record's field name
    ArgKind kind = ArgKind::Flag;
    char short_name = 0;            // 0: none
    std::string long_name;          // empty: none
    std::string value_name;         // options and positionals
    std::string help;
    std::string heading;            // empty: "Arguments" for positionals, "Options" otherwise
    std::optional<std::string> default_value;  // read through the value parser when absent
    std::vector<std::string> possible_values;  // non-empty: only these words are accepted
    ValueParser parser;             // empty: the text itself (or the word) as std::string
    std::vector<std::string> conflicts_with;   // ids
    std::vector<std::string> requires_args;    // ids
    bool required = false;
    bool multiple = false;          // positionals only: one or more values

    // Table rows read best as one chained expression per row.
    static Arg flag(std::string id, char letter, std::string help) {
        Arg a;
        a.id = std::move(id);
        a.short_name = letter;
        a.help = std::move(help);
        return a;
    }
    static Arg option(std::string id, char letter, std::string value_name, std::string help) {
        Arg a = flag(std::move(id), letter, std::move(help));
        a.kind = ArgKind::Option;
        a.value_name = std::move(value_name);
        return a;
    }
    static Arg positional(std::string id, std::string value_name, std::string help) {
        Arg a = option(std::move(id), 0, std::move(value_name), std::move(help));
        a.kind = ArgKind::Positional;
        return a;
    }
    Arg&& long_form(std::string name) && { long_name = std::move(name); return std::move(*this); }
    Arg&& under(std::string section) && { heading = std::move(section); return std::move(*this); }
    Arg&& defaults_to(std::string text) && { default_value = std::move(text); return std::move(*this); }
    Arg&& one_of(std::vector<std::string> list) && { possible_values = std::move(list); return std::move(*this); }
    Arg&& parsed_by(ValueParser p) && { parser = std::move(p); return std::move(*this); }
    Arg&& conflicts(std::vector<std::string> ids) && { conflicts_with = std::move(ids); return std::move(*this); }
    Arg&& needs(std::vector<std::string> ids) && { requires_args = std::move(ids); return std::move(*this); }
    Arg&& mandatory() && { required = true; return std::move(*this); }
    Arg&& many() && { multiple = true; return std::move(*this); }
};

// A named set of arguments; carries no rule, only answers contains(id).
struct Group {
    std::string id;
    std::vector<std::string> args;
};

struct Command {
    std::string name;
    std::string version;            // version text is "{name} {version}"
    std::string about;
    std::vector<Arg> args;
    std::vector<Group> groups;
    bool builtin_help_version = true;  // -h/--help and -V/--version

    Command& arg(Arg a) {
        args.push_back(std::move(a));
        return *this;
    }
    Command& group(Group g) {
        groups.push_back(std::move(g));
        return *this;
    }
};

enum class Stream { Stdout, Stderr };

// What the program prints instead of running, and the status it then exits with.
struct Outcome {
    std::string text;
    Stream stream = Stream::Stderr;
    int status = 2;
};

enum class Source { Default, CommandLine };

class Matches {
public:
    // Given on the command line or filled from a default (flags always are).
    bool contains(std::string_view id) const;
    std::optional<Source> source(std::string_view id) const;

    // Takes the single value of id out of the matches; none when absent. A type
    // that the argument's parser does not produce is a programming error (status 101).
    template <class T>
    std::optional<T> remove_one(std::string_view id) {
        auto v = take(id);
        if (!v || v->empty()) return std::nullopt;
        return std::move(checked_get<T>(v->front(), id));
    }
    template <class T>
    std::optional<std::vector<T>> remove_many(std::string_view id) {
        auto v = take(id);
        if (!v) return std::nullopt;
        std::vector<T> out;
        for (auto& value : *v) out.push_back(std::move(checked_get<T>(value, id)));
        return out;
    }

    // Used by the parser.
    struct Entry {
        std::string id;
        std::vector<Value> values;
        Source source = Source::CommandLine;
    };
    std::vector<Entry> entries;  // in order of first appearance, defaults last
    std::vector<Group> groups;

private:
    std::optional<std::vector<Value>> take(std::string_view id);
    template <class T>
    static T& checked_get(Value& v, std::string_view id) {
        if (auto* p = std::get_if<T>(&v)) return *p;
        type_mismatch(id);
    }
    [[noreturn]] static void type_mismatch(std::string_view id);
};

using ParseResult = std::expected<Matches, Outcome>;

// Parses args (args[0] is the program path, whose last component names the
// program in usage lines). Pure: the decision and every text are in the result.
ParseResult parse(const Command& cmd, std::span<const std::string> args);
ParseResult parse(const Command& cmd, int argc, char** argv);

// Prints the outcome on its stream and exits with its status.
[[noreturn]] void exit_with(const Outcome& outcome);
// parse(), ending the process on help, version or a usage error.
Matches parse_or_exit(const Command& cmd, int argc, char** argv);

// A record-conversion failure: "the following required argument was not provided: {field}",
// rendered against cmd.
Outcome missing_field(const Command& cmd, std::string_view field);

}  // namespace probekit::platform::cli
