// Core presence and the health checks: their order, texts and log lines
// against the scripted os layer, and against real processes, real listeners
// and the netsh stand-in on the development host.
#include "commands/connection/presence.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/dispatch.hpp"
#include "connection/loopback_support.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "session.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
using commands::Json;
using std::chrono::milliseconds;

// The exact argument lists of the two netsh runs. They serve as keys for the scripted answers and
// as the expected calls, so a changed argument breaks both.
const std::vector<std::string> kShowInterface = {"netsh", "interface", "show", "interface"};
const std::vector<std::string> kShowAddresses = {"netsh", "interface", "ipv4", "show", "addresses"};

// A core counts as ours when two sources agree: the process table, filled by process(), and the
// session file, filled by record(). The tests set the two apart to show which one decides.
// Sockets, netsh and pauses are scripted in the same fake.
class PresenceFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both places lead to the temporary directory, so each test starts without a session file and
    // leaves none behind.
    fake.env.vars["APPDATA"] = dir.str();
    fake.folders.private_state = dir.str();
  }
  // The image gets a folder in front, so a match has to come from the file name at the end of the
  // path.
  void process(std::uint32_t pid, const std::string& image) { fake.processes.table[pid] = {"C:\\x\\" + image}; }
  // Only appends to the session file. It does not touch the process table, so a core that has
  // ended is made by recording an id without adding its process.
  void record(std::uint32_t pid, const char* kind = "xray") { session::append_session_record(fake.os, kind, pid); }
  // What a command wrote to standard output while `fn` ran.
  template <typename F>
  std::string output_of(F fn) {
    ::testing::internal::CaptureStdout();
    // Only one capture of standard output can be active at a time, so `fn` must not start another.
    fn();
    return ::testing::internal::GetCapturedStdout();
  }
  TempDir dir;
  fakes::FakeOs fake;
};

// ---- image names ----

struct ImageCase {
  const char* image;
  // Whether the image is expected to count as Xray.
  bool xray;
};

class XrayImageNames : public PresenceFake, public ::testing::WithParamInterface<ImageCase> {};

// Everything but the name speaks for the core: it is recorded, its port answers and it owns that
// port. So the image alone decides, and the three commands must agree on it.
TEST_P(XrayImageNames, CountForEveryCommandThatLooksForXray) {
  const ImageCase& c = GetParam();
  process(4100, c.image);
  process(77, "explorer.exe");
  // Two separate scripts: open_ports decides whether a connect succeeds, listen() adds the row
  // that names the owner. A check that uses both needs both.
  fake.net.open_ports = {10808};
  fake.net.listen(10808, 4100);
  record(4100);

  EXPECT_EQ(get_core_status(fake.os), c.xray);
  std::string verdict;
  std::string out = output_of([&] { verdict = check_connection_health(fake.os, false, std::nullopt, 10808); });
  EXPECT_EQ(verdict, c.xray ? "ok" : "xray process crashed");
  EXPECT_EQ(out, c.xray ? "" : "[Nimbolane] Health check: xray not running\n");
  // The second value is the sing-box one, false in each case because none is recorded.
  EXPECT_EQ(check_running_state(fake.os, 10808), (std::array<bool, 2>{c.xray, false}));
}

// The whole name is compared without regard to case. The rejected names each break one end of it:
// something in front, something behind, or no extension.
INSTANTIATE_TEST_SUITE_P(Cases, XrayImageNames,
                         ::testing::Values(ImageCase{"xray.exe", true}, ImageCase{"XRAY.EXE", true},
                                           ImageCase{"Xray.Exe", true},
                                           ImageCase{"xray-x86_64-pc-windows-msvc.exe", true},
                                           ImageCase{"XRAY-X86_64-PC-WINDOWS-MSVC.EXE", true},
                                           ImageCase{"myxray.exe", false}, ImageCase{"not-xray.exe", false},
                                           ImageCase{"xray.exe.old", false}, ImageCase{"xray", false},
                                           ImageCase{"sing-box.exe", false}));

TEST_F(PresenceFake, ImageNamesEndAtTheirFirstZeroCharacter) {
  // The length is given because a plain literal would end at the zero character: 8 for the name, 1
  // for the zero and 7 for the rest make 16.
  fake.processes.table[9] = {std::string("xray.exe\0garbage", 16)};
  record(9);
  EXPECT_TRUE(get_core_status(fake.os));
}

// A user who also runs another sing-box-based client: its cores carry the same
// names, run and listen, and are never taken for ours.
TEST_F(PresenceFake, OnlyTheCoresThisProgramRecordedAndStartedCount) {
  // The foreign Xray owns the open port, so a check that looked only at names or only at the
  // connect would take it for ours.
  process(5100, "xray.exe");      // another program's
  process(5200, "sing-box.exe");  // another program's
  process(3000, "notepad.exe");   // a recorded id the system has given to someone else
  record(3000);
  record(4000, "sing-box");  // one of ours that has ended
  fake.net.open_ports = {10808};
  fake.net.listen(10808, 5100);
  // Starts as true, the opposite of the expected answer, so the assertion cannot pass on the
  // initial value.
  bool status = true;
  std::string health;
  std::array<bool, 2> running{};
  std::string out = output_of([&] {
    status = get_core_status(fake.os);
    health = check_connection_health(fake.os, false, std::nullopt, 10808);
    running = check_running_state(fake.os, 10808);
  });
  EXPECT_FALSE(status);
  // The health check already stops at the missing own Xray and never gets as far as the port,
  // although the port answers.
  EXPECT_EQ(health, "xray process crashed");
  EXPECT_EQ(running, (std::array<bool, 2>{false, false}));
  // The startup check goes further: any visible Xray image lets it try the port, and only the
  // comparison of the owner with the session file turns it down.
  EXPECT_NE(out.find("owned by PID Some(5100), not in our pidfile"), std::string::npos) << out;

  // Our Xray owns the port; the other program's sing-box is still not ours.
  process(4100, "xray.exe");
  record(4100);
  // The old row has to go, not just be followed by a new one: the owner is the first matching row,
  // which would still be 5100. An empty table also differs from nullopt, which stands for a table
  // that cannot be read.
  fake.net.listeners = std::vector<os::TcpListenerRow>{};
  fake.net.listen(10808, 4100);
  output_of([&] {
    status = get_core_status(fake.os);
    running = check_running_state(fake.os, 10808);
    health = check_connection_health(fake.os, true, std::nullopt, 10808);
  });
  EXPECT_TRUE(status);
  // Process 5200 still runs as sing-box.exe, but without a record it leaves the second value
  // false.
  EXPECT_EQ(running, (std::array<bool, 2>{true, false}));
  EXPECT_EQ(health, "sing-box process crashed");
  EXPECT_EQ(own_core_pids(fake.os, CoreKind::Xray), std::vector<std::uint32_t>{4100});
  EXPECT_TRUE(own_core_pids(fake.os, CoreKind::Singbox).empty());

  // A record of the kind "core" counts by its image.
  process(4300, "Sing-Box.exe");
  record(4300, "core");
  EXPECT_EQ(own_core_pids(fake.os, CoreKind::Singbox), std::vector<std::uint32_t>{4300});
  // A record of one kind whose process is the other kind's image is neither.
  process(4400, "xray.exe");
  record(4400, "sing-box");
  // Process 4400 has a live Xray behind a sing-box record. Kind and image have to fit together, so
  // the list stays as it was.
  EXPECT_EQ(own_core_pids(fake.os, CoreKind::Singbox), std::vector<std::uint32_t>{4300});
}

TEST_F(PresenceFake, AFailedSnapshotCountsAsNoProcess) {
  process(4100, "xray.exe");
  // The yes-or-no checks read a failed snapshot as an empty table and answer false; they have no
  // way to report an error. The process list below does, and fails instead.
  fake.processes.snapshot_fails = true;
  EXPECT_FALSE(get_core_status(fake.os));
  EXPECT_FALSE(any_process_running(fake.os, kSingboxImageNames));
}

// ---- the listener table ----

TEST_F(PresenceFake, PortOwnerIsTheFirstListenerOnAnyOrALoopbackAddress) {
  struct Case {
    const char* what;
    std::vector<os::TcpListenerRow> rows;
    // An empty value means that no owner was found, which is not the same as an owner with id 0.
    std::optional<std::uint32_t> owner;
  };
  // In the case of three rows the LAN row comes first but is passed over, and of the two that
  // qualify the earlier one wins: 46, not 47. A row with id 0 still counts as a match and yields
  // 0.
  const std::vector<Case> cases = {
      {"loopback", {{{127, 0, 0, 1}, 10808, 41}}, 41},
      {"any address", {{{0, 0, 0, 0}, 10808, 42}}, 42},
      {"elsewhere in 127/8", {{{127, 3, 2, 1}, 10808, 43}}, 43},
      {"a LAN address only", {{{192, 168, 1, 10}, 10808, 44}}, std::nullopt},
      {"another port only", {{{127, 0, 0, 1}, 10809, 45}}, std::nullopt},
      {"first match in table order",
       {{{192, 168, 1, 10}, 10808, 1}, {{127, 0, 0, 1}, 10808, 46}, {{0, 0, 0, 0}, 10808, 47}},
       46},
      {"an owner the system does not name", {{{127, 0, 0, 1}, 10808, 0}}, 0},
      {"no listeners", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    fake.net.listeners = c.rows;
    EXPECT_EQ(find_port_owner(fake.os, 10808), c.owner) << c.what;
  }
  // A table that cannot be read gives the same answer as one without a match.
  fake.net.listeners = std::nullopt;
  EXPECT_EQ(find_port_owner(fake.os, 10808), std::nullopt) << "a table that cannot be read";
}

// ---- check_connection_health ----

TEST_F(PresenceFake, ClosedSocksPortIsTriedEightTimesWithSevenPauses) {
  // The core is alive and recorded while no port is open, so the check gets past the process and
  // fails at the connects.
  process(4100, "xray.exe");
  record(4100);
  std::string verdict;
  // Tunnel mode is on and no sing-box exists, yet the verdict names the port: the port is checked
  // before anything of the tunnel.
  std::string out = output_of([&] { verdict = check_connection_health(fake.os, true, std::nullopt, 10811); });
  EXPECT_EQ(verdict, "xray SOCKS port 10811 not responding");
  // How the last attempt failed and how long the check took, so a refused
  // port (a dead core) reads apart from one that never answered in time.
  EXPECT_EQ(out,
            "[Nimbolane] Health check: xray SOCKS port 10811 not listening (8 attempts in 1750 ms, the last: No "
            "connection could be made because the target machine actively refused it. (os error 10061))\n");
  auto attempts = fake.net.attempts();
  ASSERT_EQ(attempts.size(), 8u);
  // Each attempt may wait for what is left of the check's 5,750 ms: a loaded
  // machine's handshake that takes longer than 500 ms still completes.
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].address, os::kIpv4Loopback);
    EXPECT_EQ(attempts[i].port, 10811);
    // The limit shrinks by the pauses already made: 5750 ms for the first attempt and 5750 - 7 *
    // 250 = 4000 ms for the eighth. The lower bound below allows 100 ms for the time the test
    // itself takes.
    EXPECT_LE(attempts[i].timeout, milliseconds(5750 - 250 * static_cast<int>(i)));
    EXPECT_GE(attempts[i].timeout, milliseconds(5750 - 250 * static_cast<int>(i)) - milliseconds(100));
  }
  // Pauses lie between attempts and none follows the last one: eight attempts, seven pauses, 1750
  // ms together.
  EXPECT_EQ(fake.self.sleeps, std::vector<unsigned>(7, 250));
  EXPECT_TRUE(fake.runner.calls.empty()) << "the tunnel is not looked at after a port failure";
}

TEST_F(PresenceFake, APortThatOpensDuringTheAttemptsLetsTheChecksContinue) {
  process(4100, "xray.exe");
  record(4100);
  // One entry per connect, so the fourth attempt is the first to succeed, after three pauses.
  fake.net.scripts[10808] = {false, false, false, true};
  std::string verdict;
  std::string out = output_of([&] { verdict = check_connection_health(fake.os, false, std::nullopt, 10808); });
  EXPECT_EQ(verdict, "ok");
  // Only the start of the line is compared, since the measured time follows it.
  EXPECT_EQ(out.rfind("[Nimbolane] Health check: SOCKS port 10808 answered on attempt 4 after ", 0), 0u) << out;
  EXPECT_EQ(fake.net.attempts().size(), 4u);
  EXPECT_EQ(fake.self.sleeps, std::vector<unsigned>(3, 250));
}

TEST_F(PresenceFake, ASocketThatCannotBeOpenedIsAFailedAttempt) {
  process(4100, "xray.exe");
  record(4100);
  // No connect takes place at all here, yet the loop goes on as after a refusal: the same seven
  // pauses and the same verdict.
  fake.net.socket_error = "An operation on a socket could not be performed (os error 10055)";
  EXPECT_EQ(check_connection_health(fake.os, false, std::nullopt, 10808), "xray SOCKS port 10808 not responding");
  EXPECT_EQ(fake.self.sleeps.size(), 7u);
}

// One row describes the machine as the tunnel check finds it, and what has to come out. The number
// of netsh runs shows how far the check went: 0 when sing-box is missing, 1 when the name is
// found, 2 when the address has to be looked up as well.
struct TunCase {
  const char* what;
  // Without a name the check looks for an interface called "tun".
  std::optional<std::string> interface_name;
  bool singbox;
  std::optional<std::string> interfaces;  // netsh's interface list; nothing: netsh cannot start
  std::optional<std::string> addresses;
  const char* verdict;
  const char* log;
  size_t netsh_runs;
};

class TunnelChecks : public PresenceFake, public ::testing::WithParamInterface<TunCase> {};

TEST_P(TunnelChecks, VerdictLogAndNetshRuns) {
  const TunCase& c = GetParam();
  process(4100, "xray.exe");
  record(4100);
  // The record is written in every case, so the process table alone decides whether sing-box
  // counts as running.
  record(4101, "sing-box");
  if (c.singbox) process(4101, "sing-box.exe");
  fake.net.open_ports = {10808};
  // A list that is left out is not scripted, which is how the fake makes netsh fail to start.
  if (c.interfaces) fake.runner.on(kShowInterface, fakes::FakeRunner::exited(0, *c.interfaces));
  if (c.addresses) fake.runner.on(kShowAddresses, fakes::FakeRunner::exited(0, *c.addresses));

  std::string verdict;
  std::string out = output_of([&] { verdict = check_connection_health(fake.os, true, c.interface_name, 10808); });
  EXPECT_EQ(verdict, c.verdict);
  EXPECT_EQ(out, c.log);
  // Has to stop the test on a mismatch, because the lines below index into the calls.
  ASSERT_EQ(fake.runner.calls.size(), c.netsh_runs);
  if (c.netsh_runs >= 1) {
    EXPECT_EQ(fake.runner.calls[0], kShowInterface);
  }
  if (c.netsh_runs >= 2) {
    EXPECT_EQ(fake.runner.calls[1], kShowAddresses);
  }
  // Each netsh run must carry a time limit, or a hanging netsh would hang the health check with
  // it.
  for (auto& o : fake.runner.options) EXPECT_GT(o.timeout.count(), 0);
}

// The interface name is the last column and may contain spaces, so it cannot be read as just the
// last word of the line.
const char* kListWithTun =
    "\r\nAdmin State    State          Type             Interface Name\r\n"
    "-------------------------------------------------------------------------\r\n"
    "Enabled        Connected      Dedicated        Ethernet\r\n"
    "Enabled        Connected      Dedicated        nimbo-tun\r\n\r\n";
const char* kListWithout =
    "\r\nAdmin State    State          Type             Interface Name\r\n"
    "-------------------------------------------------------------------------\r\n"
    "Enabled        Connected      Dedicated        Ethernet\r\n\r\n";
// The tunnel's address stands under an interface with an unrelated name, so nothing but the
// address can lead to it.
const char* kAddressesWithTun =
    "\r\nConfiguration for interface \"Ethernet\"\r\n    IP Address:                           192.168.1.10\r\n"
    "\r\nConfiguration for interface \"Local Area Connection\"\r\n"
    "    IP Address:                           172.19.0.1\r\n\r\n";
const char* kAddressesWithout =
    "\r\nConfiguration for interface \"Ethernet\"\r\n    IP Address:                           192.168.1.10\r\n\r\n";
// Names and addresses that only contain the tunnel's.
const char* kListWithLookalikes =
    "\r\nAdmin State    State          Type             Interface Name\r\n"
    "-------------------------------------------------------------------------\r\n"
    "Enabled        Connected      Dedicated        Ethernet\r\n"
    "Enabled        Connected      Dedicated        nimbo-tun 2\r\n"
    "Enabled        Connected      Dedicated        my nimbo-tun\r\n"
    "Enabled        Connected      Dedicated        tunnel\r\n\r\n";
const char* kAddressesWithLookalikes =
    "\r\nConfiguration for interface \"Docker\"\r\n    IP Address:                           172.19.0.10\r\n"
    "    Subnet Prefix:                        172.19.0.0/16 (mask 255.255.0.0)\r\n"
    "\r\nConfiguration for interface \"172.19.0.1 lab\"\r\n    IP Address:                           10.0.0.2\r\n\r\n";
// Upper case and a trailing blank must not matter, and neither must the state: a disabled,
// disconnected interface is still present.
const char* kListWithPlainTun =
    "\r\nAdmin State    State          Type             Interface Name\r\n"
    "-------------------------------------------------------------------------\r\n"
    "Disabled       Disconnected   Dedicated        TUN \r\n\r\n";

// The cases follow the order of the checks: sing-box first, then the name, then the address. Where
// the tunnel is found by name, the address list is given without it, so a second look could not be
// what made the check succeed.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelChecks,
    ::testing::Values(
        TunCase{"sing-box missing", "nimbo-tun", false, kListWithTun, kAddressesWithTun, "sing-box process crashed",
                "[Nimbolane] Health check: sing-box not running\n", 0},
        TunCase{"found by name", "nimbo-tun", true, kListWithTun, kAddressesWithout, "ok", "", 1},
        TunCase{"found only by the address", "nimbo-tun", true, kListWithout, kAddressesWithTun, "ok", "", 2},
        TunCase{"found nowhere", "nimbo-tun", true, kListWithout, kAddressesWithout, "TUN interface removed",
                "[Nimbolane] Health check: TUN interface 'nimbo-tun' missing\n", 2},
        TunCase{"no name looks for tun", std::nullopt, true, kListWithPlainTun, kAddressesWithout, "ok", "", 1},
        TunCase{"names and addresses that only contain the tunnels", "nimbo-tun", true, kListWithLookalikes,
                kAddressesWithLookalikes, "TUN interface removed",
                "[Nimbolane] Health check: TUN interface 'nimbo-tun' missing\n", 2},
        TunCase{"a name that contains tun is not tun", std::nullopt, true, kListWithTun, kAddressesWithLookalikes,
                "TUN interface removed", "[Nimbolane] Health check: TUN interface 'tun' missing\n", 2},
        TunCase{"no name and no tun", std::nullopt, true, kListWithout, kAddressesWithout, "TUN interface removed",
                "[Nimbolane] Health check: TUN interface 'tun' missing\n", 2},
        TunCase{"netsh cannot start", "nimbo-tun", true, std::nullopt, std::nullopt, "TUN interface removed",
                "[Nimbolane] Health check: TUN interface 'nimbo-tun' missing\n", 2}),
    [](const ::testing::TestParamInfo<TunCase>& i) {
      // Test names may hold only letters, digits and underscores and have to be unique, so "found
      // by name" becomes "found_by_name". The cast is needed because isalnum is undefined for a
      // negative char.
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(PresenceFake, TunnelLooksAtTheLongSingBoxNameAndTheExitCodeOfNetshNot) {
  process(4100, "xray.exe");
  // The long name in upper case: sing-box is matched without regard to case, just as Xray is.
  process(4101, "SING-BOX-X86_64-PC-WINDOWS-MSVC.EXE");
  record(4100);
  record(4101, "sing-box");
  fake.net.open_ports = {10808};
  // A failing netsh run still has its output read.
  fake.runner.on(kShowInterface, fakes::FakeRunner::exited(1, "", "tun"));
  fake.runner.on(kShowAddresses, fakes::FakeRunner::exited(1, "IP Address: 172.19.0.1"));
  // Both runs exit with 1. The first has "tun" on standard error only and so finds nothing; the
  // second has the address on standard output, which is enough for "ok".
  EXPECT_EQ(check_connection_health(fake.os, true, "tun", 10808), "ok");
  EXPECT_EQ(fake.runner.calls.size(), 2u) << "standard error of the first run is not looked at";
}

// ---- check_running_state ----

struct StartupCase {
  const char* what;
  bool xray;
  bool port_open;
  std::optional<std::uint32_t> owner;  // the listener's pid; nothing: no loopback listener
  // Whether the listener's pid is written to the session file; without an owner it has no effect.
  bool recorded;
  bool singbox;
  // Xray first, then sing-box. The second is true only together with the first.
  std::array<bool, 2> answer;
  const char* log;
};

class StartupCheck : public PresenceFake, public ::testing::WithParamInterface<StartupCase> {};

// The whole check is told by its single log line, which names the step where it ended, so each
// case compares the text in full.
TEST_P(StartupCheck, AnswerAndLogLine) {
  const StartupCase& c = GetParam();
  if (c.xray) process(4100, "xray.exe");
  if (c.singbox) process(4200, "sing-box.exe");
  if (c.port_open) fake.net.open_ports = {10808};
  if (c.owner) fake.net.listen(10808, *c.owner);
  fake.net.listen(10808, 999, {192, 168, 1, 10});  // never an owner: not a loopback address
  // Makes sure a session file exists even where the owner is not recorded. The refusal then comes
  // from the owner missing in it, not from a missing file.
  record(7);
  if (c.recorded && c.owner) record(*c.owner);
  // Recorded in every case, so `singbox` decides through the process table alone.
  record(4200, "sing-box");

  std::array<bool, 2> answer{};
  std::string out = output_of([&] { answer = check_running_state(fake.os, 10808); });
  EXPECT_EQ(answer, c.answer);
  EXPECT_EQ(out, c.log);
  // Without a visible Xray image the check ends before the connect, so there is no attempt to look
  // at.
  if (c.xray) {
    auto attempts = fake.net.attempts();
    ASSERT_EQ(attempts.size(), 1u) << "one attempt only";
    // Startup gets one short try without a pause, unlike the health check with its eight attempts.
    EXPECT_EQ(attempts[0].timeout, milliseconds(300));
    EXPECT_TRUE(fake.self.sleeps.empty());
  }
  EXPECT_TRUE(fake.runner.calls.empty()) << "the tunnel interface is not looked at";
}

// The rows follow the steps of the check: image, connect, owner, sing-box. In "foreign owner" a
// recorded sing-box is running and still both values are false, because an Xray that is not ours
// settles the answer for both.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupCheck,
    ::testing::Values(
        StartupCase{"no xray", false, true, 4100, true, true, {false, false},
                    "[Nimbolane] Startup check: no xray image visible\n"},
        StartupCase{"port closed", true, false, 4100, true, false, {false, false},
                    "[Nimbolane] Startup check: SOCKS port 10808 not accepting connections\n"},
        StartupCase{"ours without sing-box", true, true, 4100, true, false, {true, false},
                    "[Nimbolane] Startup check: xray=true (verified owner PID Some(4100)), sing-box=false\n"},
        StartupCase{"ours with sing-box", true, true, 4100, true, true, {true, true},
                    "[Nimbolane] Startup check: xray=true (verified owner PID Some(4100)), sing-box=true\n"},
        StartupCase{"foreign owner", true, true, 5555, false, true, {false, false},
                    "[Nimbolane] Startup check: SOCKS port 10808 owned by PID Some(5555), not in our pidfile "
                    "\xE2\x80\x94 treating as disconnected\n"},
        StartupCase{"no owner", true, true, std::nullopt, false, false, {false, false},
                    "[Nimbolane] Startup check: SOCKS port 10808 owned by PID None, not in our pidfile "
                    "\xE2\x80\x94 treating as disconnected\n"}),
    [](const ::testing::TestParamInfo<StartupCase>& i) {
      std::string n = i.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(PresenceFake, WithoutASessionFileNoOwnerIsOurs) {
  // Process, port and owner are all in order; only the record is missing.
  process(4100, "xray.exe");
  fake.net.open_ports = {10808};
  fake.net.listen(10808, 4100);
  EXPECT_EQ(check_running_state(fake.os, 10808), (std::array<bool, 2>{false, false}));
  // Now there is not even a folder for the session file. The check must answer as it did without
  // the file instead of failing.
  fake.folders.private_state.reset();
  EXPECT_EQ(check_running_state(fake.os, 10808), (std::array<bool, 2>{false, false}));
}

// ---- get_running_processes ----

TEST_F(PresenceFake, ProcessListIsDistinctSortedAndLeavesOutTheHiddenNames) {
  // Duplicates are dropped only when the spelling is the same: svchost.exe appears once, Code.exe
  // and code.exe both stay. The hidden names are compared without case, so SYSTEM, XRAY.exe and
  // Sing-Box.EXE go, and so does the empty name.
  const std::vector<std::string> images = {
      "svchost.exe", "svchost.exe", "Code.exe", "code.exe", "chrome.exe", "System", "SYSTEM", "[System Process]",
      "Nimbolane.exe", "XRAY.exe", "xray.exe", "Sing-Box.EXE",
      // The long core names are offered like any program.
      "xray-x86_64-pc-windows-msvc.exe", "sing-box-x86_64-pc-windows-msvc.exe", "",
      // Lower-casing is Unicode's: "Я" sorts after "а" once lowered, before it as bytes.
      "\xD0\xAF\xD0\xBD\xD0\xB4\xD0\xB5\xD0\xBA\xD1\x81.exe",  // Яндекс.exe
      "\xD0\xB0\xD0\xBB\xD1\x8C\xD1\x84\xD0\xB0.exe",          // альфа.exe
      "Zed.exe", "a.exe", "a.exe.exe"};
  // Each image gets its own id, so equal names are different processes and not one entry written
  // twice.
  std::uint32_t pid = 10;
  for (auto& image : images) fake.processes.table[pid++] = {image};

  auto r = get_running_processes(fake.os);
  ASSERT_TRUE(r.ok());
  // The order is that of the lowered names: Zed.exe comes after xray-…, while by its bytes the
  // capital Z would put it before a.exe.
  EXPECT_EQ(r.value(), (Json{"a.exe", "a.exe.exe", "chrome.exe", "Code.exe", "code.exe",
                             "sing-box-x86_64-pc-windows-msvc.exe", "svchost.exe", "xray-x86_64-pc-windows-msvc.exe",
                             "Zed.exe", "\xD0\xB0\xD0\xBB\xD1\x8C\xD1\x84\xD0\xB0.exe",
                             "\xD0\xAF\xD0\xBD\xD0\xB4\xD0\xB5\xD0\xBA\xD1\x81.exe"}));
}

TEST_F(PresenceFake, ProcessListFailsWhenNoSnapshotCanBeTaken) {
  fake.processes.snapshot_fails = true;
  // Here a failed snapshot is an error. An empty list would look like a machine on which nothing
  // runs.
  auto r = get_running_processes(fake.os);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to create process snapshot");
}

// ---- through the dispatcher ----

std::pair<bool, Json> dispatch(fakes::FakeOs& fake, const std::string& name, Json payload) {
  // Each call builds its own dispatcher over the same fake, so the calls share the machine's state
  // but nothing of the dispatcher.
  commands::Bodies bodies;
  register_presence_commands(bodies);
  commands::Context ctx;
  // The os layer is all that is set; these commands are answered without a runtime in the context.
  ctx.os = &fake.os;
  commands::Dispatcher d(ctx, std::move(bodies));
  return testing_support::dispatch_and_wait(d, name, std::move(payload), std::chrono::seconds(30));
}

TEST_F(PresenceFake, CommandsReadTheirArgumentsByName) {
  process(4100, "xray.exe");
  process(4101, "sing-box.exe");
  // A port other than the 10808 of the other tests, so the result depends on the argument really
  // being read.
  fake.net.open_ports = {20000};
  fake.net.listen(20000, 4100);
  record(4100);
  record(4101, "sing-box");
  // Only the interface list is scripted. The lookup by name succeeds with "wg0", and any other
  // name also fails at the address list.
  fake.runner.on(kShowInterface, fakes::FakeRunner::exited(0, "Enabled Connected Dedicated wg0\r\n"));

  EXPECT_EQ(dispatch(fake, "get_core_status", Json::object()), (std::pair<bool, Json>{true, true}));
  ::testing::internal::CaptureStdout();
  auto health = dispatch(fake, "check_connection_health",
                         Json{{"socksPort", 20000}, {"tunMode", true}, {"tunInterfaceName", "wg0"}});
  // An explicit null counts like a missing name: the check looks for "tun", which the list does
  // not have.
  auto health_null = dispatch(fake, "check_connection_health",
                              Json{{"socksPort", 20000}, {"tunMode", true}, {"tunInterfaceName", nullptr}});
  auto running = dispatch(fake, "check_running_state", Json{{"socksPort", 20000}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(health, (std::pair<bool, Json>{true, "ok"}));
  // The command itself succeeded, hence true; the bad state of the connection is its value, not an
  // error.
  EXPECT_EQ(health_null, (std::pair<bool, Json>{true, "TUN interface removed"}));
  EXPECT_EQ(running, (std::pair<bool, Json>{true, Json{true, true}}));
  // The two running images are xray.exe and sing-box.exe, both hidden names, so an empty array is
  // left.
  EXPECT_EQ(dispatch(fake, "get_running_processes", Json::object()).second, Json::array());

  // 70000 does not fit into 16 bits. It has to be refused, since cutting it down would quietly
  // check port 4464 instead.
  auto refused = dispatch(fake, "check_connection_health", Json{{"tunMode", false}, {"socksPort", 70000}});
  EXPECT_FALSE(refused.first);
}

// ---- the development host: real processes, listeners and netsh ----

class PresenceReal : public host_support::HostRootTest {
 protected:
  // The base class goes first, and the real os layer is then built on folders below its root, so
  // session files stay inside the test's own directory.
  void SetUp() override {
    HostRootTest::SetUp();
    real = std::make_unique<RealOs>(root.path() / "appdata", root.path() / "temp");
  }
  fs::path bin() const { return root.path() / "bin"; }
  std::unique_ptr<RealOs> real;
};

TEST_F(PresenceReal, OnlyTheRecordedCoreThatOwnsThePortIsAdopted) {
  std::uint16_t port = free_port();
  // Returns only once the listener table shows the port as owned by this child, so the first check
  // below cannot come too early.
  auto core = listening_core(bin(), "xray.exe", port);

  // An Xray that some other program started: running and listening, but not ours.
  ::testing::internal::CaptureStdout();
  auto foreign = check_running_state(real->os, port);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(foreign, (std::array<bool, 2>{false, false}));
  EXPECT_NE(out.find(fmt::format("SOCKS port {} owned by PID Some({}), not in our pidfile", port, core->pid())),
            std::string::npos)
      << out;

  // The one change between the two checks: same process, same port, now with a record.
  session::append_session_record(real->os, "xray", core->pid());
  ::testing::internal::CaptureStdout();
  auto ours = check_running_state(real->os, port);
  out = ::testing::internal::GetCapturedStdout();
  // The log line below is built from the returned second value, so answer and log have to agree
  // even though that value is not fixed.
  EXPECT_TRUE(ours[0]);
  // Whether a sing-box runs is the whole machine's business here: other tests start them.
  EXPECT_EQ(out, fmt::format("[Nimbolane] Startup check: xray=true (verified owner PID Some({})), sing-box={}\n",
                             core->pid(), ours[1]));
}

TEST_F(PresenceReal, ARecordedCoreDoesNotOwnAPortThisProcessListensOn) {
  auto core = listening_core(bin(), "xray.exe", free_port());
  session::append_session_record(real->os, "xray", core->pid());
  // This listener belongs to the test process. The recorded core is alive and listens too, but on
  // another port, so every step passes except the comparison of the owner.
  Listener someone_else;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(check_running_state(real->os, someone_else.port()), (std::array<bool, 2>{false, false}));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(PresenceReal, HealthOfARealCoreWithTheTunnelAsNetshListsIt) {
  std::uint16_t port = free_port();
  auto xray = listening_core(bin(), "xray.exe", port);
  // Started without arguments, so it only runs; the health check asks for the sing-box process,
  // not for a port of it.
  ChildCore singbox(bin(), "sing-box.exe", {});
  session::append_session_record(real->os, "xray", xray->pid());
  session::append_session_record(real->os, "sing-box", singbox.pid());
  // listening_core has waited for Xray already. This child was merely started, and its image may
  // take a moment to show up in the process table.
  ASSERT_TRUE(eventually([&] { return own_core_running(real->os, CoreKind::Singbox); }));

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(check_connection_health(real->os, false, std::nullopt, port), "ok");
  // A fresh emulated machine has no tunnel adapter.
  EXPECT_EQ(check_connection_health(real->os, true, std::nullopt, port), "TUN interface removed");
  ::testing::internal::GetCapturedStdout();

  host_support::write_file(fs::path(host_root()) / "adapters.json", R"({"adapters": [
    {"index": 12, "name": "Ethernet", "type": "dedicated", "addresses": [{"address": "192.168.1.10", "prefix": 24}]},
    {"index": 40, "name": "nimbo-tun", "type": "dedicated", "addresses": [{"address": "172.19.0.1", "prefix": 30}]}]})");
  EXPECT_EQ(check_connection_health(real->os, true, "nimbo-tun", port), "ok");
  // Not by its name, but by the tunnel's address.
  EXPECT_EQ(check_connection_health(real->os, true, std::nullopt, port), "ok");
}

TEST_F(PresenceReal, ClosedPortIsTriedForAboutTwoSecondsAndAPortOpenedMeanwhileAnswers) {
  // No --listen here: the process has to be found running while its port stays closed.
  auto xray = std::make_unique<ChildCore>(bin(), "xray.exe", std::vector<std::string>{});
  session::append_session_record(real->os, "xray", xray->pid());
  ASSERT_TRUE(eventually([&] { return get_core_status(real->os); }));
  std::uint16_t port = free_port();

  ::testing::internal::CaptureStdout();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_connection_health(real->os, false, std::nullopt, port),
            fmt::format("xray SOCKS port {} not responding", port));
  auto took = std::chrono::steady_clock::now() - start;
  ::testing::internal::GetCapturedStdout();
  // The seven pauses alone take 1750 ms. A closed loopback port refuses at once, so the attempts
  // add little and the 5750 ms limit is not approached.
  EXPECT_GE(took, milliseconds(7 * 250));
  EXPECT_LT(took, milliseconds(5750));

  // Lives outside the thread, so the port stays open after the thread has ended and until the test
  // returns.
  std::unique_ptr<Listener> late;
  std::thread opener([&] {
    // With pauses of 250 ms the attempts fall at about 0, 250, 500 and 750 ms, so the fourth is
    // the first that can find the port open at 600 ms.
    std::this_thread::sleep_for(milliseconds(600));
    late = std::make_unique<Listener>(INADDR_LOOPBACK, port);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(check_connection_health(real->os, false, std::nullopt, port), "ok");
  took = std::chrono::steady_clock::now() - start;
  // Must come before the test returns: the thread uses `late` and `port` by reference, and
  // destroying a thread that was not joined ends the program.
  opener.join();
  // Less than the 600 ms of the thread, because the clock is started after the thread and may lag
  // behind it.
  EXPECT_GE(took, milliseconds(500));
  EXPECT_LT(took, milliseconds(3000)) << "answered well before the attempts would have run out";
}

TEST_F(PresenceReal, RunningProgramsAreListedOnceWithCaseVariantsSideBySide) {
  // Two processes of the same name from different folders must give one entry; the third differs
  // only in case and must give its own.
  ChildCore a1(bin() / "one", "Probe-h4.exe", {});
  ChildCore a2(bin() / "two", "Probe-h4.exe", {});
  ChildCore b(bin(), "probe-h4.exe", {});
  ChildCore hidden(bin(), "XRAY.EXE", {});
  // A child needs a moment before its image is visible, so the list is read again until the
  // lower-case name is there.
  ASSERT_TRUE(eventually([&] {
    auto r = get_running_processes(real->os);
    return r.ok() && std::count(r.value().begin(), r.value().end(), "probe-h4.exe") == 1;
  }));
  auto list = get_running_processes(real->os).value();
  auto first = std::find(list.begin(), list.end(), "Probe-h4.exe");
  ASSERT_NE(first, list.end());
  EXPECT_EQ(std::count(list.begin(), list.end(), "Probe-h4.exe"), 1);
  // Guards the next line, which reads the entry behind the first.
  ASSERT_NE(first + 1, list.end());
  EXPECT_EQ(*(first + 1), "probe-h4.exe");
  EXPECT_EQ(std::count(list.begin(), list.end(), "XRAY.EXE"), 0);
  // The name is left out of the list but still counts as a core: hiding it there and recognising
  // it here are separate decisions, and this one needs the record.
  session::append_session_record(real->os, "xray", hidden.pid());
  EXPECT_TRUE(get_core_status(real->os)) << "the upper-case image is Xray";
}

}  // namespace
}  // namespace nimbolane::connection
