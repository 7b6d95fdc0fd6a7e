#include "platform/cli.hpp"

#include <locale.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/error.hpp"

namespace probekit::platform::cli {

namespace {

constexpr std::string_view kEmptyInt = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

// Where the character starting at `start` ends: past its UTF-8 continuation
// bytes, so a message names a whole character rather than one byte of it.
std::size_t char_end(std::string_view s, std::size_t start) {
    std::size_t end = start + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) ++end;
    return end;
}

std::string comma_list(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k) out += ", ";
        out += words[k];
    }
    return out;
}

// The last lines of every error message.
std::string error_ending(const Command& cmd) {
    return cmd.builtin_help_version ? "\n\nFor more information, try '--help'.\n" : "\n";
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
        bool ok = len > 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        if (!ok) {
            // A stray byte stands for itself, away from every real code point.
            out.push_back(0x110000u + b);
            ++i;
            continue;
        }
        char32_t cp = len == 1 ? b : b & (0xffu >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// One argument of the parse: a table row or one of the parser's own flags.
struct Spec {
    const Arg* arg = nullptr;  // null for help/version
    enum class Builtin { None, Help, Version } builtin = Builtin::None;
};

class Parser {
public:
    Parser(const Command& cmd, std::string_view bin) : cmd_(cmd), bin_(bin) {
        help_on_ = cmd.builtin_help_version;
        version_on_ = cmd.builtin_help_version && !cmd.version.empty();
        for (const auto& a : cmd.args)
            if (a.kind == ArgKind::Positional) positionals_.push_back(&a);
    }

    ParseResult run(std::span<const std::string> args) {
        std::size_t pos_index = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& s = args[i];
            if (!trailing_ && s == "--") {
                trailing_ = true;
                continue;
            }
            if (!trailing_ && s.starts_with("--")) {
                if (auto r = long_arg(args, i); !r) return std::unexpected(std::move(r.error()));
                continue;
            }
            if (!trailing_ && looks_like_option(s)) {
                if (auto r = short_cluster(args, i); !r) return std::unexpected(std::move(r.error()));
                continue;
            }
            if (pos_index >= positionals_.size()) return std::unexpected(usage_error(unexpected_arg(s)));
            const Arg& p = *positionals_[pos_index];
            if (auto r = store(p, s); !r) return std::unexpected(std::move(r.error()));
            if (!p.multiple) ++pos_index;
        }
        if (auto r = add_defaults(); !r) return std::unexpected(std::move(r.error()));
        if (auto r = check_conflicts(); !r) return std::unexpected(std::move(r.error()));
        if (auto r = check_required(); !r) return std::unexpected(std::move(r.error()));
        matches_.groups = cmd_.groups;
        return std::move(matches_);
    }

private:
    using Step = std::expected<void, Outcome>;

    std::string try_help() const { return error_ending(cmd_); }

    Outcome usage_error(std::string message) const {
        return Outcome{"error: " + message + "\n\n" + usage_line(cmd_, bin_) + try_help(), Stream::Stderr, 2};
    }
    Outcome value_error(std::string message) const {
        return Outcome{"error: " + message + try_help(), Stream::Stderr, 2};
    }
    static std::string unexpected_arg(std::string_view text) {
        return "unexpected argument '" + std::string(text) + "' found";
    }

    Outcome builtin_outcome(Spec::Builtin b) const {
        if (b == Spec::Builtin::Help) return Outcome{render_help(cmd_, bin_), Stream::Stdout, 0};
        return Outcome{render_version(cmd_), Stream::Stdout, 0};
    }

    std::optional<Spec> find_short(char c) const {
        for (const auto& a : cmd_.args)
            if (a.kind != ArgKind::Positional && a.short_name != 0 && a.short_name == c) return Spec{&a};
        if (help_on_ && c == 'h') return Spec{nullptr, Spec::Builtin::Help};
        if (version_on_ && c == 'V') return Spec{nullptr, Spec::Builtin::Version};
        return std::nullopt;
    }
    std::optional<Spec> find_long(std::string_view name) const {
        for (const auto& a : cmd_.args)
            if (a.kind != ArgKind::Positional && !a.long_name.empty() && a.long_name == name) return Spec{&a};
        if (help_on_ && name == "help") return Spec{nullptr, Spec::Builtin::Help};
        if (version_on_ && name == "version") return Spec{nullptr, Spec::Builtin::Version};
        return std::nullopt;
    }

    Matches::Entry* find_entry(std::string_view id) {
        for (auto& e : matches_.entries)
            if (e.id == id) return &e;
        return nullptr;
    }
    const Arg* find_arg(std::string_view id) const {
        for (const auto& a : cmd_.args)
            if (a.id == id) return &a;
        return nullptr;
    }

    // Error when the argument was given before (positionals with many values excepted).
    Step check_once(const Arg& a) {
        if (a.kind == ArgKind::Positional && a.multiple) return {};
        if (find_entry(a.id) != nullptr)
            return std::unexpected(usage_error("the argument '" + display_arg(a) + "' cannot be used multiple times"));
        return {};
    }

    std::expected<Value, Outcome> read_value(const Arg& a, std::string_view text) const {
        if (!a.possible_values.empty()) {
            if (std::find(a.possible_values.begin(), a.possible_values.end(), text) == a.possible_values.end()) {
                std::string msg = "invalid value '" + std::string(text) + "' for '" + display_arg(a) +
                                  "'\n  [possible values: " + comma_list(a.possible_values) + "]";
                // The most similar word above 0.7 wins; among equals the later one.
                const std::string* best = nullptr;
                double best_score = 0.0;
                for (const auto& w : a.possible_values) {
                    double score = jaro(text, w);
                    if (score > 0.7 && (best == nullptr || score >= best_score)) {
                        best = &w;
                        best_score = score;
                    }
                }
                if (best != nullptr) msg += "\n\n  tip: a similar value exists: '" + *best + "'";
                return std::unexpected(value_error(std::move(msg)));
            }
        }
        if (!a.parser) return Value{std::string(text)};
        auto v = a.parser(text);
        if (!v)
            return std::unexpected(
                value_error("invalid value '" + std::string(text) + "' for '" + display_arg(a) + "': " + v.error()));
        return std::move(*v);
    }

    Step store(const Arg& a, std::string_view text) {
        if (auto r = check_once(a); !r) return r;
        auto v = read_value(a, text);
        if (!v) return std::unexpected(std::move(v.error()));
        if (auto* e = find_entry(a.id)) {
            e->values.push_back(std::move(*v));
        } else {
            matches_.entries.push_back(Matches::Entry{a.id, {std::move(*v)}, Source::CommandLine});
        }
        return {};
    }

    Step set_flag(const Arg& a) {
        if (auto r = check_once(a); !r) return r;
        matches_.entries.push_back(Matches::Entry{a.id, {Value{true}}, Source::CommandLine});
        return {};
    }

    Outcome missing_value(const Arg& a) const {
        return value_error("a value is required for '" + display_arg(a) + "' but none was supplied");
    }

    // The value of a, which was given without an attached one, taken from the next
    // argument. One that looks like an option is parsed as an option instead: an
    // unknown one is reported as such, a known one leaves a without its value.
    // "--" ends the options and the argument after it becomes the value.
    Step separate_value(const Arg& a, std::span<const std::string> args, std::size_t& i) {
        if (i + 1 >= args.size()) return std::unexpected(missing_value(a));
        std::string_view next = args[i + 1];
        if (next == "--") {
            trailing_ = true;
            if (i + 2 >= args.size()) return std::unexpected(missing_value(a));
            i += 2;
            return store(a, args[i]);
        }
        if (!looks_like_option(next)) return store(a, args[++i]);
        if (next.starts_with("--")) {
            std::string_view body = next.substr(2);
            body = body.substr(0, body.find('='));
            if (!find_long(body)) return std::unexpected(usage_error(unexpected_arg("--" + std::string(body))));
        } else if (!find_short(next[1])) {
            return std::unexpected(usage_error(unexpected_arg(next.substr(0, char_end(next, 1)))));
        }
        return std::unexpected(missing_value(a));
    }

    // "--name", "--name=value" or "--name value".
    Step long_arg(std::span<const std::string> args, std::size_t& i) {
        const std::string& s = args[i];
        std::string_view body = std::string_view(s).substr(2);
        std::optional<std::string_view> attached;
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        auto spec = find_long(body);
        if (!spec) return std::unexpected(usage_error(unexpected_arg("--" + std::string(body))));
        if (spec->builtin != Spec::Builtin::None) {
            if (attached)
                return std::unexpected(usage_error("unexpected value '" + std::string(*attached) + "' for '--" +
                                                   std::string(body) + "' found; no more were expected"));
            return std::unexpected(builtin_outcome(spec->builtin));
        }
        const Arg& a = *spec->arg;
        if (a.kind == ArgKind::Flag) {
            if (attached)
                return std::unexpected(usage_error("unexpected value '" + std::string(*attached) + "' for '" +
                                                   display_arg(a) + "' found; no more were expected"));
            return set_flag(a);
        }
        if (!attached) return separate_value(a, args, i);
        return store(a, *attached);
    }

    Step short_cluster(std::span<const std::string> args, std::size_t& i) {
        const std::string& s = args[i];
        for (std::size_t j = 1; j < s.size(); ++j) {
            auto spec = find_short(s[j]);
            if (!spec) return std::unexpected(usage_error(unexpected_arg("-" + s.substr(j, char_end(s, j) - j))));
            if (spec->builtin != Spec::Builtin::None) return std::unexpected(builtin_outcome(spec->builtin));
            const Arg& a = *spec->arg;
            if (a.kind == ArgKind::Flag) {
                if (auto r = set_flag(a); !r) return r;
                continue;
            }
            std::string_view rest = std::string_view(s).substr(j + 1);
            if (!rest.empty()) {
                if (rest.front() == '=') rest.remove_prefix(1);
                return store(a, rest);
            }
            return separate_value(a, args, i);
        }
        return {};
    }

    Step add_defaults() {
        for (const auto& a : cmd_.args) {
            if (find_entry(a.id) != nullptr) continue;
            if (a.kind == ArgKind::Flag) {
                matches_.entries.push_back(Matches::Entry{a.id, {Value{false}}, Source::Default});
            } else if (a.default_value) {
                auto v = read_value(a, *a.default_value);
                if (!v) return std::unexpected(std::move(v.error()));
                matches_.entries.push_back(Matches::Entry{a.id, {std::move(*v)}, Source::Default});
            }
        }
        return {};
    }

    bool given(std::string_view id) const {
        for (const auto& e : matches_.entries)
            if (e.id == id && e.source == Source::CommandLine) return true;
        return false;
    }

    Step check_conflicts() {
        for (const auto& e : matches_.entries) {
            if (e.source != Source::CommandLine) continue;
            const Arg* a = find_arg(e.id);
            std::vector<std::string> others;
            for (const auto& o : matches_.entries) {
                if (o.source != Source::CommandLine || o.id == e.id) continue;
                const Arg* b = find_arg(o.id);
                bool clash = std::ranges::find(a->conflicts_with, o.id) != a->conflicts_with.end() ||
                             std::ranges::find(b->conflicts_with, e.id) != b->conflicts_with.end();
                if (clash) others.push_back(display_arg(*b));
            }
            if (others.size() == 1)
                return std::unexpected(
                    usage_error("the argument '" + display_arg(*a) + "' cannot be used with '" + others[0] + "'"));
            if (others.size() > 1) {
                std::string msg = "the argument '" + display_arg(*a) + "' cannot be used with:";
                for (const auto& o : others) msg += "\n  " + o;
                return std::unexpected(usage_error(std::move(msg)));
            }
        }
        return {};
    }

    Step check_required() {
        std::vector<const Arg*> missing;
        auto note = [&](const Arg* a) {
            if (std::ranges::find(missing, a) == missing.end()) missing.push_back(a);
        };
        for (const auto& a : cmd_.args)
            if (a.required && !given(a.id)) note(&a);
        for (const auto& e : matches_.entries) {
            if (e.source != Source::CommandLine) continue;
            for (const auto& id : find_arg(e.id)->requires_args)
                if (!given(id))
                    if (const Arg* r = find_arg(id)) note(r);
        }
        if (missing.empty()) return {};
        std::string msg = "the following required arguments were not provided:";
        for (const Arg* a : missing) {
            std::string shown = display_arg(*a);
            if (a->kind == ArgKind::Positional) shown = "<" + a->value_name + ">" + (a->multiple ? "..." : "");
            msg += "\n  " + shown;
        }
        return std::unexpected(usage_error(std::move(msg)));
    }

    const Command& cmd_;
    std::string bin_;
    bool help_on_ = true;
    bool version_on_ = true;
    bool trailing_ = false;  // after "--": only positionals
    std::vector<const Arg*> positionals_;
    Matches matches_;
};

std::string positional_form(const Arg& a, bool required) {
    std::string s = required ? "<" + a.value_name + ">" : "[" + a.value_name + "]";
    if (a.multiple) s += "...";
    return s;
}

std::string help_left(const Arg& a) {
    if (a.kind == ArgKind::Positional) return positional_form(a, a.required);
    std::string s;
    if (a.short_name) s = std::string("-") + a.short_name;
    if (!a.long_name.empty()) s += (a.short_name ? ", --" : "    --") + a.long_name;
    if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
    return s;
}

}  // namespace

// ---- Matches ----

bool Matches::contains(std::string_view id) const {
    for (const auto& e : entries)
        if (e.id == id) return true;
    for (const auto& g : groups) {
        if (g.id != id) continue;
        for (const auto& member : g.args)
            if (contains(member)) return true;
    }
    return false;
}

std::optional<Source> Matches::source(std::string_view id) const {
    for (const auto& e : entries)
        if (e.id == id) return e.source;
    return std::nullopt;
}

std::optional<std::vector<Value>> Matches::take(std::string_view id) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->id != id) continue;
        auto values = std::move(it->values);
        entries.erase(it);
        return values;
    }
    return std::nullopt;
}

void Matches::type_mismatch(std::string_view id) {
    fatal("Mismatch between definition and access of `" + std::string(id) + "`");
}

// ---- parsing ----

ParseResult parse(const Command& cmd, std::span<const std::string> args) {
    std::string_view bin = args.empty() ? std::string_view(cmd.name) : base_name(args[0]);
    return Parser(cmd, bin).run(args);
}

ParseResult parse(const Command& cmd, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return parse(cmd, args);
}

void exit_with(const Outcome& outcome) {
    std::FILE* out = outcome.stream == Stream::Stdout ? stdout : stderr;
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
    std::fflush(out);
    std::exit(outcome.status);
}

Matches parse_or_exit(const Command& cmd, int argc, char** argv) {
    auto r = parse(cmd, argc, argv);
    if (!r) exit_with(r.error());
    return std::move(*r);
}

// ---- texts ----

std::string display_arg(const Arg& a) {
    if (a.kind == ArgKind::Positional) return positional_form(a, a.required);
    std::string s = !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
    if (a.kind == ArgKind::Option) s += " <" + a.value_name + ">";
    return s;
}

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
        if (a.kind != ArgKind::Flag && a.default_value) right += " [default: " + *a.default_value + "]";
        if (!a.possible_values.empty()) right += " [possible values: " + comma_list(a.possible_values) + "]";
        if (!right.empty() && right.front() == ' ') right.erase(0, 1);
        section(heading).rows.push_back(Row{help_left(a), std::move(right)});
    }
    if (cmd.builtin_help_version) {
        section("Options").rows.push_back(Row{"-h, --help", "Print help"});
        if (!cmd.version.empty()) section("Options").rows.push_back(Row{"-V, --version", "Print version"});
    }

    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += usage_line(cmd, bin_name) + "\n";
    for (const auto& s : sections) {
        if (s.rows.empty()) continue;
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

Outcome missing_field(const Command& cmd, std::string_view field) {
    std::string text = "error: the following required argument was not provided: " + std::string(field) + "\n\n" +
                       usage_line(cmd, cmd.name) + error_ending(cmd);
    return Outcome{std::move(text), Stream::Stderr, 2};
}

// ---- readers ----

std::expected<std::int64_t, std::string> read_i64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string(kEmptyInt));
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) return std::unexpected(std::string(kInvalidDigit));
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::int64_t acc = 0;
    for (char c : text) {
        int d = digit_value(c);
        if (d >= 10) return std::unexpected(std::string(kInvalidDigit));
        if (negative) {
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_sub_overflow(acc, d, &acc))
                return std::unexpected(std::string(kTooSmall));
        } else {
            if (__builtin_mul_overflow(acc, 10, &acc) || __builtin_add_overflow(acc, d, &acc))
                return std::unexpected(std::string(kTooLarge));
        }
    }
    return acc;
}

std::expected<std::uint64_t, std::string> read_unsigned(std::string_view text, int radix, std::uint64_t max) {
    if (text.empty()) return std::unexpected(std::string(kEmptyInt));
    if (text[0] == '+' || text[0] == '-') {
        if (text.size() == 1) return std::unexpected(std::string(kInvalidDigit));
        if (text[0] == '+') text.remove_prefix(1);
    }
    std::uint64_t acc = 0;
    const auto r = static_cast<std::uint64_t>(radix);
    for (char c : text) {
        int d = digit_value(c);
        if (d >= radix) return std::unexpected(std::string(kInvalidDigit));
        if (acc > max / r || acc * r > max - static_cast<std::uint64_t>(d)) return std::unexpected(std::string(kTooLarge));
        acc = acc * r + static_cast<std::uint64_t>(d);
    }
    return acc;
}

std::expected<double, std::string> read_f64(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse float from empty string"));
    const auto invalid = std::unexpected(std::string("invalid float literal"));
    std::string_view body = text;
    if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
    auto iequals = [](std::string_view a, std::string_view word) {
        return a.size() == word.size() && std::equal(a.begin(), a.end(), word.begin(), [](char x, char y) {
                   return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
               });
    };
    bool word = iequals(body, "inf") || iequals(body, "infinity") || iequals(body, "nan");
    if (!word) {
        std::size_t i = 0, digits = 0;
        auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
        while (is_digit(i)) ++i, ++digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (is_digit(i)) ++i, ++digits;
        }
        if (digits == 0) return invalid;
        if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            if (!is_digit(i)) return invalid;
            while (is_digit(i)) ++i;
        }
        if (i != body.size()) return invalid;
    }
    // The text now holds only the forms above, which strtod reads the same way
    // (correctly rounded, overflow to infinity); the C locale keeps '.' the point.
    std::string copy(text);
    locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
    if (c_locale == static_cast<locale_t>(nullptr)) fatal("cannot create the C locale");
    double v = strtod_l(copy.c_str(), nullptr, c_locale);
    freelocale(c_locale);
    return v;
}

ValueParser int_range(std::int64_t min, std::int64_t max) {
    return [min, max](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_i64(text);
        if (!v) return std::unexpected(v.error());
        if (*v < min || *v > max)
            return std::unexpected(std::to_string(*v) + " is not in " + std::to_string(min) + "..=" + std::to_string(max));
        return Value{*v};
    };
}

ValueParser unsigned_size() {
    return [](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_unsigned(text, 10, UINT64_MAX);
        if (!v) return std::unexpected(v.error());
        return Value{*v};
    };
}

ValueParser float64() {
    return [](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_f64(text);
        if (!v) return std::unexpected(v.error());
        return Value{*v};
    };
}

ValueParser seconds() {
    return [](std::string_view text) -> std::expected<Value, std::string> {
        auto v = read_f64(text);
        if (!v) return std::unexpected(v.error());
        if (!std::isfinite(*v)) return std::unexpected(std::string("value must be a finite number of seconds"));
        if (*v < 0) return std::unexpected(std::string("value must not be negative"));
        if (*v > max_duration_secs) return std::unexpected(std::string("value must be at most 9223372036 seconds"));
        return Value{*v};
    };
}

std::chrono::nanoseconds seconds_to_duration(double secs) {
    if (!(secs > 0)) return std::chrono::nanoseconds(0);
    if (secs > max_duration_secs) fatal("duration out of range");
    __extension__ using u128 = unsigned __int128;
    // secs = mant * 2^exp exactly; scale by 1e9 in 128 bits and round once.
    int exp = 0;
    double frac = std::frexp(secs, &exp);
    auto mant = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    exp -= 53;
    u128 prod = static_cast<u128>(mant) * 1000000000u;
    u128 ns = 0;
    if (exp >= 0) {
        ns = prod << exp;
    } else if (-exp < 128) {
        int shift = -exp;
        u128 q = prod >> shift;
        u128 rem = prod & ((static_cast<u128>(1) << shift) - 1);
        u128 half = static_cast<u128>(1) << (shift - 1);
        if (rem > half || (rem == half && (q & 1))) ++q;
        ns = q;
    }
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

double jaro(std::string_view a_text, std::string_view b_text) {
    auto a = code_points(a_text);
    auto b = code_points(b_text);
    if (a.empty() && b.empty()) return 1.0;
    if (a.empty() || b.empty()) return 0.0;
    std::size_t range = std::max(a.size(), b.size()) / 2;
    range = range > 0 ? range - 1 : 0;
    std::vector<bool> a_flags(a.size()), b_flags(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t lo = i > range ? i - range : 0;
        std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_flags[j] && a[i] == b[j]) {
                a_flags[i] = b_flags[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0) return 0.0;
    std::size_t transpositions = 0, j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_flags[i]) continue;
        while (!b_flags[j]) ++j;
        if (a[i] != b[j]) ++transpositions;
        ++j;
    }
    transpositions /= 2;
    double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            (m - static_cast<double>(transpositions)) / m) /
           3.0;
}

}  // namespace probekit::platform::cli
