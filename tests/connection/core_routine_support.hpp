#pragma once
// What the start and stop routine tests share.
//
// Scripted runs: the fake os layer wired so that its parts agree with each
// other the way a real system's do: taskkill ends processes of the fake
// table, spawned children listen on their ports while they run, and the
// routines wait on a virtual clock that a sleep simply advances.
//
// Real runs: a private folder for a whole installation (the program's
// folder with the cores in "binaries", APPDATA, TEMP, the host root), the
// dev-host stand-ins first on PATH, the commands run through the dispatcher
// on a real runtime, and the Xray core's geo data from the tests' encoder
// (support/geo_data.hpp).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/connection/core_start.hpp"
#include "commands/connection/config_files.hpp"
#include "commands/connection/core_stop.hpp"
#include "commands/connection/spawn.hpp"
#include "commands/dispatch.hpp"
#include "connection/core_process_support.hpp"
#include "connection/loopback_support.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "runtime/runtime.hpp"
#include "session.hpp"
#include "support/fallible.hpp"
#include "support/geo_data.hpp"
#include "support/installed_self.hpp"

namespace nimbolane::testing_support {

using Json = nlohmann::json;

// ---------------------------------------------------------------- scripted

// Time that passes only when the routine sleeps.
class VirtualClock : public connection::CoreClock {
 public:
  time_point now() override {
    std::lock_guard lk(mu_);
    return start_ + elapsed_;
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard lk(mu_);
      elapsed_ += d;
      sleeps_.push_back(d);
    }
    co_return;
  }
  std::chrono::milliseconds elapsed() {
    std::lock_guard lk(mu_);
    return elapsed_;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  // Lets time pass without a sleep of the routine (a child process that took long).
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    elapsed_ += d;
  }

 private:
  std::mutex mu_;
  time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

inline std::string file_name(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs programs by their file name through handlers; taskkill acts on the
// fake process table. Every argument vector is recorded.
class WiredRunner : public os::ProcessRunner {
 public:
  using Handler = std::function<os::RunResult(const std::vector<std::string>& argv, const os::RunOptions&)>;
  explicit WiredRunner(fakes::FakeProcesses& p) : procs_(p) {
    procs_.on_interrupt = [this](std::uint32_t pid) {
      {
        std::lock_guard lk(mu_);
        stops_.push_back(std::to_string(pid));
      }
      return ignores_polite.count(pid) == 0 && survives_forced.count(pid) == 0;
    };
  }
  // Every stop asked for, in order: the pid for the polite one (the
  // interrupt, or a plain taskkill), "F" and the pid for a forced taskkill.
  std::vector<std::string> stops() {
    std::lock_guard lk(mu_);
    return stops_;
  }

  std::map<std::string, Handler> handlers;   // by file name of argv[0]
  std::set<std::uint32_t> ignores_polite;    // processes that stay on the interrupt (and a plain taskkill)
  std::set<std::uint32_t> survives_forced;   // and on /F as well

  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& options = {}) override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(argv);
      options_.push_back(options);
    }
    std::string name = file_name(argv.at(0));
    if (name == "taskkill") return taskkill(argv);
    auto h = handlers.find(name);
    if (h != handlers.end()) return h->second(argv, options);
    return fakes::FakeRunner::not_started();
  }

  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<os::RunOptions> options() {
    std::lock_guard lk(mu_);
    return options_;
  }
  // The recorded argument vectors of one program, in order.
  std::vector<std::vector<std::string>> calls_of(const std::string& name) {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls())
      if (file_name(c.at(0)) == name) out.push_back(c);
    return out;
  }

  // Ends a process of the table the way its own exit would.
  void end(std::uint32_t pid, std::int32_t code = 1) {
    if (pid >= 4100 && pid < procs_.next_pid) {
      procs_.end_child(pid, code);
    } else {
      procs_.table.erase(pid);
    }
  }

 private:
  os::RunResult taskkill(const std::vector<std::string>& argv) {
    bool forced = std::find(argv.begin(), argv.end(), "/F") != argv.end();
    std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(argv.back()));
    {
      std::lock_guard lk(mu_);
      stops_.push_back((forced ? "F" : "") + argv.back());
    }
    if (!procs_.image_path(pid)) return fakes::FakeRunner::exited(128, "", "ERROR: The process not found.");
    if (survives_forced.count(pid) || (!forced && ignores_polite.count(pid)))
      return fakes::FakeRunner::exited(1, "", "ERROR: The process could not be terminated.");
    end(pid);
    return fakes::FakeRunner::exited(0, "SUCCESS");
  }
  fakes::FakeProcesses& procs_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<os::RunOptions> options_;
  std::vector<std::string> stops_;
};

// The listener table: fixed rows, and ports that processes of the fake table
// hold while they run.
class WiredNet : public os::Net {
 public:
  explicit WiredNet(fakes::FakeProcesses& p) : procs_(p) {}
  std::vector<os::TcpListenerRow> fixed;
  std::map<std::uint32_t, std::uint16_t> listening;  // pid -> port, while the pid runs
  int queries = 0;
  std::function<void(int query)> on_query;  // runs before each answer

  std::optional<std::vector<os::TcpListenerRow>> tcp_listeners() override {
    ++queries;
    if (on_query) on_query(queries);
    std::vector<os::TcpListenerRow> rows = fixed;
    for (auto& [pid, port] : listening)
      if (procs_.image_path(pid)) rows.push_back({os::kIpv4Loopback, port, pid});
    return rows;
  }
  os::OpenSocketResult open_tcp_socket() override { return failure("no sockets in this test"); }

 private:
  fakes::FakeProcesses& procs_;
};

inline os::RunResult ran(int code, std::string out = "", std::string err = "") {
  return fakes::FakeRunner::exited(code, std::move(out), std::move(err));
}

// A fake system with a real folder for APPDATA, TEMP and the program, so
// that configuration files, core logs and geo data are real files.
class ScriptedCores : public ::testing::Test {
 public:  // table cases arrange the fixture from outside
  TempDir dir;
  fakes::FakeOs f;
  WiredRunner runner{f.processes};
  WiredNet net{f.processes};
  VirtualClock clock;
  RecordingApp app;

  fs::path appdata() const { return dir.path() / "Roaming"; }
  fs::path app_dir() const { return dir.path() / "Private"; }
  fs::path temp() const { return dir.path() / "Temp"; }
  fs::path program_dir() const { return dir.path() / "Program"; }
  fs::path binaries() const { return program_dir() / "binaries"; }
  std::string xray_path() const { return (binaries() / "xray.exe").string(); }
  std::string singbox_path() const { return (binaries() / "sing-box.exe").string(); }
  fs::path logs() const { return temp() / "Nimbolane" / "logs"; }

  void SetUp() override {
    f.env.vars["APPDATA"] = appdata().string();
    f.folders.roaming = appdata().string();
    f.folders.private_state = app_dir().string();
    f.folders.temp = temp().string();
    f.self.exe = (program_dir() / "nimbolane").string();
    f.os.runner = &runner;
    f.os.net = &net;
    // The cores exist on disk; the fake process table runs them.
    write_file(binaries() / "xray.exe", "");
    write_file(binaries() / "sing-box.exe", "");
    // Geo data shipped beside the program, so no start tries to download.
    write_file(binaries() / "geoip.dat", "ip");
    write_file(binaries() / "geosite.dat", "site");
    // The usual answers of a healthy system; tests replace what they need.
    runner.handlers["xray.exe"] = [](auto& argv, auto&) {
      return std::find(argv.begin(), argv.end(), "-test") != argv.end() ? ran(0, "Configuration OK.\n") : ran(0);
    };
    runner.handlers["sing-box.exe"] = [](auto& argv, auto&) {
      return argv.at(1) == "version" ? ran(0, "sing-box version 1.12.4\n") : ran(0);
    };
    runner.handlers["powershell.exe"] = [](auto&, auto&) { return ran(0); };
    runner.handlers["netsh"] = [](auto&, auto&) { return ran(0, "Ethernet\r\n"); };
  }

  void TearDown() override {
    // Every spawned child gets its end, so that no watcher outlives the fixture.
    size_t spawned = f.processes.spawns.size();
    if (f.processes.spawn_error) spawned = 0;
    for (std::uint32_t pid = 4100; pid < f.processes.next_pid; ++pid)
      if (f.processes.image_path(pid)) f.processes.end_child(pid, 0);
    EXPECT_TRUE(app.wait_for(spawned));
  }

  void write_xray_config(const std::string& text) { write_file(app_dir() / "xray-config.json", text); }
  void write_singbox_config(const std::string& text) { write_file(app_dir() / "singbox-config.json", text); }

  // Runs a routine to its end on a context of its own and answers its failure
  // text, or nothing; the virtual clock never lets a sleep wait.
  template <typename Awaitable>
  std::optional<std::string> run(Awaitable routine) {
    asio::io_context io;
    std::optional<std::string> result;
    bool done = false;
    asio::co_spawn(io, std::move(routine), [&](std::exception_ptr e, Fallible<void> r) {
      if (e) std::rethrow_exception(e);
      result = nimbolane::testing_support::failure_of(r);
      done = true;
    });
    io.run();
    EXPECT_TRUE(done);
    return result;
  }

  std::optional<std::string> start(bool tun, std::uint16_t port, std::optional<std::string> name = std::nullopt) {
    return run(connection::start_core_impl(connection::CoreEnv{f.os, &app, clock},
                                           connection::StartInputs{tun, port, std::move(name)}));
  }
  std::optional<std::string> stop() { return run(connection::stop_core_impl(connection::CoreEnv{f.os, &app, clock})); }

  // A process of the table recorded in the session file as `kind`.
  void recorded(const std::string& kind, std::uint32_t pid, const std::string& image) {
    f.processes.table[pid] = fakes::FakeProcesses::Proc{"C:\\cores\\" + image, false};
    session::append_session_record(f.os, kind, pid);
  }
  std::vector<std::uint32_t> spawned_pids() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t pid = 4100; pid < f.processes.next_pid; ++pid) out.push_back(pid);
    return out;
  }
};

// ---------------------------------------------------------------- real

inline fs::path build_folder() { return fs::path(NIMBOLANE_DEVHOST_DIR).parent_path(); }
inline fs::path xray_stand_in_path() { return build_folder() / "bin" / "binaries" / "xray.exe"; }
inline fs::path singbox_stand_in_path() { return build_folder() / "bin" / "binaries" / "sing-box.exe"; }

// One installation of the program in a private folder, used through the
// real os layer and the command dispatcher.
class Installation : public ::testing::Test {
 protected:
  TempDir dir;
  host_support::ScopedEnv env;
  fakes::FakeEnvironment vars;
  fakes::FakeKnownFolders folders;
  std::unique_ptr<InstalledSelf> self;
  os::Os os = os::system();
  RecordingApp app;
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<commands::Dispatcher> dispatcher;

  fs::path appdata() const { return dir.path() / "Roaming"; }
  fs::path app_dir() const { return dir.path() / "Private"; }
  fs::path temp() const { return dir.path() / "Temp"; }
  fs::path program_dir() const { return dir.path() / "Program"; }
  fs::path binaries() const { return program_dir() / "binaries"; }
  fs::path logs() const { return temp() / "Nimbolane" / "logs"; }
  fs::path host_root() const { return dir.path() / "host"; }

  void SetUp() override {
    env.set("NIMBOLANE_HOST_ROOT", host_root().string());
    // The children's temporary folder is the program's; it exists, as it does on Windows.
    fs::create_directories(temp());
    env.set("TEMP", temp().string());
    const char* path = std::getenv("PATH");
    env.set("PATH", std::string(NIMBOLANE_DEVHOST_DIR) + ":" + (path ? path : ""));
    env.unset("NIMBOLANE_SINGBOX_FAULT");
    env.unset("NIMBOLANE_TESTCORE");
    env.unset("NIMBOLANE_NETSH_FAIL");
    // A tunnel core that a failed test leaves behind ends on its own.
    env.set("NIMBOLANE_SINGBOX_LIFETIME_MS", "120000");

    vars.vars["APPDATA"] = appdata().string();
    folders.roaming = appdata().string();
    folders.private_state = app_dir().string();
    folders.system = NIMBOLANE_DEVHOST_DIR;
    folders.temp = temp().string();
    self = std::make_unique<InstalledSelf>((program_dir() / "nimbolane").string());
    os.env = &vars;
    os.folders = &folders;
    os.self = self.get();

    fs::create_directories(binaries());
    link_core("xray.exe", xray_stand_in_path());
    link_core("sing-box.exe", singbox_stand_in_path());
    write_file(binaries() / "geoip.dat", geo::ip_file({{"TEST", {{{203, 0, 113, 0}, 24}}}}));
    write_file(binaries() / "geosite.dat", geo::site_file({{"TEST", {"localhost"}}}));

    rt = std::make_unique<runtime::Runtime>(2, 2);
    commands::Bodies bodies;
    connection::register_core_routines(bodies);
    connection::register_core_file_commands(bodies);
    dispatcher = std::make_unique<commands::Dispatcher>(commands::Context{rt.get(), &os, &app, nullptr},
                                                        std::move(bodies));
  }

  void TearDown() override {
    // Whatever the test left running of ours ends here; watchers report first.
    size_t recorded = session::read_session_records(os).size();
    for (auto& r : session::read_session_records(os))
      if (auto name = session::process_image_name(os, r.pid); name && session::is_core_image_name(*name))
        os.processes->terminate(r.pid, 1, std::chrono::milliseconds(3000));
    EXPECT_TRUE(app.wait_for(recorded, std::chrono::seconds(15)));
    rt.reset();
  }

  // A link keeps the image name of the stand-in's own file.
  void link_core(const std::string& name, const fs::path& target) {
    std::error_code ec;
    fs::remove(binaries() / name, ec);
    fs::create_symlink(target, binaries() / name);
  }

  struct Answer {
    bool ok = false;
    Json value;
  };

  // Calls a command and waits for its answer (bounded).
  std::future<Answer> call_async(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    commands::Call c{name, std::move(args),
                     commands::Reply([promise](bool ok, Json v) { promise->set_value(Answer{ok, std::move(v)}); })};
    EXPECT_TRUE(dispatcher->dispatch_command(c));
    return fut;
  }
  Answer call(const std::string& name, Json args = Json::object(),
              std::chrono::seconds limit = std::chrono::seconds(90)) {
    auto fut = call_async(name, std::move(args));
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not answer within " << limit.count() << " s";
      return {};
    }
    return fut.get();
  }

  Answer write_config(const Json& config, const std::string& core_type = "xray") {
    return call("write_config", Json{{"config", config.dump(2)}, {"coreType", core_type}});
  }
  Answer start_core(bool tun, std::uint16_t socks, Json tun_name = nullptr) {
    return call("start_core", Json{{"tunMode", tun}, {"socksPort", socks}, {"tunInterfaceName", tun_name}});
  }
  Answer stop_core() { return call("stop_core"); }

  std::vector<session::SessionRecord> records() { return session::read_session_records(os); }
  // Recorded processes of `kind` that still run a core image.
  std::vector<std::uint32_t> running(const std::string& kind) {
    std::vector<std::uint32_t> out;
    for (auto& r : records())
      if (r.kind == kind)
        if (auto name = session::process_image_name(os, r.pid); name && session::is_core_image_name(*name))
          out.push_back(r.pid);
    return out;
  }

  // The emulated adapters as the host root holds them.
  Json adapters() {
    std::string text = read_file(host_root() / "adapters.json");
    if (text.empty()) return Json::array();
    return Json::parse(text).value("adapters", Json::array());
  }
  bool adapter_named(const std::string& name) {
    for (auto& a : adapters())
      if (a.value("name", "") == name) return true;
    return false;
  }
  void add_adapter(Json adapter) {
    Json doc = Json::parse(read_file(host_root() / "adapters.json").empty() ? std::string("null")
                                                                           : read_file(host_root() / "adapters.json"));
    if (doc.is_null()) {
      // What netsh starts from: loopback and one wired adapter.
      doc = Json{{"adapters",
                  Json::array({Json{{"index", 1},
                                    {"name", "Loopback Pseudo-Interface 1"},
                                    {"type", "loopback"},
                                    {"addresses", Json::array({Json{{"address", "127.0.0.1"}, {"prefix", 8}}})}},
                               Json{{"index", 12},
                                    {"name", "Ethernet"},
                                    {"addresses", Json::array({Json{{"address", "192.168.1.10"}, {"prefix", 24}}})},
                                    {"gateway", "192.168.1.1"}}})}};
    }
    // An adapter that names its Plug and Play device has one, named as
    // Wintun names it; the wired adapter's device is there too.
    if (adapter.contains("pnp_instance")) {
      if (!doc.contains("pnp_devices"))
        doc["pnp_devices"] = Json::array({Json{{"instance_id", "PCI\\VEN_8086&DEV_15BC"},
                                               {"friendly_name", "Intel(R) Ethernet Connection (7) I219-V"},
                                               {"class", "Net"}}});
      doc["pnp_devices"].push_back(Json{{"instance_id", adapter["pnp_instance"]},
                                        {"friendly_name", "sing-tun Tunnel"},
                                        {"description", "Wintun Userspace Tunnel"},
                                        {"class", "Net"},
                                        {"status", "OK"}});
    }
    doc["adapters"].push_back(std::move(adapter));
    write_file(host_root() / "adapters.json", doc.dump(2));
  }
};

// The Xray configuration the program's builder writes, with a shadowsocks
// outbound, SOCKS/HTTP/statistics inbounds, and rules that need both geo
// files: the test's geosite list sends "localhost" direct, its geoip list
// blocks 203.0.113.0/24.
inline Json xray_client_config(std::uint16_t socks, std::uint16_t http, std::uint16_t api, Json proxy_outbound) {
  return Json{
      {"log", {{"loglevel", "warning"}}},
      {"stats", Json::object()},
      {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
      {"inbounds",
       {{{"tag", "socks-in"}, {"port", socks}, {"listen", "127.0.0.1"}, {"protocol", "socks"},
         {"settings", {{"auth", "noauth"}, {"udp", true}}}},
        {{"tag", "http-in"}, {"port", http}, {"listen", "127.0.0.1"}, {"protocol", "http"}, {"settings", Json::object()}},
        {{"tag", "api-in"}, {"port", api}, {"listen", "127.0.0.1"}, {"protocol", "dokodemo-door"},
         {"settings", {{"address", "127.0.0.1"}}}}}},
      {"outbounds",
       {std::move(proxy_outbound),
        {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}},
        {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", Json::object()}}}},
      {"routing",
       {{"domainStrategy", "AsIs"},
        {"rules",
         {{{"type", "field"}, {"inboundTag", {"api-in"}}, {"outboundTag", "api"}},
          {{"type", "field"}, {"domain", {"geosite:test"}}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"ip", {"geoip:test"}}, {"outboundTag", "block"}}}}}},
  };
}

inline Json shadowsocks_outbound(std::uint16_t port, const std::string& password) {
  return Json{{"tag", "proxy"},
              {"protocol", "shadowsocks"},
              {"settings",
               {{"servers",
                 {{{"address", "127.0.0.1"}, {"port", port}, {"method", "chacha20-ietf-poly1305"}, {"password", password}}}}}}};
}

// The sing-box configuration the program's builder writes.
inline Json singbox_config(const std::string& interface_name, std::uint16_t socks) {
  return Json{
      {"log", {{"level", "debug"}, {"timestamp", true}}},
      {"dns", {{"servers", {{{"tag", "remote"}, {"type", "udp"}, {"server", "1.1.1.1"}}}}}},
      {"inbounds",
       {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", interface_name}, {"address", {"172.19.0.1/30"}},
         {"mtu", 1500}, {"auto_route", true}, {"strict_route", false}, {"stack", "gvisor"}}}},
      {"outbounds",
       {{{"type", "socks"}, {"tag", "proxy"}, {"server", "127.0.0.1"}, {"server_port", socks}},
        {{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "block"}}}},
      {"route",
       {{"auto_detect_interface", true},
        {"default_domain_resolver", "remote"},
        {"final", "proxy"},
        {"rules",
         {{{"action", "sniff"}},
          {{"process_name", {"xray.exe", "sing-box.exe", "nimbolane.exe"}}, {"action", "route"}, {"outbound", "direct"}},
          {{"protocol", "dns"}, {"action", "hijack-dns"}}}}}},
  };
}

}  // namespace nimbolane::testing_support
