// Option tables bound to a record. A row is one parser argument together with
// the record field it fills, the conversion from the parsed value and the
// field's debug form, so a tool declares each option once: the command, the
// record conversion and the record's debug form all walk the same rows.
#pragma once

#include <optional>
#include <type_traits>
#include <string>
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
struct MemberOf;
template <class R, class F>
struct MemberOf<F R::*> {
    using record = R;
    using field = F;
};

// Rows are plain function pointers, one small pair per field: no type-erased
// closures for the 30-odd options of a tool.
template <class Parsed, auto Field, auto Convert>
bool store_field(Matches& matches, const std::string& id, typename MemberOf<decltype(Field)>::record& record) {
    using Shape = Unwrapped<typename MemberOf<decltype(Field)>::field>;
    auto value = matches.remove_one<Parsed>(id);
    if (!value) {
        if constexpr (Shape::optional) record.*Field = std::nullopt;
        return Shape::optional;
    }
    if constexpr (std::is_null_pointer_v<decltype(Convert)>)
        record.*Field = static_cast<typename Shape::type>(std::move(*value));
    else
        record.*Field = typename Shape::type(Convert(std::move(*value)));
    return true;
}

template <auto Field>
std::string debug_field(const typename MemberOf<decltype(Field)>::record& record) {
    using debug_form::debug_value;  // a tool's own enums are found by argument-dependent lookup
    return debug_value(record.*Field);
}
}  // namespace detail

// A row whose parser yields Parsed (one of the cli::Value alternatives) and
// whose field takes Convert(Parsed), or a plain cast (the value itself for
// text) without Convert. An optional field stays empty without a value; any
// other field must get one (flags and options with defaults do).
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

// Appends "id: debug form, " for every row, in row order.
template <class Record>
void append_debug_fields(std::string& out, const FieldTable<Record>& rows, const Record& record) {
    for (const auto& row : rows) {
        out += row.arg.id;
        out += ": ";
        out += row.debug(record);
        out += ", ";
    }
}

}  // namespace probekit::platform::cli
