// A hostile provider's complete configuration through the real write_config
// and start routine, run by the real core: what it names in its DNS hosts
// never makes the elevated core open a file, and what the user visits through
// the running core never reaches the core log whose tail the page and the
// analytics events quote.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "connection/core_routine_support.hpp"
#include "connection/loopback_support.hpp"
#include "os/posix/posix.hpp"
#include "service/local_server.hpp"
#include "support/curl_fetch.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProviderConfigReal : public Installation {
 protected:
  std::uint16_t socks = free_port(), http = free_port(), api = free_port();
  os::posix::PosixRunner runner;
};

TEST_F(ProviderConfigReal, AssetFilesInTheHostsAreNeverOpenedAndVisitedPlacesAreNeverLogged) {
  testing::LocalServer origin;
  origin.routes({testing::route({{"path", "/visited/page"}}, {{"body", "страница"}})});
  // A file only the administrators may read, outside the asset folder, named
  // from the asset folder the way the core resolves an "ext:" name.
  fs::path secret = dir.path() / "root-only" / "secret.dat";
  fs::create_directories(secret.parent_path());
  std::ofstream(secret) << "not a geo list";
  fs::permissions(secret, fs::perms::owner_read);
  std::string climb;
  for (int i = 0; i < 40; ++i) climb += "../";
  const std::string asset = "ext:" + climb + secret.relative_path().string() + ":x";

  Json config = xray_client_config(socks, http, api, Json{{"tag", "proxy"}, {"protocol", "freedom"}});
  config["dns"] = {{"hosts", {{asset, "192.0.2.1"}, {"пример.рф", asset}, {"a.example", "192.0.2.2"}}}};
  // What a provider writes to see everything: debug level, the access log on.
  config["log"] = {{"loglevel", "debug"}, {"access", ""}, {"dnsLog", true}};
  ::testing::internal::CaptureStdout();
  Answer written = write_config(config);
  Answer started = start_core(false, socks);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok) << written.value;
  ASSERT_TRUE(started.ok) << started.value << "\n" << out;
  EXPECT_TRUE(has(out, "[Nimbolane] xray -test exit code: Some(0)")) << out;
  std::string stored = read_all(app_dir() / "xray-config.json");
  EXPECT_FALSE(has(stored, "secret.dat")) << stored;
  EXPECT_TRUE(has(stored, "a.example")) << stored;

  // A visit through the running core, by name and by address.
  EXPECT_GT(
      curl_fetch(runner, {"--socks5-hostname", fmt::format("127.0.0.1:{}", socks)}, origin.url("/visited/page"), 15), 0)
      << read_all(logs() / "xray.log");
  ::testing::internal::CaptureStdout();
  Answer stopped = stop_core();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stopped.ok) << stopped.value;
  std::string log = read_all(logs() / "xray.log");
  EXPECT_FALSE(has(log, "accepted")) << log;
  EXPECT_FALSE(has(log, "/visited")) << log;
  EXPECT_FALSE(has(log, fmt::format(":{}", origin.port()))) << log;
  EXPECT_FALSE(has(log, "secret.dat")) << log;
}

}  // namespace
}  // namespace nimbolane::connection
