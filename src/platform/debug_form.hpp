// Debug forms of configuration values, the house format of configuration dumps
// in debug records: "Some(5)", "None", "\"text\"", "1.5", "250ms".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace probekit::platform::debug_form {

// Quoted, with quotes, backslashes and control characters escaped.
std::string debug_text(std::string_view s);
// Shortest round-trip digits; plain notation from 1e-4 up to 1e16, else exponent.
std::string debug_float(double v);
// "1.5s", "250ms", "10µs", "7ns".
std::string debug_duration(std::chrono::nanoseconds d);

std::string debug_value(const std::string& v);
std::string debug_value(bool v);
std::string debug_value(double v);
template <class T>
    requires std::is_integral_v<T>
std::string debug_value(T v) {
    return std::to_string(v);
}
// A tool's own enums get a debug_value overload in their namespace (found by
// argument-dependent lookup).
template <class T>
std::string debug_value(const std::vector<T>& list);
template <class T>
std::string debug_value(const std::optional<T>& v) {
    return v ? "Some(" + debug_value(*v) + ")" : "None";
}
// "[a, b]".
template <class T>
std::string debug_value(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (k) out += ", ";
        out += debug_value(list[k]);
    }
    return out + "]";
}

// "Name { a: 1, b: None }" from fields already in "name: value" form; "Name"
// alone when there are none.
std::string debug_struct(std::string_view name, const std::vector<std::string>& fields);

}  // namespace probekit::platform::debug_form
