#include "platform/cli_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace cli = probekit::platform::cli;

enum class Colour { Red, Blue };

struct Record {
    std::optional<std::string> name;
    std::optional<std::uint16_t> port;
    bool loud = false;
    double wait = 0;
    std::optional<Colour> colour;
};

std::string debug_value(Colour c) { return c == Colour::Red ? "Red" : "Blue"; }

Colour colour_word(std::string w) { return w == "red" ? Colour::Red : Colour::Blue; }

const cli::FieldTable<Record>& rows() {
    static const cli::FieldTable<Record> table = {
        cli::bind<std::string, &Record::name>(cli::Arg::positional("name", "NAME", "Who")),
        cli::bind<std::int64_t, &Record::port>(
            cli::Arg::option("port", 'p', "PORT", "Where").parsed_by(cli::int_range(0, 65535))),
        cli::bind<bool, &Record::loud>(cli::Arg::flag("loud", 'l', "Shout")),
        cli::bind<double, &Record::wait>(
            cli::Arg::option("wait", 'w', "WAIT", "How long").parsed_by(cli::float64()).defaults_to("1.5")),
        cli::bind<std::string, &Record::colour, colour_word>(
            cli::Arg::option("colour", 'c', "COLOUR", "Which").one_of({"red", "blue"})),
    };
    return table;
}

cli::Command command() {
    cli::Command cmd;
    cmd.name = "tool";
    cli::add_rows(cmd, rows());
    return cmd;
}

struct Case {
    std::vector<std::string> args;
    std::string debug;
};

TEST(CliTable, RowsFillTheRecordAndItsDebugForm) {
    const Case cases[] = {
        {{"tool"}, "name: None, port: None, loud: false, wait: 1.5, colour: None, "},
        {{"tool", "-l", "-p", "80", "-c", "blue", "-w", "2", "h"},
         "name: Some(\"h\"), port: Some(80), loud: true, wait: 2.0, colour: Some(Blue), "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        auto matches = cli::parse(command(), c.args);
        ASSERT_TRUE(matches.has_value()) << matches.error().text;
        Record record;
        EXPECT_EQ(cli::store_rows(rows(), *matches, record), std::nullopt);
        std::string debug;
        cli::append_debug_fields(debug, rows(), record);
        EXPECT_EQ(debug, c.debug);
    }
}

TEST(CliTable, CommandKeepsRowOrder) {
    std::vector<std::string> ids;
    for (const auto& a : command().args) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"name", "port", "loud", "wait", "colour"}));
}

TEST(CliTable, MissingValueOfARequiredFieldIsNamed) {
    auto matches = cli::parse(command(), std::vector<std::string>{"tool", "-p", "7"});
    ASSERT_TRUE(matches.has_value());
    (void)matches->remove_one<bool>("loud");
    (void)matches->remove_one<double>("wait");
    Record record;
    record.port = 1;
    EXPECT_EQ(cli::store_rows(rows(), *matches, record), std::optional<std::string>("loud"));
    EXPECT_EQ(record.port, 7) << "the rows after the first gap are still stored";
}

}  // namespace
