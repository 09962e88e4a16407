// The sing-box stand-in: its configuration check, and a run that puts the
// tunnel adapter into the emulated state while it lasts, with the fault
// switches the start routine's tests rely on.
#include <signal.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/connection/core_start.hpp"
#include "devhost/host_support.hpp"
#include "os/posix/posix.hpp"
#include "os/posix/process.hpp"

namespace nimbolane::host_support {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Goes up from the devhost directory and down a sibling tree: /b/devhost gives
// /b/bin/binaries/sing-box.exe. A trailing slash in the macro would make parent_path strip only
// the slash.
std::string stand_in() { return (fs::path(NIMBOLANE_DEVHOST_DIR).parent_path() / "bin" / "binaries" / "sing-box.exe").string(); }

// The valid baseline that the refusal cases alter in one place. They reach into it by position
// (inbounds[0], outbounds[0] to [2], rules[1]) and expect those positions in the messages, so a
// reordering here has to be followed there.
Json config(const std::string& name = "tunab1") {
  // The JSON library turns a list of string-led pairs into an object, so the extra braces around a
  // lone server or inbound are what make it an array of one object.
  return Json{
      {"log", {{"level", "debug"}, {"timestamp", true}}},
      {"dns", {{"servers", {{{"tag", "remote"}, {"type", "udp"}, {"server", "1.1.1.1"}}}}}},
      {"inbounds",
       {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", name}, {"address", {"172.19.0.1/30"}}, {"mtu", 1500},
         {"auto_route", true}, {"strict_route", false}, {"stack", "gvisor"}}}},
      {"outbounds",
       {{{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", 10808}},
        {{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "block"}}}},
      {"route",
       {{"default_domain_resolver", "remote"},
        {"final", "proxy"},
        {"rules",
         {{{"action", "sniff"}},
          {{"process_name", {"xray.exe"}}, {"action", "route"}, {"outbound", "direct"}},
          {{"protocol", "dns"}, {"action", "hijack-dns"}}}}}},
  };
}

class SingboxStandIn : public HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Clears a switch inherited from the surrounding environment, which would otherwise shape
    // tests that expect a normal run.
    env.unset("NIMBOLANE_SINGBOX_FAULT");
    // Bounds a run that nobody stops: if an assertion leaves a test early, its tunnel process
    // still ends after 30 seconds.
    env.set("NIMBOLANE_SINGBOX_LIFETIME_MS", "30000");
  }

  // The path is the same each time, so a new configuration overwrites the last. Tests wait for the
  // adapter or the exit of one run before they write for the next.
  std::string write(const Json& c) {
    std::string path = (root.path() / "singbox-config.json").string();
    write_file(path, c.dump(2));
    return path;
  }
  os::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), stand_in());
    os::RunOptions o;
    // Shorter than the 30 second lifetime, so a run that should fail at once but stays up is cut
    // off here first.
    o.timeout = std::chrono::seconds(20);
    return runner.run(args, o);
  }
  std::string netsh(std::vector<std::string> args) {
    args.insert(args.begin(), devhost("netsh"));
    return runner.run(args).out;
  }
  // Returns a copy taken at this moment, or null when no adapter has the name, so a test that
  // waits for a change must call it again. Empty text is caught first because parsing it would
  // throw.
  Json adapter(const std::string& name) {
    std::string text = read_file(fs::path(host_root()) / "adapters.json");
    if (text.empty()) return nullptr;
    Json doc = Json::parse(text);
    for (auto& a : doc["adapters"])
      if (a.value("name", "") == name) return a;
    return nullptr;
  }
  // Counts exact friendly names: "sing-tun Tunnel #2" does not count as "sing-tun Tunnel".
  size_t devices_named(const std::string& name) {
    std::string text = read_file(fs::path(host_root()) / "adapters.json");
    if (text.empty()) return 0;
    size_t n = 0;
    Json devices = Json::parse(text).value("pnp_devices", Json::array());
    for (auto& d : devices)
      if (d.value("friendly_name", "") == name) ++n;
    return n;
  }

  // A running tunnel core.
  struct Run {
    std::unique_ptr<os::ChildProcess> child;
    std::optional<std::int32_t> code;
    // Send signals before wait has collected the process; afterwards the system may give its
    // number to another one.
    void signal(int sig) { ::kill(static_cast<pid_t>(child->pid()), sig); }
    std::int32_t wait() {
      // The code is kept, so a second call answers from the stored value instead of waiting on a
      // finished child. The fallback -1000 lies outside both ordinary exit codes and negated
      // signal numbers such as -9.
      if (!code) code = child->wait();
      return code.value_or(-1000);
    }
  };
  // Returns once the process is spawned, which can be before its adapter exists; callers poll for
  // that. A failed spawn throws, so no Run with an empty child reaches a test.
  Run start(const Json& c) {
    os::SpawnRequest r;
    r.program = stand_in();
    r.args = {"run", "-c", write(c)};
    auto s = procs.spawn_hidden(r);
    if (!s) throw std::runtime_error(s.error());
    return Run{std::move(s.value()), std::nullopt};
  }

  os::posix::PosixRunner runner;
  os::posix::PosixProcesses procs;
};

// "sing-box version" as the release prints it (cmd/sing-box/cmd_version.go):
//   sing-box version 1.12.4
//
//   Environment: go1.24.6 windows/amd64
//   Tags: with_gvisor,with_quic,...
//   Revision: ...
//   CGO: disabled
// The release it names reads the configuration format it accepts (DNS
// servers with "type"), and so the program's minimum lets it run.
TEST_F(SingboxStandIn, VersionAndAGoodConfigurationCheck) {
  auto v = run({"version"});
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out.rfind("sing-box version 1.12.4\n\nEnvironment: go", 0), 0u) << v.out;
  EXPECT_TRUE(has(v.out, "\nCGO: disabled\n")) << v.out;
  auto parsed = connection::parse_singbox_version(v.out);
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(connection::older_version(*parsed, connection::kMinSingboxVersion));
  EXPECT_EQ(run({"version", "--disable-color"}).out, v.out);
  auto c = run({"check", "-c", write(config())});
  EXPECT_EQ(c.exit_code, 0) << c.err;
  EXPECT_EQ(c.out + c.err, "");
}

TEST_F(SingboxStandIn, TheCheckRefusesWhatCannotMakeATunnel) {
  // The change is applied to a fresh baseline, and the complaint is a part of the expected
  // message. For the duplicate tag, outbounds[2] is renamed from block to direct, which
  // outbounds[1] already has, and the message names the later of the two.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* complaint;
  };
  std::vector<Case> cases = {
      {"no tun inbound", [](Json& c) { c["inbounds"][0]["type"] = "mixed"; }, "inbounds: no tun inbound"},
      {"no interface name", [](Json& c) { c["inbounds"][0].erase("interface_name"); }, "inbounds[0].interface_name: missing"},
      {"bad address", [](Json& c) { c["inbounds"][0]["address"] = {"172.19.0.1"}; }, "inbounds[0].address: "},
      {"no IPv4 address", [](Json& c) { c["inbounds"][0]["address"] = {"fdfe::1/126"}; }, "no IPv4 prefix"},
      {"socks without a port", [](Json& c) { c["outbounds"][0].erase("server_port"); }, "outbounds[0].server_port: "},
      {"duplicate tag", [](Json& c) { c["outbounds"][2]["tag"] = "direct"; }, "outbounds[2].tag: duplicate outbound tag"},
      {"unknown outbound type", [](Json& c) { c["outbounds"][1]["type"] = "teleport"; }, "unknown outbound type: teleport"},
      {"rule to nowhere", [](Json& c) { c["route"]["rules"][1]["outbound"] = "nowhere"; },
       "route.rules[1].outbound: outbound not found: nowhere"},
      {"final to nowhere", [](Json& c) { c["route"]["final"] = "nowhere"; }, "route.final: outbound not found"},
      {"resolver unknown", [](Json& c) { c["route"]["default_domain_resolver"] = "bootstrap"; },
       "route.default_domain_resolver: dns server not found"},
      {"log level", [](Json& c) { c["log"]["level"] = "loud"; }, "log.level: unknown log level"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json broken = config();
    c.change(broken);
    std::string path = write(broken);
    auto r = run({"check", "-c", path, "--disable-color"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(fmt::format("FATAL[0000] decode config at {}: ", path), 0), 0u) << r.err;
    EXPECT_TRUE(has(r.err, c.complaint)) << r.err;
  }
  write_file(root.path() / "broken.json", "{\"inbounds\": [");
  EXPECT_EQ(run({"check", "-c", (root.path() / "broken.json").string()}).exit_code, 1);
  EXPECT_EQ(run({"check", "-c", (root.path() / "missing.json").string()}).exit_code, 1);
  // Set after the table, because with this switch even the unaltered configuration is refused and
  // the cases above could no longer show their own complaints.
  env.set("NIMBOLANE_SINGBOX_FAULT", "reject-config");
  auto refused = run({"--disable-color", "check", "-c", write(config())});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(has(refused.err, "FATAL[0000] ")) << refused.err;
}

// Without --disable-color sing-box colours each level name (log/format.go:
// red for FATAL and ERROR, yellow for WARN, cyan for INFO), so a refused
// configuration reads on standard error as
//   \x1b[31mFATAL\x1b[0m[0000] decode config at …
TEST_F(SingboxStandIn, ItsLogIsColouredUnlessColoursAreTurnedOff) {
  Json broken = config();
  broken["log"]["level"] = "loud";
  std::string path = write(broken);
  auto coloured = run({"check", "-c", path});
  EXPECT_EQ(coloured.exit_code, 1);
  // The colour is closed straight after the level name, so the counter and the message stay plain.
  EXPECT_EQ(coloured.err.rfind(fmt::format("\x1b[31mFATAL\x1b[0m[0000] decode config at {}: ", path), 0), 0u)
      << coloured.err;
  auto plain = run({"check", "--disable-color", "-c", path});
  EXPECT_EQ(plain.err.rfind("FATAL[0000] decode config at ", 0), 0u) << plain.err;
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);

  Run r = start(config("tunab9"));
  ASSERT_TRUE(eventually([&] { return !adapter("tunab9").is_null(); }));
  r.signal(SIGINT);
  EXPECT_EQ(r.wait(), 0) << "the interrupt is a polite stop";
}

TEST_F(SingboxStandIn, ARunAddsItsAdapterUntilAPoliteStopAndAKillLeavesItBehind) {
  Run polite = start(config("tunab1"));
  ASSERT_TRUE(eventually([&] { return !adapter("tunab1").is_null(); }));
  Json a = adapter("tunab1");
  EXPECT_EQ(a["addresses"][0]["address"], "172.19.0.1");
  EXPECT_EQ(a["addresses"][0]["prefix"], 30);
  EXPECT_EQ(a["owner_pid"], polite.child->pid());
  // Wintun names the device after the tunnel type sing-box asks for, never after the adapter.
  EXPECT_EQ(devices_named("sing-tun Tunnel"), 1u) << "with its Wintun device";
  EXPECT_EQ(devices_named("tunab1"), 0u);
  EXPECT_EQ(a["description"], "sing-tun Tunnel");
  EXPECT_TRUE(has(netsh({"interface", "show", "interface"}), "tunab1"));
  EXPECT_TRUE(has(netsh({"interface", "ipv4", "show", "addresses"}), "172.19.0.1"));
  polite.signal(SIGTERM);
  EXPECT_EQ(polite.wait(), 0);
  EXPECT_TRUE(adapter("tunab1").is_null());
  EXPECT_EQ(devices_named("sing-tun Tunnel"), 0u);

  Run killed = start(config("tunab2"));
  ASSERT_TRUE(eventually([&] { return !adapter("tunab2").is_null(); }));
  killed.signal(SIGKILL);
  // A death by signal is reported as the negated signal number: SIGKILL is 9, hence -9.
  EXPECT_EQ(killed.wait(), -9);
  EXPECT_FALSE(adapter("tunab2").is_null()) << "a killed core leaves its adapter behind";
  Run beside = start(config("tunab3"));
  ASSERT_TRUE(eventually([&] { return !adapter("tunab3").is_null(); }));
  // The device left by the killed tunab2 still holds the plain name, so this one gets number 2.
  // The check depends on that run having been killed first.
  EXPECT_EQ(adapter("tunab3")["description"], "sing-tun Tunnel #2") << "Windows numbers the second device of that name";
  beside.signal(SIGTERM);
  EXPECT_EQ(beside.wait(), 0);

  // The name is taken now: a new run cannot make its adapter.
  auto again = run({"run", "-c", write(config("tunab2"))});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_TRUE(has(again.err, "Cannot create a file when that file already exists")) << again.err;
}

TEST_F(SingboxStandIn, FaultSwitchesShapeTheRun) {
  {
    env.set("NIMBOLANE_SINGBOX_FAULT", "address-only");
    Run r = start(config("tunab3"));
    // Polls by address, since under this fault the adapter cannot be found by the name in the
    // configuration.
    ASSERT_TRUE(eventually([&] { return has(netsh({"interface", "ipv4", "show", "addresses"}), "172.19.0.1"); }));
    EXPECT_FALSE(has(netsh({"interface", "show", "interface"}), "tunab3")) << "listed under another name";
    r.signal(SIGTERM);
    EXPECT_EQ(r.wait(), 0);
  }
  {
    // Two switches in one value, separated by a blank; both take effect in the same run.
    env.set("NIMBOLANE_SINGBOX_FAULT", "adapter-stuck ignore-term");
    Run r = start(config("tunab4"));
    ASSERT_TRUE(eventually([&] { return !adapter("tunab4").is_null(); }));
    EXPECT_EQ(adapter("tunab4")["stuck"], true);
    r.signal(SIGTERM);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_FALSE(r.code) << "the polite stop is ignored";
    EXPECT_TRUE(procs.image_path(r.child->pid()));
    // SIGKILL cannot be ignored. Without it the wait below would last until the 30 second lifetime
    // ran out.
    r.signal(SIGKILL);
    r.wait();
  }
  {
    env.set("NIMBOLANE_SINGBOX_FAULT", "exit-at-once");
    auto r = run({"run", "-c", write(config("tunab5"))});
    EXPECT_EQ(r.exit_code, 1);
    // The level name is coloured here because this run is started without --disable-color.
    EXPECT_TRUE(has(r.err, "\x1b[31mFATAL\x1b[0m[0000] start service")) << r.err;
    EXPECT_TRUE(adapter("tunab5").is_null());
  }
  {
    // The adapter is due at 600 ms and the exit at 1000 ms. The look at 300 ms falls before both,
    // and after the exit the adapter must be there. The clock starts before the spawn, so start-up
    // time can only lengthen the measured span.
    env.set("NIMBOLANE_SINGBOX_FAULT", "adapter-delay-ms=600 exit-after-ms=1000");
    auto t0 = std::chrono::steady_clock::now();
    Run r = start(config("tunab6"));
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_TRUE(adapter("tunab6").is_null()) << "not yet";
    EXPECT_EQ(r.wait(), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(1000));
    EXPECT_FALSE(adapter("tunab6").is_null()) << "an exit without clean-up leaves the adapter";
  }
  {
    env.set("NIMBOLANE_SINGBOX_FAULT", "no-adapter");
    // Replaces the 30 seconds from SetUp and stays in force for the rest of the test, so this
    // block comes last. Reaching the lifetime exits with 0, unlike exit-after-ms, which exits with
    // 1.
    env.set("NIMBOLANE_SINGBOX_LIFETIME_MS", "500");
    Run r = start(config("tunab7"));
    EXPECT_EQ(r.wait(), 0) << "a run nobody stops ends at its lifetime";
    EXPECT_TRUE(adapter("tunab7").is_null());
  }
}

}  // namespace
}  // namespace nimbolane::host_support
