// The physical interface: which row of netsh's IPv4 interface table counts,
// the lookup through the real stand-in over emulated adapters, and the
// binding on real sockets.
#include <net/if.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "commands/connection/interface_binding.hpp"
#include "connection/loopback_support.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/posix.hpp"
#include "support/fallible.hpp"

namespace nimbolane::connection {
namespace {

using testing_support::failure_of;

// The blank line, headings and dashes that netsh prints ahead of its rows, kept apart so that a
// case lists only rows. Neither text line can pass for a row, since "Idx" and "---" are not index
// numbers.
const std::string kHead =
    "\r\nIdx     Met         MTU          State                Name\r\n"
    "---  ----------  ----------  ------------  ---------------------------\r\n";

// One table and the index it must give. The rows stand between kHead and a closing blank line, so
// they carry their own line ends, and what appears only in the message of a failed check.
struct TableCase {
  const char* what;
  std::string rows;
  // No value means that no row may be chosen, which is a different answer from an index of 0.
  std::optional<std::uint32_t> expected;
};

class PhysicalIndex : public ::testing::TestWithParam<TableCase> {};

// Runs the parser on text alone, without an Os. A row counts when it has at least five columns, a
// valid index other than 1, the State "connected" in any case, and a name that neither begins with
// "tun" nor contains "loopback".
TEST_P(PhysicalIndex, PicksTheFirstQualifyingRow) {
  EXPECT_EQ(parse_physical_interface_index(kHead + GetParam().rows + "\r\n"), GetParam().expected)
      << GetParam().what;
}

// Rows are tried from the top and a bad one is passed over: 4294967296 does not fit 32 bits, so
// that table gives 22 from the next row. In the table expecting 24, row 23 begins with "Tun",
// while the no-break space in row 24 splits "LOOP back", so the name no longer contains
// "loopback". Literals such as "\xA0" "back" are cut in two because a hex escape would otherwise
// swallow the letters b, a and c as further digits.
INSTANTIATE_TEST_SUITE_P(
    Tables, PhysicalIndex,
    ::testing::Values(
        TableCase{"a wired adapter beside the loopback",
                  "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
                  " 12          25        1500  connected     Ethernet\r\n",
                  12},
        TableCase{"only the loopback and the program's tunnel are connected",
                  "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
                  " 40           0        9000  connected     tun0\r\n"
                  " 12          25        1500  disconnected  Ethernet\r\n",
                  std::nullopt},
        TableCase{"a name beginning with Tunnel is skipped like the tunnel",
                  " 30           5        1400  connected     Tunnel Adapter\r\n"
                  " 31           5        1400  connected     TUNNEL2\r\n"
                  " 14          35        1500  connected     Wi-Fi\r\n",
                  14},
        TableCase{"tun inside the name does not disqualify it",
                  " 15          35        1500  connected     Network tun bridge\r\n", 15},
        TableCase{"Idx 1 is skipped whatever its name",
                  "  1          25        1500  connected     Ethernet\r\n"
                  "  7          25        1500  connected     Ethernet 2\r\n",
                  7},
        TableCase{"a loopback anywhere in the name, in any case",
                  "  9          25        1500  connected     My LOOPBACK adapter\r\n"
                  " 10          25        1500  connected     Ethernet\r\n",
                  10},
        TableCase{"State in capitals or mixed case qualifies",
                  " 11          25        1500  CONNECTED     Ethernet\r\n", 11},
        TableCase{"mixed case State", " 11          25        1500  CoNnEcTeD     Ethernet\r\n", 11},
        TableCase{"a localised State word never qualifies",
                  " 12          25        1500  verbunden     Ethernet\r\n"
                  " 13          25        1500  подключено  Ethernet 2\r\n",
                  std::nullopt},
        TableCase{"the first connected physical row wins, not the lowest metric",
                  " 20          50        1500  connected     Ethernet\r\n"
                  " 21           5        1500  connected     Wi-Fi\r\n",
                  20},
        TableCase{"a leading plus sign is read as the value",
                  "+18          25        1500  connected     Ethernet\r\n", 18},
        TableCase{"the largest 32-bit index qualifies",
                  "4294967295   25        1500  connected     Ethernet\r\n", 4294967295u},
        TableCase{"one above the largest 32-bit index disqualifies its row",
                  "4294967296   25        1500  connected     Ethernet\r\n"
                  " 22          25        1500  connected     Wi-Fi\r\n",
                  22},
        TableCase{"a lone sign, a minus or a letter is no index",
                  "+            25        1500  connected     Ethernet\r\n"
                  "-3           25        1500  connected     Ethernet\r\n"
                  "1a           25        1500  connected     Ethernet\r\n",
                  std::nullopt},
        TableCase{"fewer than five columns", " 12          25        1500  connected\r\n", std::nullopt},
        TableCase{"a run of spaces inside a name counts as one",
                  " 23          25        1500  connected     Tun   \t  Adapter\r\n"
                  " 24          25        1500  connected     LOOP\xC2\xA0" "back\r\n"
                  " 25          25        1500  connected     Local   Loopback\r\n"
                  " 26          25        1500  connected     Ethernet\r\n",
                  24},
        TableCase{"non-ASCII white space cuts columns",
                  "\xE3\x80\x80" "27\xE2\x80\x83" "25 1500 connected\xC2\xA0" "Ethernet\r\n", 27},
        TableCase{"lines ending in a bare line feed", " 28 25 1500 connected Ethernet\n", 28},
        TableCase{"invalid UTF-8 in a name does not stop the row",
                  " 29          25        1500  connected     Eth\xFF" "ernet\r\n", 29}));

// Empty text and a table without rows are ordinary input to the parser and give no value, not an
// error.
TEST(PhysicalIndexText, NothingAndHeadingsAloneGiveNone) {
  EXPECT_EQ(parse_physical_interface_index(""), std::nullopt);
  EXPECT_EQ(parse_physical_interface_index(kHead), std::nullopt);
}

// With no interface table set in the fake, the lookup falls back to running netsh, which is what
// this test and the next two rely on.
TEST(PhysicalIndexLookup, RunsTheToolHiddenWithTheFourArguments) {
  fakes::FakeOs fake;
  // The rule answers any run that begins with "netsh", so the exact arguments have to be checked
  // separately below.
  fake.runner.on({"netsh"}, fakes::FakeRunner::exited(1, kHead + " 12  25  1500  connected  Ethernet\r\n"));
  // The exit status is not looked at: the table is read whatever it says.
  EXPECT_EQ(find_physical_interface_index(fake.os), 12u);
  ASSERT_EQ(fake.runner.calls.size(), 1u);
  EXPECT_EQ(fake.runner.calls[0], (std::vector<std::string>{"netsh", "interface", "ipv4", "show", "interfaces"}));
  // The run must carry a time limit of its own. The test asks for a positive one without fixing
  // its length.
  EXPECT_GT(fake.runner.options[0].timeout.count(), 0);
}

// A tool stopped by its time limit may already have printed the table, so the status is ignored
// here just as the exit code is above, and row 16 is still found.
TEST(PhysicalIndexLookup, ATimedOutToolStillHasItsOutputRead) {
  fakes::FakeOs fake;
  os::RunResult r;
  r.status = os::RunResult::Status::TimedOut;
  r.out = kHead + " 16  25  1500  connected  Ethernet\r\n";
  fake.runner.on({"netsh"}, r);
  EXPECT_EQ(find_physical_interface_index(fake.os), 16u);
}

TEST(PhysicalIndexLookup, AToolThatCannotStartGivesNone) {
  fakes::FakeOs fake;  // no rule: the run is not started
  EXPECT_EQ(find_physical_interface_index(fake.os), std::nullopt);
  // The second half lets the tool start and print nothing. Empty output ends in the same answer as
  // a tool that could not start.
  fake.runner.on({"netsh"}, fakes::FakeRunner::exited(0, ""));
  EXPECT_EQ(find_physical_interface_index(fake.os), std::nullopt);
}

// ---- the system's own interface table (Windows) ----

TEST(PhysicalIndexTable, TheFirstConnectedPhysicalInterfaceWhateverTheSystemsLanguage) {
  // The rows hold an index, an up flag and a name. The flag takes the place of the State word, so
  // a translated Windows cannot hide a connected adapter. The rules on index 1, "tun" and
  // "loopback" are the same as for the printed table, and so is the order: 14 wins over 12 because
  // it comes first.
  struct Case {
    const char* what;
    std::vector<os::InterfaceRow> rows;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"a Russian system: names and states in no English",
       {{1, true, "Loopback Pseudo-Interface 1"}, {7, true, "\xD0\x91\xD0\xB5\xD1\x81\xD0\xBF\xD1\x80\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB4\xD0\xBD\xD0\xB0\xD1\x8F \xD1\x81\xD0\xB5\xD1\x82\xD1\x8C"}},
       7u},
      {"down interfaces are passed over", {{4, false, "Ethernet"}, {9, true, "Wi-Fi"}}, 9u},
      {"the program's tunnel and any tun-named one", {{5, true, "tun0"}, {6, true, "Tunnel Adapter"}, {8, true, "Ethernet 2"}}, 8u},
      {"index 1 whatever its name", {{1, true, "Ethernet"}}, std::nullopt},
      {"a loopback by name", {{3, true, "Npcap Loopback Adapter"}}, std::nullopt},
      {"the first wins, not the lowest index", {{14, true, "Ethernet"}, {12, true, "Wi-Fi"}}, 14u},
      {"an empty table", {}, std::nullopt},
      {"runs of blanks in a name count as one", {{3, true, "TUN  x"}, {4, true, "x  Loopback"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(physical_interface_of(c.rows), c.expected);
  }
}

// The table says 11 and the scripted tool would say 12, so the result itself tells which source
// was read. The empty call list then shows that netsh was not started at all.
TEST(PhysicalIndexTable, AReadableTableIsUsedInsteadOfTheTool) {
  fakes::FakeOs fake;
  fake.net.interfaces = std::vector<os::InterfaceRow>{{11, true, "Ethernet"}};
  fake.runner.on({"netsh"}, fakes::FakeRunner::exited(0, kHead + " 12  25  1500  connected  Ethernet\r\n"));
  EXPECT_EQ(find_physical_interface_index(fake.os), 11u);
  EXPECT_TRUE(fake.runner.calls.empty());
  // A table with nothing that qualifies is an answer too: the tool is not asked.
  fake.net.interfaces = std::vector<os::InterfaceRow>{{11, false, "Ethernet"}};
  EXPECT_EQ(find_physical_interface_index(fake.os), std::nullopt);
  EXPECT_TRUE(fake.runner.calls.empty());
}

// ---- the stand-in over emulated adapters ----

class PhysicalIndexStandIn : public host_support::HostRootTest {
 protected:
  void adapters(const std::string& list) {
    host_support::write_file(host_support::fs::path(host_root()) / "adapters.json", "{\"adapters\": " + list + "}");
  }
  // The Os below keeps a plain pointer to this runner, so it lives in the fixture and outlasts the
  // Os objects that a test makes.
  os::posix::PosixRunner runner;
  os::Os os_with_runner() {
    os::Os o;
    o.runner = &runner;
    return o;
  }
};

TEST_F(PhysicalIndexStandIn, TheToolPrintsTheTableWithTheLoopbackAsIdxOne) {
  auto r = runner.run({"netsh", "interface", "ipv4", "show", "interfaces"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kHead +
                       "  1          75  4294967295  connected     Loopback Pseudo-Interface 1\r\n"
                       " 12          25        1500  connected     Ethernet\r\n\r\n");
  auto os = os_with_runner();
  EXPECT_EQ(find_physical_interface_index(os), 12u);
}

TEST_F(PhysicalIndexStandIn, ATunnelUpAndTheCableOutLeaveNoPhysicalInterface) {
  // Each adapter fails for its own reason: index 1 is the loopback, 12 is unplugged, 8 is disabled
  // and 40 is the tunnel. Ethernet has no "mtu" here and its row still shows 1500.
  adapters(R"([{"index": 1, "name": "Loopback Pseudo-Interface 1", "type": "loopback", "metric": 75, "mtu": 4294967295},
               {"index": 12, "name": "Ethernet", "connected": false, "metric": 25},
               {"index": 8, "name": "Wi-Fi", "enabled": false},
               {"index": 40, "name": "tun0", "metric": 0, "mtu": 9000}])");
  auto r = runner.run({"netsh", "interface", "ipv4", "show", "interfaces"});
  EXPECT_NE(r.out.find(" 12          25        1500  disconnected  Ethernet\r\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Wi-Fi"), std::string::npos) << "a disabled adapter has no IPv4 interface";
  auto os = os_with_runner();
  EXPECT_EQ(find_physical_interface_index(os), std::nullopt);

  // Entries without "connected" or "enabled" count as connected, so Wi-Fi qualifies. It comes
  // after the tunnel, which shows that the search goes on past a skipped row.
  adapters(R"([{"index": 1, "name": "Loopback Pseudo-Interface 1", "type": "loopback"},
               {"index": 40, "name": "tun0"},
               {"index": 17, "name": "Wi-Fi"}])");
  EXPECT_EQ(find_physical_interface_index(os), 17u);
}

// ---- binding real sockets ----

TEST(BindSocket, ABoundSocketStillReachesAListenerThroughThatInterface) {
  testing_support::Listener listener;
  os::posix::PosixNet net;
  auto opened = net.open_tcp_socket();
  auto& socket = *opened.value();
  // "lo" is the loopback's name on Linux, and if_nametoindex answers 0 when there is no such
  // interface. The check on 0 keeps the test from binding to no interface.
  unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  EXPECT_TRUE(bind_socket_to_interface(socket, lo).ok());
  EXPECT_EQ(failure_of(socket.connect(os::kIpv4Loopback, listener.port(), std::chrono::seconds(2))), std::nullopt);
}

TEST(BindSocket, AnIndexNoInterfaceHasFailsWithTheOptionsName) {
  os::posix::PosixNet net;
  auto opened = net.open_tcp_socket();
  auto& socket = *opened.value();
  // The number fits 32 bits, so it reaches the system call as it is, and the refusal has to come
  // from there.
  auto bound = bind_socket_to_interface(socket, 4000000000u);
  ASSERT_FALSE(bound.ok());
  // rfind with position 0 tests for a prefix. The text names the Windows option although this test
  // runs on POSIX sockets, and it ends with the system's error number in brackets.
  EXPECT_EQ(bound.error().rfind("IP_UNICAST_IF failed: ", 0), 0u) << bound.error();
  EXPECT_NE(bound.error().find("(os error "), std::string::npos) << bound.error();
}

TEST(BindSocket, ASocketBoundElsewhereDoesNotTakeTheLoopbackRoute) {
  // Pinned to a real interface other than the loopback, a connection to
  // 127.0.0.1 cannot take the loopback route: proof the binding is in force.
  unsigned other = 0;
  // if_nameindex may return null, in which case other stays 0 and the test is skipped. The list
  // ends with an entry whose index is 0 and must be given back with if_freenameindex.
  if (struct if_nameindex* list = if_nameindex()) {
    for (auto* i = list; i->if_index != 0; ++i)
      if (std::string(i->if_name) != "lo") {
        // The number is copied out, so it stays valid after the list is freed.
        other = i->if_index;
        break;
      }
    if_freenameindex(list);
  }
  if (other == 0) GTEST_SKIP() << "this machine has no interface besides the loopback";
  testing_support::Listener listener;
  os::posix::PosixNet net;
  auto opened = net.open_tcp_socket();
  auto& socket = *opened.value();
  // This has to be an ASSERT: if the binding itself failed, the failed connection below would
  // prove nothing about it.
  ASSERT_TRUE(bind_socket_to_interface(socket, other).ok());
  EXPECT_FALSE(socket.connect(os::kIpv4Loopback, listener.port(), std::chrono::milliseconds(500)).ok());
}

}  // namespace
}  // namespace nimbolane::connection
