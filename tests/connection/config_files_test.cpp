// write_config against real files in a private application-data folder.
#include "commands/connection/config_files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "support/file_size_limit.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using testing_support::with_file_size_limit;

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

// Points the program's folders into a temporary directory. The fixture does not create app_dir(),
// so a plain write has to make the folder itself; tests that plant something there first create it
// on their own.
class WriteConfig : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::FakeOs f;
  WriteConfig() {
    // A different folder from the private one, so a configuration written under the roaming folder
    // would be missing where the tests look.
    f.folders.roaming = (dir.path() / "Roaming").string();
    f.folders.private_state = app_dir().string();
  }
  fs::path app_dir() const { return dir.path() / "Private"; }

  // Calls the writer directly on the test's thread. The task and its wait for the core lock are
  // reached through dispatcher() instead.
  commands::Result write(const std::string& config, const std::optional<std::string>& type) {
    return write_config(f.os, config, type);
  }
  // The commands as the front end reaches them, tasks on `rt`.
  commands::Dispatcher dispatcher(runtime::Runtime& rt) {
    // Registers the program's own bodies, not test ones. The context keeps pointers to `rt` and
    // `f.os`, so the runtime must outlive the returned dispatcher.
    commands::Bodies bodies;
    register_core_file_commands(bodies);
    return commands::Dispatcher(commands::Context{&rt, &f.os, nullptr, nullptr}, std::move(bodies));
  }
};

// One requested core type and the file name it must lead to; nullopt is a call that gives no type.
struct TypeCase {
  std::optional<std::string> core_type;
  const char* file;
};

class CoreTypes : public WriteConfig, public ::testing::WithParamInterface<TypeCase> {};

// Writes the same small text under each type. "singbox" keeps `{"log":{}}` as it is, while the
// other types end in the Xray file, where the log is filled in.
TEST_P(CoreTypes, OnlyLowerCaseSingboxSelectsTheSingBoxFile) {
  const TypeCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto r = write("{\"log\":{}}", c.core_type);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  std::vector<std::string> files;
  // Lists the whole folder, so a leftover temporary file or the other core's file would fail the
  // comparison as well.
  for (auto& e : fs::directory_iterator(app_dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{c.file});
  // The Xray file's log is the fixed one, whatever was written.
  EXPECT_EQ(read_file(app_dir() / c.file), c.file == std::string("singbox-config.json")
                                               ? std::string("{\"log\":{}}")
                                               : std::string("{\"log\":{\"loglevel\":\"warning\",\"access\":\"none\"}}"));
  // The log shows an absent type as None and a given one in quotes, for example Some("sing-box"),
  // so an empty type can be told from none at all.
  std::string shown = c.core_type ? "Some(\"" + *c.core_type + "\")" : "None";
  // The output is compared whole: these two lines and nothing else, which also keeps the
  // configuration's text out of it.
  EXPECT_EQ(out, "[Nimbolane] write_config called, core_type: " + shown + "\n[Nimbolane] Writing config to: " +
                     (app_dir() / c.file).string() + "\n");
}

// The near misses (a hyphen, capitals, a trailing space, an empty text) are not errors: they
// select the Xray file just as an absent type does.
INSTANTIATE_TEST_SUITE_P(Table, CoreTypes,
                         ::testing::Values(TypeCase{std::nullopt, "xray-config.json"},
                                           TypeCase{"xray", "xray-config.json"},
                                           TypeCase{"sing-box", "xray-config.json"},
                                           TypeCase{"SINGBOX", "xray-config.json"},
                                           TypeCase{"Singbox", "xray-config.json"},
                                           TypeCase{"singbox ", "xray-config.json"},
                                           TypeCase{"", "xray-config.json"},
                                           TypeCase{"singbox", "singbox-config.json"}));

// The sing-box core runs as administrator too: its text is held to the
// builder's shape on the way (the rules are tested with the confinement).
TEST_F(WriteConfig, ASingBoxTextIsConfinedAndWhatCannotBeReadIsRefused) {
  ::testing::internal::CaptureStdout();
  // A text already in the permitted shape comes back byte for byte, with its level, timestamp and
  // tun inbound.
  const std::string own = R"({"log":{"level":"debug","timestamp":true},"inbounds":[{"type":"tun","tag":"tun-in"}]})";
  ASSERT_TRUE(write(own, "singbox").ok());
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), own);
  // The log's `output` and the whole `experimental` member are dropped, and the rest is still
  // written. The path contains "not json" so that the search of the output at the end covers it
  // too.
  ASSERT_TRUE(write(R"({"log":{"level":"info","output":"/etc/cron.d/not json"},"experimental":{}})", "singbox").ok());
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), R"({"log":{"level":"info"}})");
  const char raw[] = "not json at all\r\n\0 \xE2\x82\xAC {\"unclosed\": [";
  // The first text has a NUL inside. It is built with its length, less the closing NUL, because a
  // string made from the pointer alone would stop at the inner one.
  for (std::string bad : {std::string(raw, sizeof raw - 1), std::string(), std::string(10000, 'x')}) {
    auto r = write(bad, "singbox");
    ASSERT_FALSE(r.ok());
    // Only the start of the message is fixed; what follows is not compared.
    EXPECT_EQ(r.error().rfind("The sing-box configuration is not valid JSON: ", 0), 0u) << r.error();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  // Still the text of the last accepted write: the three refusals did not touch the file.
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), R"({"log":{"level":"info"}})");
  // The configuration's content never reaches the log.
  EXPECT_EQ(out.find("not json"), std::string::npos);
}

// The elevated core runs the Xray file: what cannot be read as a
// configuration cannot be confined either, and is refused whole.
TEST_F(WriteConfig, AnXrayTextThatIsNoJsonObjectIsRefusedAndThePreviousFileStays) {
  ::testing::internal::CaptureStdout();
  // This text has no log of its own, so the fixed one is added after the members that are there.
  ASSERT_TRUE(write("{\"dns\":{\"servers\":[\"1.1.1.1\"]}}", "xray").ok());
  // The cases are plain words, an empty text, valid JSON that is an array, an object cut short,
  // and a string with broken UTF-8, where the byte C3 is not followed by a continuation byte.
  for (const char* bad : {"not json", "", "[1,2]", "{\"log\": {\"access\": \"/tmp/x\"", "{\"a\":\"\xC3\x28\"}"}) {
    auto r = write(bad, "xray");
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("The Xray configuration is not ", 0), 0u) << r.error();
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"),
            "{\"dns\":{\"servers\":[\"1.1.1.1\"]},\"log\":{\"loglevel\":\"warning\",\"access\":\"none\"}}");
  // The path came from the text that was cut short; a refused configuration must not show up in
  // the log either.
  EXPECT_EQ(out.find("/tmp/x"), std::string::npos);
}

// A provider's complete configuration, as the page hands it over after
// pointing its local ports at ours: what reaches the disk is what the core may
// run as administrator.
TEST_F(WriteConfig, AProvidersCompleteConfigurationIsConfinedBeforeItIsWritten) {
  // Mixes parts that must go, parts that must change and parts that must stay. The second `api-in`
  // inbound and the rules that send `open` or a port range to the API are there to show that one
  // plain API inbound and one plain API rule remain.
  const char* provider = R"({
    // the core reads comments, so must we
    "log": {"loglevel": "debug", "access": "/etc/cron.d/evil", "error": "C:\\Windows\\System32\\x.dll"},
    "api": {"tag": "api", "services": ["HandlerService", "StatsService"], "listen": "0.0.0.0:10085"},
    "reverse": {"bridges": [{"tag": "bridge", "domain": "r.example"}]},
    "metrics": {"tag": "metrics", "listen": "0.0.0.0:9999"},
    "policy": {"levels": {"0": {"handshake": 4}}, "system": {"statsInboundUplink": true}},
    "inbounds": [
      {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"},
      {"tag": "open", "port": 1080, "listen": "0.0.0.0", "protocol": "socks"},
      {"tag": "nolisten", "port": 1081, "protocol": "http"},
      {"tag": "unix", "port": 0, "listen": "/etc/sock", "protocol": "http"},
      {"tag": "v6", "port": 1082, "listen": "::1", "protocol": "http"},
      {"tag": "api-in", "port": 10818, "listen": "0.0.0.0", "protocol": "dokodemo-door",
       "settings": {"address": "10.0.0.1"}},
      {"tag": "api-in", "port": 10819, "listen": "127.0.0.1", "protocol": "dokodemo-door"}
    ],
    "outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": []}}],
    "routing": {"domainStrategy": "AsIs",
      "rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"},
                {"type": "field", "inboundTag": ["open"], "outboundTag": "api"},
                {"type": "field", "inboundTag": ["api-in"], "port": "1-65535", "outboundTag": "api"},
                {"type": "field", "domain": ["full:x.example"], "balancerTag": "b"}],
      "balancers": [{"tag": "b", "selector": ["proxy"]}]},
    "dns": {"servers": ["8.8.8.8"]},
    "burstObservatory": {"subjectSelector": ["proxy"]},
    "observatory": {"subjectSelector": ["proxy"]},
    "transport": {"tcpSettings": {}}
  })";
  ::testing::internal::CaptureStdout();
  auto r = write(provider, "xray");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  auto written = commands::Json::parse(read_file(app_dir() / "xray-config.json"));
  auto expected = commands::Json::parse(R"({
    "log": {"loglevel": "warning", "access": "none"},
    "api": {"tag": "api", "services": ["StatsService"]},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "inbounds": [
      {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"},
      {"tag": "open", "port": 1080, "listen": "127.0.0.1", "protocol": "socks"},
      {"tag": "nolisten", "port": 1081, "protocol": "http", "listen": "127.0.0.1"},
      {"tag": "unix", "port": 0, "listen": "127.0.0.1", "protocol": "http"},
      {"tag": "v6", "port": 1082, "listen": "::1", "protocol": "http"},
      {"tag": "api-in", "port": 10818, "listen": "127.0.0.1", "protocol": "dokodemo-door",
       "settings": {"address": "127.0.0.1"}}
    ],
    "outbounds": [{"tag": "proxy", "protocol": "vless", "settings": {"vnext": []}}],
    "routing": {"domainStrategy": "AsIs",
      "rules": [{"type": "field", "inboundTag": ["api-in"], "outboundTag": "api"},
                {"type": "field", "domain": ["full:x.example"], "balancerTag": "b"}],
      "balancers": [{"tag": "b", "selector": ["proxy"]}]},
    "dns": {"servers": ["8.8.8.8"]},
    "burstObservatory": {"subjectSelector": ["proxy"]},
    "observatory": {"subjectSelector": ["proxy"]}
  })");
  // Both sides are parsed JSON, so spacing does not matter here; the next test compares the text
  // itself.
  EXPECT_EQ(written, expected) << written.dump(2);
  EXPECT_EQ(out.find("evil"), std::string::npos);
}

// What the program builds itself passes unchanged, member order included, so
// the stop routine and the statistics read what the builder wrote.
TEST_F(WriteConfig, TheProgramsOwnConfigurationPassesUnchanged) {
  // Each part already has the form that confinement would give it: the fixed log, StatsService
  // alone, both outbound counters, loopback listeners, and a single API inbound and rule. A change
  // to the confinement rules that alters any of these must be matched in the builder.
  const std::string own =
      R"({"log":{"loglevel":"warning","access":"none"},"stats":{},"api":{"tag":"api","services":["StatsService"]},)"
      R"("policy":{"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true}},)"
      R"("inbounds":[{"tag":"socks-in","port":10808,"listen":"127.0.0.1","protocol":"socks",)"
      R"("settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls"]}},)"
      R"({"tag":"api-in","port":10818,"listen":"127.0.0.1","protocol":"dokodemo-door","settings":{"address":"127.0.0.1"}}],)"
      R"("outbounds":[{"tag":"bal-0","protocol":"trojan","settings":{"servers":[]}},{"tag":"direct","protocol":"freedom","settings":{}}],)"
      R"("routing":{"domainStrategy":"IPIfNonMatch","rules":[{"type":"field","inboundTag":["api-in"],"outboundTag":"api"},)"
      R"({"type":"field","network":"tcp,udp","balancerTag":"auto"}],"balancers":[{"tag":"auto","selector":["bal-"],)"
      R"("strategy":{"type":"leastLoad","settings":{"maxRTT":"6s","expected":1,"tolerance":0.2}}}]},)"
      R"("burstObservatory":{"subjectSelector":["bal-"],"pingConfig":{"interval":"30s","sampling":1,"timeout":"3s"}}})";
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(own, "xray").ok());
  ::testing::internal::GetCapturedStdout();
  // Compared as text, so a changed member order or a number written differently, such as the 0.2,
  // would fail.
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), own);
}

// A link or a pipe in a configuration's place (or at a name beside it) is
// replaced with the new file, never written through or waited on.
TEST_F(WriteConfig, WhatWasPlantedInTheFilesPlaceIsReplacedNotFollowed) {
  // The folder has to exist before anything can be planted in it.
  fs::create_directories(app_dir());
  write_file(dir.path() / "outside.json", "untouched");
  fs::create_symlink(dir.path() / "outside.json", app_dir() / "xray-config.json");
  // Opening a pipe for writing waits until someone reads from it, so a writer that opened this
  // name directly would hang the test.
  ASSERT_EQ(::mkfifo((app_dir() / "singbox-config.json").c_str(), 0600), 0);
  // Covers a writer that prepares its text under this neighbouring name: following the link would
  // overwrite outside.json.
  fs::create_symlink(dir.path() / "outside.json", app_dir() / "xray-config.json.tmp");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(write("{}", "xray").ok());
  EXPECT_TRUE(write("{}", "singbox").ok());
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::is_symlink(app_dir() / "xray-config.json"));
  // Reading the text back also shows that an ordinary file has taken the pipe's place.
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), "{}");
  // Both links lead to this file, so one check covers the configuration's own name and the name
  // beside it.
  EXPECT_EQ(read_file(dir.path() / "outside.json"), "untouched");
}

// Breaks the write at three steps in turn: finding the folder, making it, and putting the file in
// place. Each error is compared whole, so a prefix added on the way to the front end would fail
// here.
TEST_F(WriteConfig, FailuresAreTheBareDescriptionOfTheFailedStep) {
  ::testing::internal::CaptureStdout();
  f.folders.private_state = std::nullopt;
  auto unknown = write("{}", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "The program's private folder cannot be used: no private folder in this test");

  write_file(dir.path() / "file-not-folder", "x");
  // An ordinary file stands where the folder should be, so the folder cannot be made or used.
  f.folders.private_state = (dir.path() / "file-not-folder").string();
  auto folder = write("{}", std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Not a directory");

  // The folder is usable again, so the last failure can come only from the file's own place, which
  // a directory occupies.
  f.folders.private_state = app_dir().string();
  fs::create_directories(app_dir() / "xray-config.json");
  auto file = write("{}", std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), (app_dir() / "xray-config.json").string() + ": Is a directory");
}

// A reader that opened the configuration (a core starting with it) keeps
// reading the whole of what it opened: the new text arrives as a new file.
TEST_F(WriteConfig, ANewConfigurationReplacesTheFileInsteadOfRewritingIt) {
  ::testing::internal::CaptureStdout();
  // About 100 kB, far more than a stream usually buffers, so most of it has to be read from the
  // file after the second write.
  const std::string before = R"({"log":{"level":")" + std::string(100000, 'a') + R"("}})";
  ASSERT_TRUE(write(before, "singbox").ok());
  // Opened before the second write and read after it. Had the file been rewritten in place, this
  // reader would see the new text or a mixture.
  std::ifstream reader(app_dir() / "singbox-config.json", std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(write(R"({"route":{"final":"proxy"}})", "singbox").ok());
  ::testing::internal::GetCapturedStdout();
  // An open file keeps its content when another file takes over its name, so the old text is still
  // complete here.
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, before);
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), R"({"route":{"final":"proxy"}})");
  // Nothing is left beside it.
  std::vector<std::string> files;
  // Also finds a temporary file that the replacement might have left behind.
  for (auto& e : fs::directory_iterator(app_dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"singbox-config.json"});
}

TEST_F(WriteConfig, AFailedWriteLeavesThePreviousConfigurationWhole) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write(R"({"log":{"level":"info"}})", "singbox").ok());
  ::testing::internal::GetCapturedStdout();
  // Writing the new text fails half way.
  auto r = with_file_size_limit(4, [&] { return write(R"({"log":{"level":"debug"}})", "singbox"); });
  // The new text is 25 bytes and the limit is 4, so the write cannot finish.
  ASSERT_FALSE(r.ok());
  // The message names the configuration itself, not any temporary file used on the way.
  EXPECT_EQ(r.error(), (app_dir() / "singbox-config.json").string() + ": File too large");
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), R"({"log":{"level":"info"}})");
}

// A start holds the core lock from its configuration test to its core's
// start; a write that comes meanwhile waits for it.
TEST_F(WriteConfig, TheCommandWaitsForTheCoreLock) {
  runtime::Runtime rt(2, 1);
  commands::Dispatcher d = dispatcher(rt);
  ::testing::internal::CaptureStdout();
  // Written directly and before the lock is taken, this is the text that must still be there while
  // the command waits.
  ASSERT_TRUE(write("{\"dns\":{\"tag\":\"tested\"}}", "xray").ok());

  std::promise<void> held;
  std::atomic<bool> release{false};
  // Sets the flag on every way out of the test. A failed ASSERT returns early, and without this
  // the coroutine would go on holding the core lock in its loop.
  struct ReleaseAtEnd {
    std::atomic<bool>& flag;
    ~ReleaseAtEnd() { flag = true; }
  } release_at_end{release};
  // The coroutine takes what it uses as parameters: a capturing lambda's
  // closure is gone once spawn returns, while its frame lives on.
  rt.spawn([](std::promise<void>& on_held, std::atomic<bool>& until) -> asio::awaitable<void> {
    // The guard lives in the coroutine's frame, so the lock is held until the loop below ends.
    auto guard = co_await runtime::core_lock().lock();
    on_held.set_value();
    while (!until) co_await runtime::Runtime::sleep(std::chrono::milliseconds(5));
  }(held, release));
  // The command may be sent only once the lock is held; otherwise it could take the lock first and
  // finish at once.
  held.get_future().wait();
  auto reply = testing_support::dispatch_async(d, "write_config", commands::Json{{"config", "{\"dns\":{\"tag\":\"other\"}}"}});
  // No answer within 300 ms is the sign of waiting. The file check that follows shows that the
  // write itself was held back, not just its reply.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"),
            "{\"dns\":{\"tag\":\"tested\"},\"log\":{\"loglevel\":\"warning\",\"access\":\"none\"}}");

  release = true;
  // Bounded, so that a command which misses the release fails the test instead of hanging it.
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(reply.get().first);
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"),
            "{\"dns\":{\"tag\":\"other\"},\"log\":{\"loglevel\":\"warning\",\"access\":\"none\"}}");
}

// The payload has no core type at all, and the text still lands in the Xray file, as with nullopt
// in the direct call. The command answers null on success.
TEST_F(WriteConfig, TheCommandRunsAsATaskWithAnAbsentCoreType) {
  runtime::Runtime rt(1, 1);
  commands::Dispatcher d = dispatcher(rt);
  ::testing::internal::CaptureStdout();
  auto [ok, value] = testing_support::dispatch_and_wait(d, "write_config", commands::Json{{"config", "{\"dns\":{\"tag\":\"a\"}}"}},
                                                        std::chrono::seconds(5));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"),
            "{\"dns\":{\"tag\":\"a\"},\"log\":{\"loglevel\":\"warning\",\"access\":\"none\"}}");
}

}  // namespace
}  // namespace nimbolane::connection
