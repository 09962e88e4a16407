#pragma once
// The scriptable HTTP server of tests/fixtures/http_server.py, run as a real
// process on loopback: tests give it routes and read back what it received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbolane::testing {

using nlohmann::json;

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return v;
    }
    return std::nullopt;
  }
};

// Starts a Python program of the tree with `args`; 0 when it cannot start.
// Its streams go nowhere, so that it never holds the test's own output open.
inline pid_t spawn_python(std::vector<std::string> args) {
  // The system interpreter starts in a fraction of the time a version manager's shim takes.
  args.insert(args.begin(), ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : 0;
}

// The port a server wrote to DIR/port once it listens; 0 when none came in time.
inline int read_port_file(const std::filesystem::path& dir,
                          std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(dir / "port");
    int port = 0;
    if (f >> port) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

inline void end_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

class LocalServer {
 public:
  explicit LocalServer(bool tls = false) {
    dir_ = std::filesystem::temp_directory_path() /
           ("nimbolane-http-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string script = std::string(NIMBOLANE_SOURCE_DIR) + "/tests/fixtures/http_server.py";
    std::string fixtures = std::string(NIMBOLANE_SOURCE_DIR) + "/tests/fixtures/tls";
    std::vector<std::string> args{script, dir_.string()};
    if (tls) args.insert(args.end(), {"--tls", fixtures + "/cert.pem", fixtures + "/key.pem"});
    pid_ = spawn_python(args);
    if (pid_ == 0) {
      ADD_FAILURE() << "could not start the local HTTP server";
      return;
    }
    port_ = read_port_file(dir_);
    if (port_ > 0) return;
    ADD_FAILURE() << "the local HTTP server did not start";
  }
  ~LocalServer() {
    std::ifstream errors(dir_ / "errors.log");
    std::stringstream text;
    text << errors.rdbuf();
    if (!text.str().empty()) ADD_FAILURE() << "the local HTTP server failed:\n" << text.str();
    end_child(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  // Each route is {"match": {...}, "answer": {...}} (see the script).
  void routes(const std::vector<json>& list) {
    json doc = json::object();
    doc["routes"] = json(list);
    std::ofstream f(dir_ / "routes.json.tmp");
    f << doc.dump();
    f.close();
    std::filesystem::rename(dir_ / "routes.json.tmp", dir_ / "routes.json");
  }

  std::vector<Received> received() const {
    std::vector<Received> out;
    std::ifstream f(dir_ / "requests.jsonl");
    std::string line;
    while (std::getline(f, line)) {
      json j = json::parse(line);
      Received r;
      r.method = j["method"];
      r.target = j["target"];
      for (auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      std::string hex = j["body_hex"];
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A loopback port on which nothing listens: bound, then let go.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A route table entry.
inline json route(json match, json answer) { return json{{"match", std::move(match)}, {"answer", std::move(answer)}}; }

}  // namespace nimbolane::testing
