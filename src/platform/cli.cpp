/*
 * Parses a command line against a Command table into Matches, or into an Outcome that carries the
 * text, stream and exit status to end with. Parser walks the arguments once, dispatching long
 * options, short clusters and positionals, and stores each value as an Entry marked CommandLine.
 * It then adds Default entries, checks conflicts and checks required arguments, in that order.
 * Help and version requests travel the error path as status-0 outcomes on stdout. Matches answers
 * lookups afterwards, and take moves values out of it.
 */
#include "platform/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/cli_help.hpp"
#include "platform/error.hpp"
#include "platform/utf8.hpp"

namespace probekit::platform::cli {

namespace {

// Keeps what follows the last slash, so "/usr/bin/x" gives "x"; a path without a slash stays
// whole.
std::string_view base_name(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A lone "-" is not an option, so it is taken as a positional value.
bool looks_like_option(std::string_view s) { return s.size() > 1 && s[0] == '-'; }

// Where the character starting at `start` ends, so a message names a whole
// character rather than one byte of it.
std::size_t char_end(std::string_view s, std::size_t start) { return start + char_at(s, start).length; }

// The last lines of every error message.
std::string error_ending(const Command& cmd) {
    // Without the built-in help flag there is no --help to point to, so the message ends with a
    // single newline.
    return cmd.builtin_help_version ? "\n\nFor more information, try '--help'.\n" : "\n";
}

// One argument of the parse: a table row or one of the parser's own flags.
struct Spec {
    const Arg* arg = nullptr;  // null for help/version
    enum class Builtin { None, Help, Version } builtin = Builtin::None;
};

// Holds the state of one parse: trailing_ once "--" is seen, the positionals in table order, and
// the Matches built so far. run does not reset any of these, so each Parser serves one call of
// run.
class Parser {
public:
    // Help is offered only when the command enables the built-ins, and version only when it also
    // has a version text. positionals_ keeps the table order in which positional values are
    // assigned.
    Parser(const Command& cmd, std::string_view bin) : cmd_(cmd), bin_(bin) {
        help_on_ = cmd.builtin_help_version;
        version_on_ = cmd.builtin_help_version && !cmd.version.empty();
        for (const auto& a : cmd.args)
            if (a.kind == ArgKind::Positional) positionals_.push_back(&a);
    }

    // Index 0 is the program name and is skipped. A positional marked multiple takes every later
    // positional value, so positionals after it are never filled. The first error returns at once,
    // before defaults, conflicts or requirements are looked at.
    ParseResult run(std::span<const std::string> args) {
        std::size_t pos_index = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& s = args[i];
            // Only the first "--" is consumed; once trailing_ is set, a later "--" or "-x" is
            // stored as a positional value.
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
            // Reached with more positional values than positionals, or with none defined; the
            // first extra value is the one reported.
            if (pos_index >= positionals_.size()) return std::unexpected(usage_error(unexpected_arg(s)));
            const Arg& p = *positionals_[pos_index];
            if (auto r = store(p, s); !r) return std::unexpected(std::move(r.error()));
            if (!p.multiple) ++pos_index;
        }
        if (auto r = add_defaults(); !r) return std::unexpected(std::move(r.error()));
        if (auto r = check_conflicts(); !r) return std::unexpected(std::move(r.error()));
        if (auto r = check_required(); !r) return std::unexpected(std::move(r.error()));
        // Groups are copied in so that Matches::contains can answer for a group id.
        matches_.groups = cmd_.groups;
        return std::move(matches_);
    }

private:
    using Step = std::expected<void, Outcome>;

    std::string try_help() const { return error_ending(cmd_); }

    // Usage errors append the usage line and value errors do not; both go to stderr with status 2.
    Outcome usage_error(std::string message) const {
        return Outcome{"error: " + message + "\n\n" + usage_line(cmd_, bin_) + try_help(), Stream::Stderr, 2};
    }
    Outcome value_error(std::string message) const {
        return Outcome{"error: " + message + try_help(), Stream::Stderr, 2};
    }
    static std::string unexpected_arg(std::string_view text) {
        return "unexpected argument '" + std::string(text) + "' found";
    }

    // Help and version come back as an Outcome in the error channel, with status 0 and stdout, so
    // parsing stops there just as it does on an error.
    Outcome builtin_outcome(Spec::Builtin b) const {
        if (b == Spec::Builtin::Help) return Outcome{render_help(cmd_, bin_), Stream::Stdout, 0};
        return Outcome{render_version(cmd_), Stream::Stdout, 0};
    }

    // Table rows are searched before the built-ins, so a row with the short name 'h' or 'V' takes
    // that letter away from help or version.
    std::optional<Spec> find_short(char c) const {
        for (const auto& a : cmd_.args)
            if (a.kind != ArgKind::Positional && a.short_name != 0 && a.short_name == c) return Spec{&a};
        if (help_on_ && c == 'h') return Spec{nullptr, Spec::Builtin::Help};
        if (version_on_ && c == 'V') return Spec{nullptr, Spec::Builtin::Version};
        return std::nullopt;
    }
    // Same order as find_short: a row whose long name is help or version shadows the built-in.
    std::optional<Spec> find_long(std::string_view name) const {
        for (const auto& a : cmd_.args)
            if (a.kind != ArgKind::Positional && !a.long_name.empty() && a.long_name == name) return Spec{&a};
        if (help_on_ && name == "help") return Spec{nullptr, Spec::Builtin::Help};
        if (version_on_ && name == "version") return Spec{nullptr, Spec::Builtin::Version};
        return std::nullopt;
    }

    // Linear search. There is at most one entry per id, because check_once refuses a second one
    // and store appends to the existing entry.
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
        // A positional marked multiple is the only argument allowed to collect several values.
        if (a.kind == ArgKind::Positional && a.multiple) return {};
        if (find_entry(a.id) != nullptr)
            return std::unexpected(usage_error("the argument '" + display_arg(a) + "' cannot be used multiple times"));
        return {};
    }

    // The possible_values check runs before the parser, so when a list exists the parser only ever
    // sees a listed word.
    std::expected<Value, Outcome> read_value(const Arg& a, std::string_view text) const {
        if (!a.possible_values.empty()) {
            if (std::find(a.possible_values.begin(), a.possible_values.end(), text) == a.possible_values.end()) {
                std::string msg = "invalid value '" + std::string(text) + "' for '" + display_arg(a) +
                                  "'\n  " + possible_values_form(a);
                // The most similar word above 0.7 wins; among equals the later one.
                const std::string* best = nullptr;
                double best_score = 0.0;
                for (const auto& w : a.possible_values) {
                    double score = jaro(text, w);
                    // Only scores above 0.7 count, and >= lets a later word with an equal score
                    // replace an earlier one.
                    if (score > 0.7 && (best == nullptr || score >= best_score)) {
                        best = &w;
                        best_score = score;
                    }
                }
                if (best != nullptr) msg += "\n\n  tip: a similar value exists: '" + *best + "'";
                return std::unexpected(value_error(std::move(msg)));
            }
        }
        // Without a parser the value is kept as its raw text.
        if (!a.parser) return Value{std::string(text)};
        auto v = a.parser(text);
        if (!v)
            return std::unexpected(
                value_error("invalid value '" + std::string(text) + "' for '" + display_arg(a) + "': " + v.error()));
        return std::move(*v);
    }

    // check_once runs before the value is read, so a repeated option fails as repeated even when
    // its second value is also invalid.
    Step store(const Arg& a, std::string_view text) {
        if (auto r = check_once(a); !r) return r;
        auto v = read_value(a, text);
        if (!v) return std::unexpected(std::move(v.error()));
        // Only a multiple positional reaches this branch with an existing entry; its values are
        // appended in command-line order.
        if (auto* e = find_entry(a.id)) {
            e->values.push_back(std::move(*v));
        } else {
            matches_.entries.push_back(Matches::Entry{a.id, {std::move(*v)}, Source::CommandLine});
        }
        return {};
    }

    // A flag that is given is stored as true; add_defaults gives each absent flag false.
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
        // An option that is the last argument has no next argument, so it fails with a missing
        // value.
        if (i + 1 >= args.size()) return std::unexpected(missing_value(a));
        std::string_view next = args[i + 1];
        // "--" both ends option parsing for the rest of the line and is skipped. With an option -o
        // that takes a value, "-o -- -5" stores "-5" and leaves i on it.
        if (next == "--") {
            trailing_ = true;
            if (i + 2 >= args.size()) return std::unexpected(missing_value(a));
            i += 2;
            return store(a, args[i]);
        }
        // A plain next argument, including a lone "-", becomes the value. i moves onto it so that
        // run skips it.
        if (!looks_like_option(next)) return store(a, args[++i]);
        if (next.starts_with("--")) {
            std::string_view body = next.substr(2);
            body = body.substr(0, body.find('='));
            // Only the name before '=' is looked up, so an unknown "--bogus=1" is reported as
            // '--bogus'.
            if (!find_long(body)) return std::unexpected(usage_error(unexpected_arg("--" + std::string(body))));
        } else if (!find_short(next[1])) {
            // char_end keeps a multi-byte character whole in the message.
            return std::unexpected(usage_error(unexpected_arg(next.substr(0, char_end(next, 1)))));
        }
        // A known option in the value's place is not consumed, and the error names the missing
        // value, not that option.
        return std::unexpected(missing_value(a));
    }

    // "--name", "--name=value" or "--name value".
    Step long_arg(std::span<const std::string> args, std::size_t& i) {
        const std::string& s = args[i];
        std::string_view body = std::string_view(s).substr(2);
        std::optional<std::string_view> attached;
        // Only the first '=' splits: "--opt=a=b" gives the name opt and the value "a=b". An empty
        // value after '=' still counts as attached and is stored as the empty string.
        if (auto eq = body.find('='); eq != std::string_view::npos) {
            attached = body.substr(eq + 1);
            body = body.substr(0, eq);
        }
        auto spec = find_long(body);
        if (!spec) return std::unexpected(usage_error(unexpected_arg("--" + std::string(body))));
        // "--help=x" and "--version=x" are refused rather than having their value ignored.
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

    // Letters are taken left to right; flags stack, and the first letter that takes a value
    // consumes the rest of the argument. With flag a and value option b, "-ab5" sets a and stores
    // "5" for b; "-b=5" also stores "5", because one leading '=' is dropped.
    Step short_cluster(std::span<const std::string> args, std::size_t& i) {
        const std::string& s = args[i];
        for (std::size_t j = 1; j < s.size(); ++j) {
            auto spec = find_short(s[j]);
            // s[j] is one byte, but the message shows the whole character that starts there.
            if (!spec) return std::unexpected(usage_error(unexpected_arg("-" + s.substr(j, char_end(s, j) - j))));
            // A built-in letter stops the cluster at once, and the letters after it are never
            // examined.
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
            // Nothing follows the letter, so the value comes from the next argument.
            return separate_value(a, args, i);
        }
        return {};
    }

    // Runs after every argument has been read: each absent flag becomes false, and each absent
    // option with a default gets it. A default goes through read_value like typed text, so one
    // outside possible_values, or one rejected by the parser, fails the parse as a value error.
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

    // Default entries do not count as given, so they neither conflict with anything nor satisfy a
    // requirement.
    bool given(std::string_view id) const {
        for (const auto& e : matches_.entries)
            if (e.id == id && e.source == Source::CommandLine) return true;
        return false;
    }

    // Each command-line entry is checked against every other one in both directions of
    // conflicts_with, so a conflict declared on either side is enough. The first entry with any
    // clash decides the message: one clash names the single other argument, and several are listed
    // one per line.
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

    // Collects the arguments marked required together with those required by any given argument,
    // without duplicates and in first-seen order, and reports them all in one message. A
    // requires_args id that has no table row is skipped.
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
            // Positionals appear in their usage form and options in their display form.
            msg += "\n  " + (a->kind == ArgKind::Positional ? positional_form(*a, true) : display_arg(*a));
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

}  // namespace

// ---- Matches ----

bool Matches::contains(std::string_view id) const {
    // An entry of any source counts, so after a parse every flag is contained until it is taken. A
    // group id counts when any member is present; membership is checked recursively, so groups may
    // name groups.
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

// Moves the values out and erases the entry, so a second take, or a source lookup, for that id
// then finds nothing.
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
    // With no arguments at all, the command's own name is used as the program name in messages.
    std::string_view bin = args.empty() ? std::string_view(cmd.name) : base_name(args[0]);
    return Parser(cmd, bin).run(args);
}

ParseResult parse(const Command& cmd, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return parse(cmd, args);
}

void exit_with(const Outcome& outcome) {
    // The stream and status come from the outcome: stdout and 0 for help and version, stderr and 2
    // for the parser's errors.
    std::FILE* out = outcome.stream == Stream::Stdout ? stdout : stderr;
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), out);
    std::fflush(out);
    std::exit(outcome.status);
}

// Returns only on success; every outcome, help and version included, ends the process.
Matches parse_or_exit(const Command& cmd, int argc, char** argv) {
    auto r = parse(cmd, argc, argv);
    if (!r) exit_with(r.error());
    return std::move(*r);
}

// Worded like check_required's message, but for one argument, with status 2. The usage line uses
// the command's own name, not the name the program was run under.
Outcome missing_field(const Command& cmd, std::string_view field) {
    std::string text = "error: the following required argument was not provided: " + std::string(field) + "\n\n" +
                       usage_line(cmd, cmd.name) + error_ending(cmd);
    return Outcome{std::move(text), Stream::Stderr, 2};
}

}  // namespace probekit::platform::cli
