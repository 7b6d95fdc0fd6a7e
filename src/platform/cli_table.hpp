// Option tables bound to a record. A row is one parser argument together with
// the record field it fills, the conversion from the parsed value and the
// field's debug form, so a tool declares each option once: the command, the
// record conversion and the record's debug form all walk the same rows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli.hpp"
#include "platform/debug_form.hpp"

namespace probekit::platform::cli {

template <class Record>
struct FieldRow {
    Arg arg;
    // Moves the parsed value of arg out of the matches into the record; false
    // when a field that needs a value (anything but an optional) found none.
    std::function<bool(Matches&, Record&)> store;
    // The field's debug form: "Some(5)", "None", "\"text\"", "true".
    std::function<std::string(const Record&)> debug;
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
}  // namespace detail

// A row whose parser yields Parsed (one of the cli::Value alternatives) and
// whose field takes convert(Parsed). An optional field stays empty without a
// value; any other field must get one (flags and options with defaults do).
template <class Parsed, class Record, class Field, class Convert>
FieldRow<Record> bind(Arg arg, Field Record::*field, Convert convert) {
    using Shape = detail::Unwrapped<Field>;
    FieldRow<Record> row;
    row.store = [id = arg.id, field, convert](Matches& matches, Record& record) {
        auto value = matches.remove_one<Parsed>(id);
        if (!value) {
            if constexpr (Shape::optional) record.*field = std::nullopt;
            return Shape::optional;
        }
        record.*field = typename Shape::type(convert(std::move(*value)));
        return true;
    };
    row.debug = [field](const Record& record) {
        using debug_form::debug_value;  // a tool's own enums are found by argument-dependent lookup
        return debug_value(record.*field);
    };
    row.arg = std::move(arg);
    return row;
}

// The same with the plain conversion: a cast for numbers, the value itself otherwise.
template <class Parsed, class Record, class Field>
FieldRow<Record> bind(Arg arg, Field Record::*field) {
    using Target = typename detail::Unwrapped<Field>::type;
    return bind<Parsed>(std::move(arg), field, [](Parsed v) { return static_cast<Target>(std::move(v)); });
}

// Adds the rows' arguments to cmd in row order.
template <class Record>
Command& add_rows(Command& cmd, const FieldTable<Record>& rows) {
    for (const auto& row : rows) cmd.arg(row.arg);
    return cmd;
}

// Fills the record row by row; the id of the first row that lacked a value it needs.
template <class Record>
std::optional<std::string> store_rows(const FieldTable<Record>& rows, Matches& matches, Record& record) {
    std::optional<std::string> missing;
    for (const auto& row : rows)
        if (!row.store(matches, record) && !missing) missing = row.arg.id;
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
