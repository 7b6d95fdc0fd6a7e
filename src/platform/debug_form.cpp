/*
 * Renders values in a fixed debug notation: quoted and escaped text, floats with at least one
 * fractional digit, durations in the largest fitting unit, and "Name { field, ... }" records
 * assembled from field strings that are already rendered. The debug_value overloads are the entry
 * points that field rows reach by overload lookup.
 */
#include "platform/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace probekit::platform::debug_form {

std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += ch;
        }
    }
    return out + "\"";
}

std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string sign = std::signbit(v) ? "-" : "";
    double a = std::fabs(v);
    if (a == 0) return sign + "0.0";
    char buf[64];
    // The shortest round-tripping scientific form supplies the digits and exponent: 1234.5 gives
    // "1.2345e+03", digits "12345" and exponent 3, printed as "1234.5", while 5 is padded to
    // "5.0".
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto e = sci.find('e');
    std::string digits = sci.substr(0, e);
    std::erase(digits, '.');
    int exp = std::stoi(sci.substr(e + 1));
    // Outside 1e-4 up to 1e16 the exponent form is kept, without a plus sign or leading zeros:
    // 1.5e-5 prints as "1.5e-5".
    if (a >= 1e-4 && a < 1e16) {
        std::string out;
        if (exp >= 0) {
            auto int_len = static_cast<std::size_t>(exp) + 1;
            if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
            out = digits.substr(0, int_len) + "." + (digits.size() > int_len ? digits.substr(int_len) : "0");
        } else {
            // 0.00012 has exponent -4, so three zeros go after the point: "0.00012".
            out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
        return sign + out;
    }
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    return sign + mant + "e" + std::to_string(exp);
}

std::string debug_duration(std::chrono::nanoseconds d) {
    // Negative durations print as "0ns". The unit is the largest with a nonzero whole part, and
    // the fraction drops trailing zeros: 1500000000 ns is "1.5s" and 2500 ns is "2.5µs".
    auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    auto decimal = [](std::uint64_t whole, std::uint64_t frac, std::uint64_t divisor) {
        std::string s = std::to_string(whole);
        if (frac > 0) {
            s += '.';
            while (frac > 0 && divisor > 0) {
                s += static_cast<char>('0' + frac / divisor);
                frac %= divisor;
                divisor /= 10;
            }
        }
        return s;
    };
    std::uint64_t secs = total / 1000000000, sub = total % 1000000000;
    if (secs > 0) return decimal(secs, sub, 100000000) + "s";
    if (sub >= 1000000) return decimal(sub / 1000000, sub % 1000000, 100000) + "ms";
    if (sub >= 1000) return decimal(sub / 1000, sub % 1000, 100) + "µs";
    return std::to_string(sub) + "ns";
}


std::string debug_value(const std::string& v) { return debug_text(v); }
std::string debug_value(bool v) { return v ? "true" : "false"; }
std::string debug_value(double v) { return debug_float(v); }

std::string debug_struct(std::string_view name, const std::vector<std::string>& fields) {
    std::string out(name);
    // A record with no fields is just its name.
    if (fields.empty()) return out;
    out += " { ";
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k) out += ", ";
        out += fields[k];
    }
    return out + " }";
}

}  // namespace probekit::platform::debug_form
