// Option tables bound to a record. A row is one parser argument together with
// the record field it fills, the conversion from the parsed value and the
// field's debug form, so a tool declares each option once: the command, the
// record conversion and the record's debug form all walk the same rows.
// CommandLine<Record> is a tool's whole command line built on them.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/cli.hpp"
#include "platform/debug_form.hpp"

namespace probekit::platform::cli {

template <class Record>
struct FieldRow {
    Arg arg;
    // Moves the parsed value of arg (found under id) out of the matches into
    // the record; false when a field that needs a value (anything but an
    // optional) found none.
    bool (*store)(Matches& matches, const std::string& id, Record& record) = nullptr;
    // The field's debug form: "Some(5)", "None", "\"text\"", "true".
    std::string (*debug)(const Record& record) = nullptr;
};

template <class Record>
using FieldTable = std::vector<FieldRow<Record>>;

namespace detail {
template <class T>
struct Unwrapped {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {
    using element = T;
};

template <class T>
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
    using record = R;
    using field = F;
};

// Rows are plain function pointers, one small pair per field: no type-erased
// closures for the 30-odd options of a tool.
template <class Target, auto Convert, class Parsed>
Target convert_value(Parsed&& value) {
    if constexpr (std::is_null_pointer_v<decltype(Convert)>)
        return static_cast<Target>(std::forward<Parsed>(value));
    else
        return Target(Convert(std::forward<Parsed>(value)));
}

template <class Parsed, auto Field, auto Convert>
bool store_field(Matches& matches, const std::string& id, typename MemberOf<decltype(Field)>::record& record) {
    using FieldType = typename MemberOf<decltype(Field)>::field;
    if constexpr (IsList<FieldType>::value) {
        // A list row: every value in command-line order, none when absent.
        auto& list = record.*Field;
        list.clear();
        for (auto& value : matches.remove_many<Parsed>(id).value_or(std::vector<Parsed>{}))
            list.push_back(convert_value<typename IsList<FieldType>::element, Convert>(std::move(value)));
        return true;
    } else {
        using Shape = Unwrapped<FieldType>;
        auto value = matches.remove_one<Parsed>(id);
        if (!value) {
            if constexpr (Shape::optional) record.*Field = std::nullopt;
            return Shape::optional;
        }
        record.*Field = convert_value<typename Shape::type, Convert>(std::move(*value));
        return true;
    }
}

template <auto Field>
std::string debug_field(const typename MemberOf<decltype(Field)>::record& record) {
    using debug_form::debug_value;  // a tool's own enums are found by argument-dependent lookup
    return debug_value(record.*Field);
}
}  // namespace detail

// A row whose parser yields Parsed (one of the cli::Value alternatives) and
// whose field takes Convert(Parsed), or a plain cast (the value itself for
// text) without Convert. An optional field stays empty without a value, a
// std::vector field (a row of many values) takes them all or none; any other
// field must get one (flags and options with defaults do).
template <class Parsed, auto Field, auto Convert = nullptr>
FieldRow<typename detail::MemberOf<decltype(Field)>::record> bind(Arg arg) {
    return {std::move(arg), detail::store_field<Parsed, Field, Convert>, detail::debug_field<Field>};
}

// Adds the rows' arguments to cmd in row order.
template <class Record>
Command& add_rows(Command& cmd, const FieldTable<Record>& rows) {
    for (const auto& row : rows) cmd.arg(row.arg);
    return cmd;
}

// Adds the group named id that holds every argument cmd has so far.
inline Command& group_all(Command& cmd, std::string id) {
    Group all;
    all.id = std::move(id);
    for (const auto& a : cmd.args) all.args.push_back(a.id);
    return cmd.group(std::move(all));
}

// Fills the record row by row; the id of the first row that lacked a value it needs.
template <class Record>
std::optional<std::string> store_rows(const FieldTable<Record>& rows, Matches& matches, Record& record) {
    std::optional<std::string> missing;
    for (const auto& row : rows)
        if (!row.store(matches, row.arg.id, record) && !missing) missing = row.arg.id;
    return missing;
}

// "id: debug form" of every row, in row order.
template <class Record>
std::vector<std::string> debug_fields(const FieldTable<Record>& rows, const Record& record) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.arg.id + ": " + row.debug(record));
    return out;
}

// A tool's command line: the command's texts, the option rows, and the one
// step that follows conversion. The tool's fixed member functions
// (command, augment_args, from_arg_matches_mut, try_from_args, from_args)
// forward to the functions below.
template <class Record>
struct CommandLine {
    std::string record_name{};  // "PingConfig": the group of every row, the head of the debug form
    std::string name{};         // program name
    std::string version{};      // version text is "{name} {version}"
    std::string about{};
    bool builtin_help_version = true;  // false: -h/-V are the tool's own rows
    FieldTable<Record> rows{};
    // Runs once on the converted record: derived fields, fix-ups that modes
    // imply, and requests answered instead of a run (the returned Outcome).
    // Null: the record is complete as converted.
    std::expected<void, Outcome> (*after_parse)(Record& record) = nullptr;
};

// Adds the rows' arguments to cmd, then the group of all of them.
template <class Record>
Command augment_args(const CommandLine<Record>& line, Command cmd) {
    add_rows(cmd, line.rows);
    group_all(cmd, line.record_name);
    return cmd;
}

template <class Record>
Command command(const CommandLine<Record>& line) {
    Command cmd;
    cmd.name = line.name;
    cmd.version = line.version;
    cmd.about = line.about;
    cmd.builtin_help_version = line.builtin_help_version;
    return augment_args(line, std::move(cmd));
}

// Moves the parsed values into a fresh record in row order. A row without the
// value its field needs is the missing-argument usage error, rendered against
// a fresh command so it carries the tool's usage line.
template <class Record>
std::expected<Record, Outcome> from_arg_matches_mut(const CommandLine<Record>& line, Matches& matches) {
    Record record;
    if (auto missing = store_rows(line.rows, matches, record))
        return std::unexpected(missing_field(command(line), *missing));
    return record;
}

// The whole command-line step without ending the process: parse, convert,
// then the after-parse step; or what to print and the exit status instead.
template <class Record>
std::expected<Record, Outcome> try_from_args(const CommandLine<Record>& line, std::span<const std::string> args) {
    auto matches = parse(command(line), args);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto record = from_arg_matches_mut(line, *matches);
    if (!record || line.after_parse == nullptr) return record;
    if (auto done = line.after_parse(*record); !done) return std::unexpected(std::move(done.error()));
    return record;
}

// try_from_args on the process arguments; ends the process on any outcome.
template <class Record>
Record from_args(const CommandLine<Record>& line, int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto record = try_from_args(line, args);
    if (!record) exit_with(record.error());
    return std::move(*record);
}

// "Name { id: value, ... }" over the rows.
template <class Record>
std::string debug_record(const CommandLine<Record>& line, const Record& record) {
    return debug_form::debug_struct(line.record_name, debug_fields(line.rows, record));
}

}  // namespace probekit::platform::cli
