/*
 * Drives the bondset command end to end against the fake kernel. Each Harness gets a fresh
 * BondBench on a six-link topology, parses an argument list into a BondsetConfig and runs main_run
 * with the bench's interface and its out and err streams. Tests then compare the returned error
 * text, both streams, the recorded sysfs writes and the kernel call log. Faults are set up before
 * dispatch: per operation and call count through kernel->fail, and per sysfs path through
 * write_fails.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.hpp"
#include "tools/bondset/config.hpp"
#include "tools/bondset/output.hpp"
#include "tools/bondset/run.hpp"

namespace {

using namespace probekit::test_support;
namespace bs = probekit::tools::bondset;

// 1 | 2 | 0x40 | 0x1000 gives 0x1043. With IFF_MASTER (0x400) added, bond0 reports 1443.
constexpr std::uint32_t kUp = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;

// bond0 is an up master with an address, and bond1 is a master that is not up. eth1 is up with
// three addresses of mixed families and no master flag, eth2 is a free up interface, and eth3 is
// already a slave sharing bond0's hardware address. lo comes first, so the -a output starts with
// it.
std::vector<FakeLink> topology() {
    return {
        {"lo", 1, IFF_UP | IFF_LOOPBACK | IFF_RUNNING, 65536, Bytes(6, 0), 772, {{AF_INET, 8, {127, 0, 0, 1}}}, {}, true},
        {"bond0", 10, kUp | IFF_MASTER, 1500, {2, 0, 0, 0, 0, 1}, 1, {{AF_INET, 24, {192, 168, 0, 1}}}, {}, true},
        {"bond1", 11, IFF_BROADCAST | IFF_MASTER, 1500, {2, 0, 0, 0, 0, 2}, 1, {}, {}, true},
        {"eth1", 21, kUp, 9000, {0x52, 0x54, 0, 0, 0, 1}, 1,
         {{AF_INET, 24, {10, 0, 0, 1}}, {AF_INET6, 64, Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
          {AF_INET, 16, {10, 0, 0, 2}}},
         {}, true},
        {"eth2", 22, kUp, 1500, {0x52, 0x54, 0, 0, 0, 2}, 1, {}, {}, true},
        {"eth3", 23, kUp | IFF_SLAVE, 1500, {2, 0, 0, 0, 0, 1}, 1, {}, {}, true},
    };
}

// The bench on the topology above unless a test brings its own, and one
// command run on it: "" for success, else the failure's text.
struct Harness : BondBench {
    // Each harness gets its own copy of the topology unless links is given, so edits to one never
    // reach another.
    explicit Harness(std::int32_t abi, bool verbose = false, std::vector<FakeLink> links = topology())
        : BondBench(abi, verbose, std::move(links)) {}
    std::string dispatch(std::vector<std::string> args) {
        // The config parser takes the program name first, as argv[0] would hold it.
        args.insert(args.begin(), "pkbond");
        auto config = bs::BondsetConfig::try_from_args(args);
        // A parse failure returns a marker that no real error message matches, so it can't pass
        // for any expected text.
        if (!config) return "<bad command line>";
        auto r = bs::main_run(*config, *iface, out, err);
        return r ? "" : r.error().message();
    }
};

// print_usage writes USAGE_TEXT followed by one newline.
const std::string kUsage = std::string(bs::USAGE_TEXT) + "\n";
// Slaves are added or removed by writing "+name" or "-name" to this file, and the active slave is
// changed by writing the bare name to kActive.
const std::string kSlaves = "/sys/class/net/bond0/bonding/slaves";
const std::string kActive = "/sys/class/net/bond0/bonding/active_slave";

// One dispatch scenario: the expected return text ("" for success), the expected err text and the
// sysfs writes in order. setup, when set, injects faults into the fresh harness before dispatch.
struct DispatchCase {
    const char* label;
    std::vector<std::string> args;
    std::string result;  // empty: success
    std::string err;
    std::vector<Write> writes;
    std::function<void(Harness&)> setup = nullptr;
};

// A fault keyed {"get_link bond0", n} hits only the n-th lookup of bond0. The three master checks
// each do one lookup, so failing call 1, 2 or 3 gives the handshake, not-a-master or not-enabled
// text in turn. Change-active errors come back as the return value. Add and detach errors go to
// err, one line per slave, processing goes on to the next slave, and the return is a summary.
TEST(BondsetDispatch, OrderAndErrorTexts) {
    // In "change active", -c wins over -d, and -f adds nothing to the writes. A refused write is
    // still listed in writes, so writes records attempts, not successes.
    const DispatchCase cases[] = {
        {"-a with a name", {"-a", "bond0"}, "Error: -a option does not accept interface arguments", "", {}},
        {"not a master", {"eth1"}, "Master 'eth1': Error: handshake with driver failed. Aborting", "", {}},
        {"no such master", {"nope", "eth1"}, "Master 'nope': Error: handshake with driver failed. Aborting", "", {}},
        {"master lookup fails", {"bond0", "eth1"}, "Master 'bond0': Error: handshake with driver failed. Aborting", "",
         {}, [](Harness& h) { h.kernel->fail[{"get_link bond0", 1}] = EIO; }},
        {"second check fails", {"bond0", "eth1"},
         "Invalid operation: Specified interface 'bond0' is not a master interface", "", {},
         [](Harness& h) { h.kernel->fail[{"get_link bond0", 2}] = EIO; }},
        {"third check fails", {"bond0", "eth1"}, "Invalid operation: Specified master interface 'bond0' is not enabled",
         "", {}, [](Harness& h) { h.kernel->fail[{"get_link bond0", 3}] = EIO; }},
        {"master down", {"bond1", "eth1"}, "Invalid operation: Specified master interface 'bond1' is not enabled", "",
         {}},
        {"master down, change active", {"-c", "bond1", "eth1", "eth2"},
         "Invalid operation: Specified master interface 'bond1' is not enabled", "", {}},
        {"change active with two slaves", {"-c", "bond0", "eth1", "eth2"},
         "Error: Change active slave option only accepts one slave interface argument", "", {}},
        {"change active", {"-c", "-d", "bond0", "eth3"}, "", "", {{kActive, "eth3"}}},
        {"change active, not a slave", {"-c", "bond0", "eth1"},
         "Master interface 'bond0', Slave interface 'eth1': Error: Failed to change active slave: Invalid operation: "
         "Specified slave interface 'eth1' is not a slave device",
         "", {}},
        {"change active, no such slave", {"-c", "bond0", "nope"},
         "Master interface 'bond0', Slave interface 'nope': Error: Failed to change active slave: Slave interface "
         "'nope' not found",
         "", {}},
        {"change active refused by the driver", {"-c", "bond0", "eth3"},
         "Master interface 'bond0', Slave interface 'eth3': Error: Failed to change active slave: Invalid argument "
         "(os error 22)",
         "", {{kActive, "eth3"}}, [](Harness& h) { h.write_fails[kActive] = EINVAL; }},
        {"enslave two", {"bond0", "eth1", "eth2"}, "", "", {{kSlaves, "+eth1"}, {kSlaves, "+eth2"}}},
        {"force changes nothing", {"-f", "bond0", "eth2"}, "", "", {{kSlaves, "+eth2"}}},
        {"first slave fails, second goes on", {"bond0", "nope", "eth2"},
         "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'nope': Error: Add failed: Slave interface 'nope' not found\n",
         {{kSlaves, "+eth2"}}},
        {"already a slave", {"bond0", "eth3"}, "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'eth3': Error: Add failed: Invalid operation: Specified slave "
         "interface 'eth3' is already a slave device\n",
         {}},
        {"attach refused", {"bond0", "eth2"}, "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'eth2': Error: Add failed: Master interface 'bond0': Failed to add "
         "slave interface 'eth2': Operation not permitted (os error 1)\n",
         {{kSlaves, "+eth2"}}, [](Harness& h) { h.write_fails[kSlaves] = EPERM; }},
        {"detach", {"-d", "bond0", "eth3"}, "", "", {{kSlaves, "-eth3"}}},
        {"detach twice, not a slave", {"-d", "bond0", "eth1", "eth3"},
         "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'eth1': Error: Detach failed: Invalid operation: Specified slave "
         "interface 'eth1' is not a slave device\n",
         {{kSlaves, "-eth3"}}},
        {"detach, no such slave", {"-d", "bond0", "nope"}, "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'nope': Error: Detach failed: Slave interface 'nope' not found\n",
         {}},
        {"detach refused", {"-d", "bond0", "eth3"}, "Errors occurred while processing one or more interfaces",
         "Master interface 'bond0', Slave interface 'eth3': Error: Detach failed: Master interface 'bond0': Failed to "
         "release slave interface 'eth3': Invalid argument (os error 22)\n",
         {{kSlaves, "-eth3"}}, [](Harness& h) { h.write_fails[kSlaves] = EINVAL; }},
    };
    // A new Harness per case keeps injected faults, the call log and recorded writes from carrying
    // over. No case writes anything to out.
    for (const auto& c : cases) {
        Harness h(2);
        if (c.setup) c.setup(h);
        EXPECT_EQ(h.dispatch(c.args), c.result) << c.label;
        EXPECT_EQ(h.out_text(), "") << c.label;
        EXPECT_EQ(h.err_text(), c.err) << c.label;
        EXPECT_EQ(h.writes, c.writes) << c.label;
    }
}

TEST(BondsetDispatch, AllInterfacesAskNothingWithNames) {
    Harness h(2);
    // The -a argument check runs before any kernel call, whatever other flags are given.
    EXPECT_EQ(h.dispatch({"-a", "-d", "-c", "bond0"}), "Error: -a option does not accept interface arguments");
    EXPECT_TRUE(h.kernel->log.empty());

    Harness all(2);
    // With -a, the -c and -d flags are ignored and each dumped link is reported, six here, counted
    // by occurrences of SIOCGIFFLAGS.
    EXPECT_EQ(all.dispatch({"-a", "-c", "-d"}), "");
    std::string out = all.out_text();
    std::size_t reports = 0;
    for (auto pos = out.find("SIOCGIFFLAGS"); pos != std::string::npos; pos = out.find("SIOCGIFFLAGS", pos + 1))
        ++reports;
    EXPECT_EQ(reports, 6u);
    EXPECT_TRUE(out.starts_with("The result of SIOCGIFFLAGS on lo is 49.\n"));
    EXPECT_TRUE(all.writes.empty());

    Harness failing(2);
    // The first dump_links call fails, and the error's debug form is embedded in the returned
    // message.
    failing.kernel->fail[{"dump_links", 1}] = EBUSY;
    EXPECT_EQ(failing.dispatch({"-a"}),
              "Failed to display interface information: Kernel { errno: 16, text: \"Device or resource busy (os "
              "error 16)\" }");
}

TEST(BondsetDispatch, NoNamesPrintsUsage) {
    Harness h(2);
    // With no names, usage goes to out and the kernel is never asked.
    EXPECT_EQ(h.dispatch({}), "No interface specified");
    EXPECT_EQ(h.out_text(), kUsage);
    EXPECT_TRUE(h.kernel->log.empty());
}

// With a single name, -c and -d are ignored and the master is reported. The log shows the three
// master lookups followed by one address dump.
TEST(BondsetDispatch, OneNameShowsTheMasterWhateverTheFlags) {
    for (std::vector<std::string> args : {std::vector<std::string>{"bond0"}, {"-c", "bond0"}, {"-d", "bond0"}}) {
        Harness h(2);
        EXPECT_EQ(h.dispatch(args), "");
        EXPECT_EQ(h.out_text(),
                  "The result of SIOCGIFFLAGS on bond0 is 1443.\n"
                  "The result of SIOCGIFADDR is ffffffc0.ffffffa8.00.01.\n"
                  "The result of SIOCGIFHWADDR is type 1  02:00:00:00:00:01.\n"
                  "The result of SIOCGIFMETRIC is 0\n"
                  "The result of SIOCGIFMTU is 1500\n");
        EXPECT_EQ(h.kernel->log,
                  (std::vector<std::string>{"get_link bond0", "get_link bond0", "get_link bond0", "dump_addresses bond0"}));
    }
    // A master that is down can still be shown.
    Harness down(2);
    // bond1 is not up, yet it can be shown with a single name, unlike the slave operations, which
    // abort with "not enabled".
    EXPECT_EQ(down.dispatch({"bond1"}), "");
    Harness failing(2);
    // The same fault on the second lookup that gives "not a master" when slaves are named shows up
    // here as a display error.
    failing.kernel->fail[{"get_link bond0", 2}] = ENODEV;
    EXPECT_EQ(failing.dispatch({"bond0"}),
              "Failed to display information for interface 'bond0': Kernel { errno: 19, text: \"No such device (os "
              "error 19)\" }");
}

TEST(BondsetDispatch, ThreeSeparateMasterChecksBeforeAnySlave) {
    Harness h(2);
    EXPECT_EQ(h.dispatch({"-d", "bond0", "eth3"}), "");
    // The slave is looked up only after all three master lookups have run.
    ASSERT_GE(h.kernel->log.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(h.kernel->log.begin(), h.kernel->log.begin() + 4),
              (std::vector<std::string>{"get_link bond0", "get_link bond0", "get_link bond0", "get_link eth3"}));
}

// Only names the kernel listed as links, and that are plain path components,
// reach a path under /sys.
TEST(BondsetDispatch, OnlyConfirmedNamesReachAWrite) {
    // The kernel model lists the master under each of these names, but none is a plain single path
    // component of ordinary length. The handshake rejects each one in add, detach and
    // change-active mode, and no write happens.
    for (std::string bad : {"../x", "a/b", "..", ".", "x y", "bond0:1", "averyveryverylongname"}) {
        auto links = topology();
        links[1].name = bad;  // a kernel model that lies about the master's name
        Harness h(2, false, links);
        EXPECT_EQ(h.dispatch({bad, "eth2"}), "Master '" + bad + "': Error: handshake with driver failed. Aborting")
            << bad;
        EXPECT_EQ(h.dispatch({"-d", bad, "eth3"}), "Master '" + bad + "': Error: handshake with driver failed. Aborting")
            << bad;
        EXPECT_EQ(h.dispatch({"-c", bad, "eth3"}), "Master '" + bad + "': Error: handshake with driver failed. Aborting")
            << bad;
        EXPECT_TRUE(h.writes.empty()) << bad;
    }
    // A name the kernel resolves to a link of another name (an alternative
    // name) writes under the kernel's own name.
    auto links = topology();
    // The link is found under "uplink-bond", but the kernel lists it as bond0, so the sysfs path
    // uses bond0.
    links[1].name = "uplink-bond";
    links[1].listed_name = "bond0";
    Harness h(2, false, links);
    EXPECT_EQ(h.dispatch({"uplink-bond", "eth2"}), "");
    EXPECT_EQ(h.writes, (std::vector<Write>{{kSlaves, "+eth2"}}));
}

// Slave names are not deduplicated, so each occurrence produces its own add write.
TEST(BondsetDispatch, SlaveGivenTwiceIsProcessedTwice) {
    Harness h(2);
    EXPECT_EQ(h.dispatch({"bond0", "eth2", "eth2"}), "");
    EXPECT_EQ(h.writes, (std::vector<Write>{{kSlaves, "+eth2"}, {kSlaves, "+eth2"}}));
}

}  // namespace
