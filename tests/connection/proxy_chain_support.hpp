/*
 * Starts a shadowsocks server and then a client core as child processes, and lets a test pull
 * bodies of known length through them, so that traffic counters can be held against exact figures.
 * All ports are picked first, because the server's command line, the core's JSON and curl's
 * arguments have to agree on them. The JSON is on disk before the core starts, and the constructor
 * checks the listeners before a test begins to fetch. The fetch methods then share those ports and
 * one process runner, and pass on what curl_fetch returns.
 */
#pragma once
// A real proxy chain on loopback: a client core (the program's xray.exe, that
// is Debian's v2ray behind the stand-in) with SOCKS, HTTP and statistics
// inbounds, whose "proxy" outbound is a shadowsocks server (ss-server) and
// whose routing sends one origin port "direct" and another to "block"; local
// HTTP origins to fetch from; and curl to fetch through the inbounds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "connection/loopback_support.hpp"
#include "os/posix/posix.hpp"
#include "service/local_server.hpp"
#include "support/curl_fetch.hpp"

namespace nimbolane::testing_support {

// The build's folders: the program would be bin/nimbolane, its cores in bin/binaries.
inline fs::path build_dir() { return fs::path(NIMBOLANE_DEVHOST_DIR).parent_path(); }
inline fs::path program_path() { return build_dir() / "bin" / "nimbolane"; }
inline fs::path xray_stand_in() { return build_dir() / "bin" / "binaries" / "xray.exe"; }

// Looks in three fixed folders and not in PATH, so a program installed elsewhere counts as missing
// and the tests that need it are skipped.
inline bool have_program(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// The client core's configuration in the shape the program's builder writes.
inline nlohmann::json client_config(std::uint16_t socks, std::uint16_t http, std::uint16_t api, std::uint16_t ss,
                                    const std::string& password, std::uint16_t direct_port,
                                    std::uint16_t block_port) {
  using J = nlohmann::json;
  // Braces follow the JSON library's rule: a list made up of pairs that each begin with a string
  // becomes an object, any other list an array. An empty object has to be spelled J::object(). The
  // two policy switches make the core count bytes per outbound; without them the statistics have
  // nothing to report. No rule names the proxied origin's port, so that traffic falls to the first
  // outbound, which is why "proxy" must stay at the head of the list.
  return J{
      {"log", {{"loglevel", "warning"}}},
      {"stats", J::object()},
      {"api", {{"tag", "api"}, {"services", {"StatsService"}}}},
      {"policy", {{"system", {{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}}},
      {"inbounds",
       {{{"tag", "socks-in"}, {"port", socks}, {"listen", "127.0.0.1"}, {"protocol", "socks"},
         {"settings", {{"auth", "noauth"}, {"udp", true}}}},
        {{"tag", "http-in"}, {"port", http}, {"listen", "127.0.0.1"}, {"protocol", "http"}, {"settings", J::object()}},
        {{"tag", "api-in"}, {"port", api}, {"listen", "127.0.0.1"}, {"protocol", "dokodemo-door"},
         {"settings", {{"address", "127.0.0.1"}}}}}},
      {"outbounds",
       {{{"tag", "proxy"}, {"protocol", "shadowsocks"},
         {"settings",
          {{"servers",
            {{{"address", "127.0.0.1"}, {"port", ss}, {"method", "chacha20-ietf-poly1305"}, {"password", password}}}}}}},
        {{"tag", "direct"}, {"protocol", "freedom"}, {"settings", J::object()}},
        {{"tag", "block"}, {"protocol", "blackhole"}, {"settings", J::object()}}}},
      {"routing",
       {{"rules",
         {{{"type", "field"}, {"inboundTag", {"api-in"}}, {"outboundTag", "api"}},
          {{"type", "field"}, {"port", std::to_string(direct_port)}, {"outboundTag", "direct"}},
          {{"type", "field"}, {"port", std::to_string(block_port)}, {"outboundTag", "block"}}}}}},
  };
}

// Members are destroyed in reverse order of declaration, so the core goes before the server and
// both before the origins they fetch from. The configuration and both logs are written into the
// folder passed in, which must outlive the object.
class ProxyChain {
 public:
  static constexpr const char* kPassword = "h4-correct-horse";

  // `client_password` differs from the server's for the negative control.
  ProxyChain(const fs::path& dir, const std::string& client_password = kPassword) : dir_(dir) {
    socks = free_port();
    http = free_port();
    api = free_port();
    ss = free_port();
    // Each body is one byte repeated a fixed number of times, so the length of a fetch shows
    // whether it arrived whole: 300000 for /blob, 20000 for /small.
    origin.routes({testing::route({{"path", "/blob"}}, {{"repeat", {{"byte", "p"}, {"count", kProxiedBytes}}}}),
                   testing::route({{"path", "/small"}}, {{"repeat", {{"byte", "h"}, {"count", kHttpBytes}}}})});
    // A second server gives this body a port of its own, since the routing tells direct from
    // proxied traffic by destination port alone.
    direct.routes({testing::route({{"path", "/big"}}, {{"repeat", {{"byte", "d"}, {"count", kDirectBytes}}}})});
    block_port = free_port();

    // The server gets kPassword whatever the client was given, and its method must equal the one
    // in client_config. With a different client password both processes still run, but neither can
    // decrypt the other.
    server = std::make_unique<ChildProgram>(
        "ss-server",
        std::vector<std::string>{"-s", "127.0.0.1", "-p", std::to_string(ss), "-k", kPassword, "-m",
                                 "chacha20-ietf-poly1305"},
        std::vector<std::pair<std::string, std::string>>{}, (dir / "ss-server.log").string());
    // The child's process id is part of the check, so a stranger on the same port does not pass
    // for the server. A failure is recorded and construction goes on.
    EXPECT_TRUE(owned_by(ss, server->pid())) << "ss-server never listened";

    fs::path config = dir / "xray-config.json";
    write_file(config, client_config(socks, http, api, ss, client_password, static_cast<std::uint16_t>(direct.port()),
                                     block_port)
                           .dump(2));
    core = std::make_unique<ChildProgram>(xray_stand_in().string(),
                                          std::vector<std::string>{"-config", config.string()},
                                          std::vector<std::pair<std::string, std::string>>{},
                                          (dir / "xray.log").string());
    EXPECT_TRUE(owned_by(socks, core->pid())) << "the core never listened:\n" << read_file(dir / "xray.log");
    // Checked apart from the SOCKS port because a test may query the counters before it fetches
    // anything.
    EXPECT_TRUE(owned_by(api, core->pid()));
  }

  // The proxy arguments choose the inbound. Callers expect the body's length on success and -1
  // when the transfer fails.
  long fetch(const std::vector<std::string>& proxy_args, const std::string& url, int max_seconds = 20) {
    return curl_fetch(runner_, proxy_args, url, max_seconds);
  }
  // With this option curl leaves resolving the host name to the proxy. Tests that expect a failure
  // pass a shorter limit.
  long via_socks(const std::string& url, int max_seconds = 20) {
    return fetch({"--socks5-hostname", fmt::format("127.0.0.1:{}", socks)}, url, max_seconds);
  }
  // For a plain http URL curl sends an ordinary GET with the full URL to the proxy, so no CONNECT
  // tunnel is involved.
  long via_http(const std::string& url) { return fetch({"--proxy", fmt::format("http://127.0.0.1:{}", http)}, url); }

  // The direct body is larger than both proxied ones together, 1000000 against 320000, so direct
  // bytes counted as proxied stand out well above protocol overhead.
  static constexpr long kProxiedBytes = 300000;
  static constexpr long kHttpBytes = 20000;
  static constexpr long kDirectBytes = 1000000;

  std::uint16_t socks = 0, http = 0, api = 0, ss = 0, block_port = 0;
  testing::LocalServer origin, direct;
  std::unique_ptr<ChildProgram> server, core;

 private:
  fs::path dir_;
  os::posix::PosixRunner runner_;
};

}  // namespace nimbolane::testing_support
