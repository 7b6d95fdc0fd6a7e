/*
 * Checks the table layer that maps command-line rows onto fields of a record. Each row binds an
 * argument to a Record member; try_from_args parses into matches, stores every row into a record,
 * then runs the after-parse step, and debug_record prints the result. The tests also call these
 * stages one by one to show which stage produces which outcome. A death test shows from_args
 * ending the process on every outcome.
 */
#include "platform/cli_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli_numbers.hpp"
#include "test_support.hpp"

namespace {

namespace cli = probekit::platform::cli;
using probekit::test_support::expect_outcome;

enum class Colour { Red, Blue };

// Optional fields stay empty when their row is absent, while loud, wait and extras always get a
// value: false, the 1.5 default, or an empty list.
struct Record {
    std::optional<std::string> name;
    std::optional<std::uint16_t> port;
    bool loud = false;
    double wait = 0;
    std::optional<Colour> colour;
    std::vector<std::string> extras;
    // Derived after parsing.
    std::string greeting;
};

std::string debug_value(Colour c) { return c == Colour::Red ? "Red" : "Blue"; }

// Any word other than "red" maps to Blue; the row's one_of list has already refused everything but
// red and blue before this runs.
Colour colour_word(std::string w) { return w == "red" ? Colour::Red : Colour::Blue; }

// Derives the greeting; the name "help" is a request answered instead of a run.
std::expected<void, cli::Outcome> after_parse(Record& r) {
    // Returning an Outcome stops try_from_args with this text on stdout and status 0, the way a
    // help request would.
    if (r.name == "help") return std::unexpected(cli::Outcome{"no help here\n", cli::Stream::Stdout, 0});
    // With no name the greeting is "hello nobody"; the loud flag adds "!".
    r.greeting = "hello " + r.name.value_or("nobody") + (r.loud ? "!" : "");
    return {};
}

const cli::CommandLine<Record>& line() {
    // Built once on first call and shared by every test. The port row reads an int64 limited to
    // 0..65535, so the value always fits the uint16_t field.
    static const cli::CommandLine<Record> table{
        .record_name = "Record",
        .name = "tool",
        .version = "from probekit 1.0.0",
        .about = "About",
        .rows =
            {
                cli::bind<std::string, &Record::name>(cli::Arg::positional("name", "NAME", "Who")),
                cli::bind<std::int64_t, &Record::port>(
                    cli::Arg::option("port", 'p', "PORT", "Where").parsed_by(cli::int_range(0, 65535))),
                cli::bind<bool, &Record::loud>(cli::Arg::flag("loud", 'l', "Shout")),
                cli::bind<double, &Record::wait>(
                    cli::Arg::option("wait", 'w', "WAIT", "How long").parsed_by(cli::float64()).defaults_to("1.5")),
                cli::bind<std::string, &Record::colour, colour_word>(
                    cli::Arg::option("colour", 'c', "COLOUR", "Which").one_of({"red", "blue"})),
                cli::bind<std::string, &Record::extras>(cli::Arg::positional("extras", "EXTRA", "More").many()),
            },
        .after_parse = after_parse,
    };
    return table;
}

// args starts with the program name, debug is the whole expected debug_record text, and greeting
// is the derived field after the after-parse step.
struct Case {
    std::vector<std::string> args;
    std::string debug;
    std::string greeting;
};

TEST(CliTable, RowsFillTheRecordAndItsDebugForm) {
    // In the second case the options come before the positional, and wait prints as 2.0 although
    // it was typed as "2". In the third case "--" ends option parsing, so "-c" is stored as a list
    // entry. A quote inside a value is escaped with a backslash in the debug form.
    const Case cases[] = {
        {{"tool"},
         "Record { name: None, port: None, loud: false, wait: 1.5, colour: None, extras: [] }",
         "hello nobody"},
        {{"tool", "-l", "-p", "80", "-c", "blue", "-w", "2", "h"},
         "Record { name: Some(\"h\"), port: Some(80), loud: true, wait: 2.0, colour: Some(Blue), extras: [] }",
         "hello h!"},
        // The list row takes every later positional, in order, wherever the options fall.
        {{"tool", "h", "a", "-l", "b\"", "--", "-c"},
         "Record { name: Some(\"h\"), port: None, loud: true, wait: 1.5, colour: None, "
         "extras: [\"a\", \"b\\\"\", \"-c\"] }",
         "hello h!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        auto record = cli::try_from_args(line(), c.args);
        ASSERT_TRUE(record.has_value()) << record.error().text;
        EXPECT_EQ(cli::debug_record(line(), *record), c.debug);
        EXPECT_EQ(record->greeting, c.greeting) << "the after-parse step ran once on the converted record";
    }
}

TEST(CliTable, AfterParseAnswersInsteadOfARun) {
    expect_outcome(cli::try_from_args(line(), std::vector<std::string>{"tool", "help"}), "no help here\n",
                   cli::Stream::Stdout, 0, "help");
    // Parser outcomes come first: the step never sees a refused command line.
    expect_outcome(cli::try_from_args(line(), std::vector<std::string>{"tool", "help", "-x"}),
                   "error: unexpected argument '-x' found\n\nUsage: tool [OPTIONS] [NAME] [EXTRA]...\n\n"
                   "For more information, try '--help'.\n",
                   cli::Stream::Stderr, 2, "-x");
    // Conversion alone leaves the derived fields to the step.
    auto matches = cli::parse(cli::command(line()), std::vector<std::string>{"tool", "h"});
    ASSERT_TRUE(matches.has_value());
    // The name "h" is stored, but no greeting is built from it without the step.
    auto record = cli::from_arg_matches_mut(line(), *matches);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->greeting, "");
}

TEST(CliTable, CommandCarriesTheTextsRowsAndGroup) {
    // command(line()) copies the texts and keeps the rows in table order. It also gathers every
    // row id into one group named after record_name, and it leaves the built-in help and version
    // flags on.
    const cli::Command cmd = cli::command(line());
    EXPECT_EQ(cmd.name, "tool");
    EXPECT_EQ(cmd.version, "from probekit 1.0.0");
    EXPECT_EQ(cmd.about, "About");
    EXPECT_TRUE(cmd.builtin_help_version);
    std::vector<std::string> ids;
    for (const auto& a : cmd.args) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"name", "port", "loud", "wait", "colour", "extras"}));
    ASSERT_EQ(cmd.groups.size(), 1u);
    EXPECT_EQ(cmd.groups[0].id, "Record");
    EXPECT_EQ(cmd.groups[0].args, ids);

    // augment_args adds to what a command already has.
    cli::Command other;
    other.arg(cli::Arg::flag("first", 'f', "First"));
    // The six table rows are appended after the existing "first" flag, giving seven rows with
    // "first" still at the front.
    other = cli::augment_args(line(), std::move(other));
    EXPECT_EQ(other.args.size(), 7u);
    EXPECT_EQ(other.args.front().id, "first");
}

TEST(CliTable, MissingValueOfARequiredFieldIsNamed) {
    auto matches = cli::parse(cli::command(line()), std::vector<std::string>{"tool", "-p", "7"});
    ASSERT_TRUE(matches.has_value());
    (void)matches->remove_one<bool>("loud");
    (void)matches->remove_one<double>("wait");
    // Taking the loud and wait values out of the matches leaves rows that produced nothing.
    // store_rows names the first such row in table order, loud, while port still gets 7 over its
    // preset 1.
    Record record;
    record.port = 1;
    EXPECT_EQ(cli::store_rows(line().rows, *matches, record), std::optional<std::string>("loud"));
    EXPECT_EQ(record.port, 7) << "the rows after the first gap are still stored";

    // Through the record helper: the usage error, rendered against the tool's command.
    matches = cli::parse(cli::command(line()), std::vector<std::string>{"tool"});
    ASSERT_TRUE(matches.has_value());
    (void)matches->remove_one<double>("wait");
    // The missing field is reported as a usage error with status 2, naming the row by its id,
    // wait, rather than a display form.
    expect_outcome(cli::from_arg_matches_mut(line(), *matches),
                   "error: the following required argument was not provided: wait\n\n"
                   "Usage: tool [OPTIONS] [NAME] [EXTRA]...\n\nFor more information, try '--help'.\n",
                   cli::Stream::Stderr, 2, "wait");
}

void from_args_of(std::vector<std::string> storage) {
    // argv points into storage, which the by-value parameter keeps alive for the whole call.
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    (void)cli::from_args(line(), static_cast<int>(argv.size()), argv.data());
    std::exit(42);  // not reached when from_args ends the process
}

TEST(CliTableDeath, FromArgsEndsTheProcessOnEveryOutcome) {
    // Exit code 42 can only come from from_args returning a record, so the third line shows that a
    // valid command line gets through. The message pattern is matched against what the child
    // process wrote to stderr.
    EXPECT_EXIT(from_args_of({"tool", "help"}), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(from_args_of({"tool", "-p", "x"}), ::testing::ExitedWithCode(2), "invalid value 'x' for '-p <PORT>'");
    EXPECT_EXIT(from_args_of({"tool", "h"}), ::testing::ExitedWithCode(42), "");
}

}  // namespace
