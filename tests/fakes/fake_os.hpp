#pragma once
#include <cerrno>
#include <system_error>
#include <iterator>
#include <fstream>
#include <filesystem>
// A scripted stand-in for the os layer: tests set what the system reports and
// read back what the program asked of it. The runtime calls in from its worker,
// blocking and watcher threads at once, so every fake a command reaches takes
// its own lock around what it records; a test reads a record while those
// threads may still run through the accessors that copy it under that lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "os/os.hpp"
#include "os/lan_proxy_values.hpp"

namespace nimbolane::fakes {

// Thrown by FakeSelf::exit_process so a test can observe the exit and unwind.
struct ProcessExit {
  int code;
};

class FakeElevation : public os::Elevation {
 public:
  bool elevated = true;
  bool runas_succeeds = true;
  struct Launch {
    std::string file, parameters;
  };
  std::vector<Launch> launches;
  std::optional<std::string> session = std::string("DESKTOP\\user");
  std::optional<std::string> process = std::string("DESKTOP\\user");
  bool is_elevated() override { return elevated; }
  std::optional<std::string> session_account() override { return session; }
  std::optional<std::string> process_account() override { return process; }
  bool shell_execute_runas(const std::string& file, const std::string& parameters) override {
    std::lock_guard lk(mu_);
    launches.push_back({file, parameters});
    return runas_succeeds;
  }

 private:
  std::mutex mu_;
};

class FakeSelf : public os::Self {
 public:
  std::optional<std::string> exe = "C:\\Program Files\\Nimbolane\\nimbolane.exe";
  std::vector<unsigned> sleeps;
  std::optional<std::string> executable_path() override { return exe; }
  [[noreturn]] void exit_process(int code) override { throw ProcessExit{code}; }
  void sleep_ms(unsigned ms) override {
    std::lock_guard lk(mu_);
    sleeps.push_back(ms);
  }

 private:
  std::mutex mu_;
};

class FakeEnvironment : public os::Environment {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> get(const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override {
    std::lock_guard lk(mu_);
    vars[name] = value;
  }

 private:
  std::mutex mu_;
};

class FakeKnownFolders : public os::KnownFolders {
 public:
  std::optional<std::string> roaming = "C:\\Users\\tester\\AppData\\Roaming";
  std::optional<std::string> local = "C:\\Users\\tester\\AppData\\Local";
  std::optional<std::string> temp = "C:\\Users\\tester\\AppData\\Local\\Temp";
  std::optional<std::string> system = "C:\\Windows\\system32";
  std::optional<std::string> roaming_app_data() override { return roaming; }
  std::optional<std::string> local_app_data() override { return local; }
  std::optional<std::string> temp_dir() override { return temp; }
  std::optional<std::string> system_dir() override { return system; }
  // A test's own folder in place of the machine's private one; made when asked for.
  std::optional<std::string> private_state;
  Fallible<std::string> private_state_dir() override {
    if (!private_state) return failure("no private folder in this test");
    std::error_code ec;
    std::filesystem::create_directories(*private_state, ec);
    return *private_state;
  }
};

// Records every argument vector and answers from a script: the first rule
// whose program and leading arguments match gives the result.
class FakeRunner : public os::ProcessRunner {
 public:
  struct Rule {
    std::vector<std::string> prefix;  // argv[0] and the leading arguments to match
    os::RunResult result;
  };
  std::vector<Rule> rules;
  std::vector<std::vector<std::string>> calls;
  std::vector<os::RunOptions> options;

  static os::RunResult exited(int code, std::string out = "", std::string err = "") {
    os::RunResult r;
    r.status = os::RunResult::Status::Exited;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  static os::RunResult not_started(std::string why = "The system cannot find the file specified.", int code = 0) {
    os::RunResult r;
    r.error = std::move(why);
    r.error_code = code;
    return r;
  }
  void on(std::vector<std::string> prefix, os::RunResult result) {
    std::lock_guard lk(mu_);
    rules.push_back({std::move(prefix), std::move(result)});
  }
  // The argument vectors run so far, copied under the lock: for a test that
  // reads them while the program's threads may still be running commands.
  std::vector<std::vector<std::string>> recorded_calls() {
    std::lock_guard lk(mu_);
    return calls;
  }

  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& opts = {}) override {
    std::lock_guard lk(mu_);
    calls.push_back(argv);
    options.push_back(opts);
    for (auto& r : rules) {
      if (r.prefix.size() > argv.size()) continue;
      bool match = true;
      for (size_t i = 0; i < r.prefix.size() && match; ++i) match = r.prefix[i] == argv[i];
      if (match) return r.result;
    }
    return not_started();
  }

 private:
  std::mutex mu_;
};

// A scripted process table. Processes are image paths by id; spawned children
// join the table and stay "running" until the test ends them.
class FakeProcesses : public os::Processes {
 public:
  struct Proc {
    std::string image_path;
    bool survives_termination = false;  // neither taskkill nor TerminateProcess ends it
  };
  class File : public os::OutputFile {
   public:
    File(std::string p, bool dup_fails) : path(std::move(p)), duplicate_fails(dup_fails) {}
    std::string path;
    bool duplicate_fails;
    std::intptr_t native_handle() const override { return -1; }
    std::unique_ptr<os::OutputFile> duplicate() const override {
      if (duplicate_fails) return nullptr;
      return std::make_unique<File>(path, false);
    }
  };
  // What a spawn asked for, with the stream targets as the fake files' paths.
  struct Spawn {
    os::SpawnRequest request;
    std::optional<std::string> stdout_path, stderr_path;
  };

  std::map<std::uint32_t, Proc> table;
  bool snapshot_fails = false;
  std::vector<std::uint32_t> terminations;
  std::optional<std::string> create_file_error;
  bool duplicate_fails = false;
  std::vector<std::string> created_files;
  std::vector<Spawn> spawns;
  std::optional<std::string> spawn_error;
  std::uint32_t next_pid = 4100;

  std::optional<std::vector<os::ProcessEntry>> snapshot() override {
    std::lock_guard lk(mu_);
    if (snapshot_fails) return std::nullopt;
    std::vector<os::ProcessEntry> out;
    for (auto& [pid, p] : table) {
      auto slash = p.image_path.find_last_of("\\/");
      out.push_back({pid, slash == std::string::npos ? p.image_path : p.image_path.substr(slash + 1)});
    }
    return out;
  }
  std::optional<std::string> image_path(std::uint32_t pid) override {
    std::lock_guard lk(mu_);
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second.image_path;
  }
  bool terminate(std::uint32_t pid, std::uint32_t, std::chrono::milliseconds) override {
    std::lock_guard lk(mu_);
    terminations.push_back(pid);
    auto it = table.find(pid);
    if (it == table.end()) return false;
    if (!it->second.survives_termination) table.erase(it);
    return true;
  }
  // The polite stop: recorded; the process ends with code 0 unless
  // `on_interrupt` says it stays (answers false) or it is not running.
  std::vector<std::uint32_t> interrupts;
  std::function<bool(std::uint32_t)> on_interrupt;
  Fallible<void> interrupt(std::uint32_t pid) override {
    bool spawned = false;
    {
      std::lock_guard lk(mu_);
      interrupts.push_back(pid);
      if (!table.count(pid)) return failure("The parameter is incorrect. (os error 87)");
      if (on_interrupt && !on_interrupt(pid)) return {};
      spawned = children_.count(pid) > 0;
      if (!spawned) table.erase(pid);
    }
    if (spawned) end_child(pid, 0);
    return {};
  }
  os::CreateFileResult create_output_file(const std::string& path) override {
    std::lock_guard lk(mu_);
    created_files.push_back(path);
    if (create_file_error) return failure(*create_file_error);
    return std::unique_ptr<os::OutputFile>(std::make_unique<File>(path, duplicate_fails));
  }
  // The private forms act on the real files below `base`, with none of the
  // checks: those belong to the os layers and are tested there.
  os::CreateFileResult create_private_output_file(const std::string& base, const std::vector<std::string>& folders,
                                                  const std::string& name) override {
    std::filesystem::path p = base;
    for (const auto& f : folders) p /= f;
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    return create_output_file((p / name).string());
  }
  std::vector<std::string> recorded_files() {
    std::lock_guard lk(mu_);
    return created_files;
  }
  std::vector<Spawn> recorded_spawns() {
    std::lock_guard lk(mu_);
    return spawns;
  }
  Fallible<std::string> read_private_file_tail(const std::string& base, const std::vector<std::string>& folders,
                                               const std::string& name, std::size_t max_bytes) override {
    std::filesystem::path p = base;
    for (const auto& f : folders) p /= f;
    p /= name;
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return failure(std::generic_category().message(ENOENT));
    if (std::filesystem::is_directory(p, ec)) return failure(std::generic_category().message(EISDIR));
    std::ifstream in(p, std::ios::binary);
    if (!in) return failure(std::generic_category().message(EACCES));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (all.size() > max_bytes) all.erase(0, all.size() - max_bytes);
    return all;
  }
  os::SpawnResult spawn_hidden(const os::SpawnRequest& request) override {
    std::lock_guard lk(mu_);
    Spawn s{request, std::nullopt, std::nullopt};
    if (auto* f = dynamic_cast<const File*>(request.stdout_file)) s.stdout_path = f->path;
    if (auto* f = dynamic_cast<const File*>(request.stderr_file)) s.stderr_path = f->path;
    s.request.stdout_file = s.request.stderr_file = nullptr;
    spawns.push_back(std::move(s));
    if (spawn_error) return failure(*spawn_error);
    std::uint32_t pid = next_pid++;
    table[pid] = Proc{request.program, false};
    auto state = std::make_shared<ChildState>();
    children_[pid] = state;
    return std::unique_ptr<os::ChildProcess>(std::make_unique<Child>(pid, state));
  }

  // Ends a spawned child: its waiter gets `code` (nothing: the wait failed).
  void end_child(std::uint32_t pid, std::optional<std::int32_t> code) {
    std::shared_ptr<ChildState> state;
    {
      std::lock_guard lk(mu_);
      table.erase(pid);
      state = children_.at(pid);
    }
    std::lock_guard lk(state->mu);
    state->result = code;
    state->ended = true;
    state->cv.notify_all();
  }

 private:
  struct ChildState {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::optional<std::int32_t> result;
  };
  class Child : public os::ChildProcess {
   public:
    Child(std::uint32_t pid, std::shared_ptr<ChildState> st) : pid_(pid), st_(std::move(st)) {}
    std::uint32_t pid() const override { return pid_; }
    std::optional<std::int32_t> wait() override {
      std::unique_lock lk(st_->mu);
      st_->cv.wait(lk, [&] { return st_->ended; });
      return st_->result;
    }

   private:
    std::uint32_t pid_;
    std::shared_ptr<ChildState> st_;
  };
  std::mutex mu_;
  std::map<std::uint32_t, std::shared_ptr<ChildState>> children_;
};

// Records every request and answers through `handler`; without one every
// request fails the way an unreachable server does.
class FakeHttp : public os::HttpClient {
 public:
  std::vector<os::HttpRequest> requests;
  std::function<os::HttpExchange(const os::HttpRequest&)> handler;

  static os::HttpExchange response(long status, std::string body = "") {
    os::HttpExchange e;
    e.outcome = os::HttpExchange::Outcome::Response;
    e.status = status;
    e.body_state = status >= 400 ? os::HttpExchange::Body::Unread : os::HttpExchange::Body::Complete;
    e.body = status >= 400 ? "" : std::move(body);
    return e;
  }
  static os::HttpExchange redirect(long status, std::string location) {
    os::HttpExchange e;
    e.outcome = os::HttpExchange::Outcome::Response;
    e.status = status;
    e.location = std::move(location);
    return e;
  }
  static os::HttpExchange failed(std::string error = "Couldn't connect to server") {
    os::HttpExchange e;
    e.error = std::move(error);
    return e;
  }

  os::HttpExchange exchange(const os::HttpRequest& request) override {
    {
      std::lock_guard lk(mu_);
      requests.push_back(request);
    }
    // Outside the lock: a handler that holds its answer back (a stalled
    // server) must not hold up the other exchanges with it.
    return handler ? handler(request) : failed();
  }
  std::vector<os::HttpRequest> recorded_requests() {
    std::lock_guard lk(mu_);
    return requests;
  }

 private:
  std::mutex mu_;
};

// An in-memory registry. Keys are "HKCU\\..." or "HKLM\\..." paths spelled
// as the program spells them. Every call is recorded in `journal` ("open write
// HKCU\\...", "set ProxyEnable", "close", "option 39"); refresh threads call in
// from other threads, so tests read it through journal() and wait_options().
class FakeRegistry : public os::Registry {
 public:
  std::map<std::string, std::map<std::string, os::RegValue>> keys;
  std::map<std::string, Failure> set_failures;  // by value name: what RegSetValueExW answers

  void add_key(const std::string& path) {
    std::lock_guard lock(mu_);
    keys[path];
  }
  void set(const std::string& path, const std::string& name, std::uint32_t type, std::vector<std::uint8_t> data) {
    std::lock_guard lock(mu_);
    keys[path][name] = os::RegValue{type, std::move(data)};
  }
  std::optional<os::RegValue> value(const std::string& path, const std::string& name) {
    std::lock_guard lock(mu_);
    auto k = keys.find(path);
    if (k == keys.end()) return std::nullopt;
    auto v = k->second.find(name);
    if (v == k->second.end()) return std::nullopt;
    return v->second;
  }
  std::vector<std::string> journal() {
    std::lock_guard lock(mu_);
    return journal_;
  }
  // Waits until at least `n` InternetSetOptionW calls were made; answers them.
  std::vector<std::uint32_t> wait_options(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return options_.size() >= n; });
    return options_;
  }

  Fallible<std::unique_ptr<os::RegKey>> open_key(os::RegRoot root, const std::string& subkey,
                                                  os::RegAccess access) override {
    std::string path = (root == os::RegRoot::CurrentUser ? "HKCU\\" : "HKLM\\") + subkey;
    std::lock_guard lock(mu_);
    journal_.push_back((access == os::RegAccess::Write ? "open write " : "open read ") + path);
    if (!keys.count(path)) return os::os_error(2, "The system cannot find the file specified. (os error 2)");
    return std::unique_ptr<os::RegKey>(std::make_unique<Key>(*this, path));
  }
  bool internet_set_option(std::uint32_t option) override {
    std::lock_guard lock(mu_);
    journal_.push_back("option " + std::to_string(option));
    options_.push_back(option);
    cv_.notify_all();
    return true;
  }

  // WinINet's connections: the LAN through the Internet Settings values, as
  // Windows keeps them (os/lan_proxy_values.hpp), the phone book's entries here.
  std::vector<std::string> ras;
  std::optional<Failure> ras_failure;
  std::map<std::string, os::ConnectionProxy> connections;     // by entry name
  std::map<std::string, Failure> connection_set_failures;     // by entry name, "" the LAN
  bool lan_auto_detect = false;

  Fallible<std::vector<std::string>> ras_entries() override {
    std::lock_guard lock(mu_);
    if (ras_failure) return *ras_failure;
    return ras;
  }
  Fallible<os::ConnectionProxy> query_connection_proxy(const std::string& connection) override {
    if (connection.empty()) {
      auto key = open_key(os::RegRoot::CurrentUser, os::kLanProxyKey, os::RegAccess::Read);
      if (!key) return key.failure();
      bool detect;
      {
        std::lock_guard lock(mu_);
        detect = lan_auto_detect;
      }
      return os::read_lan_proxy_values(**key, detect);
    }
    std::lock_guard lock(mu_);
    auto c = connections.find(connection);
    return c == connections.end() ? os::ConnectionProxy{} : c->second;
  }
  Fallible<void> set_connection_proxy(const std::string& connection, const os::ConnectionProxy& options) override {
    {
      std::lock_guard lock(mu_);
      journal_.push_back("set proxy of \"" + connection + "\"");
      if (auto f = connection_set_failures.find(connection); f != connection_set_failures.end()) return f->second;
    }
    if (connection.empty()) {
      auto key = open_key(os::RegRoot::CurrentUser, os::kLanProxyKey, os::RegAccess::Write);
      if (!key) return key.failure();
      if (auto written = os::write_lan_proxy_values(**key, options); !written) return written;
      std::lock_guard lock(mu_);
      lan_auto_detect = (options.flags & os::kProxyTypeAutoDetect) != 0;
      return {};
    }
    std::lock_guard lock(mu_);
    connections[connection] = options;
    return {};
  }
  os::ConnectionProxy connection(const std::string& name) {
    auto got = query_connection_proxy(name);
    return got ? *got : os::ConnectionProxy{};
  }

 private:
  class Key : public os::RegKey {
   public:
    Key(FakeRegistry& r, std::string path) : r_(r), path_(std::move(path)) {}
    ~Key() override {
      std::lock_guard lock(r_.mu_);
      r_.journal_.push_back("close");
    }
    Fallible<void> set_value(const std::string& name, std::uint32_t type,
                             const std::vector<std::uint8_t>& data) override {
      std::lock_guard lock(r_.mu_);
      r_.journal_.push_back("set " + name);
      if (auto f = r_.set_failures.find(name); f != r_.set_failures.end()) return f->second;
      r_.keys[path_][name] = os::RegValue{type, data};
      return {};
    }
    Fallible<os::RegValue> query_value(const std::string& name) override {
      std::lock_guard lock(r_.mu_);
      auto& values = r_.keys[path_];
      if (auto v = values.find(name); v != values.end()) return v->second;
      return os::os_error(2, "The system cannot find the file specified. (os error 2)");
    }
    Fallible<void> delete_value(const std::string& name) override {
      std::lock_guard lock(r_.mu_);
      r_.journal_.push_back("delete " + name);
      if (r_.keys[path_].erase(name) == 0) return os::os_error(2, "The system cannot find the file specified. (os error 2)");
      return {};
    }

   private:
    FakeRegistry& r_;
    std::string path_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> journal_;
  std::vector<std::uint32_t> options_;
};

// A scripted network: the listener table as set, and connection attempts that
// succeed on the open ports. A port's script, when there is one, answers its
// attempts in order before the open ports are looked at.
class FakeNet : public os::Net {
 public:
  struct Attempt {
    os::Ipv4Address address;
    std::uint16_t port;
    std::chrono::milliseconds timeout;
  };
  std::optional<std::vector<os::TcpListenerRow>> listeners = std::vector<os::TcpListenerRow>{};  // nothing: the query fails
  std::set<std::uint16_t> open_ports;
  std::map<std::uint16_t, std::deque<bool>> scripts;
  std::optional<std::string> socket_error;  // what opening a socket fails with
  // The system's interface table; nothing (the default): there is none, as on the development host.
  std::optional<std::vector<os::InterfaceRow>> interfaces;

  void listen(std::uint16_t port, std::uint32_t pid, os::Ipv4Address address = os::kIpv4Loopback) {
    std::lock_guard lk(mu_);
    listeners->push_back({address, port, pid});
  }
  std::vector<Attempt> attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }

  std::optional<std::vector<os::InterfaceRow>> ipv4_interfaces() override {
    std::lock_guard lk(mu_);
    return interfaces;
  }

  std::optional<std::vector<os::TcpListenerRow>> tcp_listeners() override {
    std::lock_guard lk(mu_);
    return listeners;
  }
  os::OpenSocketResult open_tcp_socket() override {
    std::lock_guard lk(mu_);
    if (socket_error) return failure(*socket_error);
    return std::unique_ptr<os::TcpSocket>(std::make_unique<Socket>(*this));
  }

 private:
  class Socket : public os::TcpSocket {
   public:
    explicit Socket(FakeNet& n) : n_(n) {}
    Fallible<void> connect(const os::Ipv4Address& address, std::uint16_t port,
                           std::chrono::milliseconds timeout) override {
      std::lock_guard lk(n_.mu_);
      n_.attempts_.push_back({address, port, timeout});
      bool open = n_.open_ports.count(port) > 0;
      if (auto s = n_.scripts.find(port); s != n_.scripts.end() && !s->second.empty()) {
        open = s->second.front();
        s->second.pop_front();
      }
      if (open) return {};
      return failure("No connection could be made because the target machine actively refused it. (os error 10061)");
    }

   private:
    FakeNet& n_;
  };
  std::mutex mu_;
  std::vector<Attempt> attempts_;
};

struct FakeOs {
  FakeElevation elevation;
  FakeSelf self;
  FakeEnvironment env;
  FakeKnownFolders folders;
  FakeRunner runner;
  FakeProcesses processes;
  FakeHttp http;
  os::Os os{&elevation, &self, &env, &folders, &runner, &processes, &http};
  FakeRegistry registry;
  FakeNet net;
  FakeOs() {
    os.registry = &registry;
    os.net = &net;
  }
  FakeOs(const FakeOs&) = delete;
  FakeOs& operator=(const FakeOs&) = delete;
};

}  // namespace nimbolane::fakes
