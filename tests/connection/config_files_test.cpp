// write_config against real files in a private application-data folder.
#include "commands/connection/config_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>

#include "connection/core_process_support.hpp"
#include "fakes/fake_os.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
namespace fs = std::filesystem;

class WriteConfig : public ::testing::Test {
 protected:
  TempDir dir;
  fakes::FakeOs f;
  WriteConfig() { f.folders.roaming = (dir.path() / "Roaming").string(); }
  fs::path app_dir() const { return dir.path() / "Roaming" / "com.nimbolane.client"; }

  commands::Result write(const std::string& config, const std::optional<std::string>& type) {
    return write_config(f.os, config, type);
  }
  // The commands as the front end reaches them, tasks on `rt`.
  commands::Dispatcher dispatcher(runtime::Runtime& rt) {
    commands::Bodies bodies;
    register_core_file_commands(bodies);
    return commands::Dispatcher(commands::Context{&rt, &f.os, nullptr, nullptr}, std::move(bodies));
  }
};

struct TypeCase {
  std::optional<std::string> core_type;
  const char* file;
};

class CoreTypes : public WriteConfig, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(CoreTypes, OnlyLowerCaseSingboxSelectsTheSingBoxFile) {
  const TypeCase& c = GetParam();
  ::testing::internal::CaptureStdout();
  auto r = write("{\"log\":{}}", c.core_type);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(app_dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{c.file});
  EXPECT_EQ(read_file(app_dir() / c.file), "{\"log\":{}}");
  std::string shown = c.core_type ? "Some(\"" + *c.core_type + "\")" : "None";
  EXPECT_EQ(out, "[Nimbolane] write_config called, core_type: " + shown + "\n[Nimbolane] Writing config to: " +
                     (app_dir() / c.file).string() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, CoreTypes,
                         ::testing::Values(TypeCase{std::nullopt, "xray-config.json"},
                                           TypeCase{"xray", "xray-config.json"},
                                           TypeCase{"sing-box", "xray-config.json"},
                                           TypeCase{"SINGBOX", "xray-config.json"},
                                           TypeCase{"Singbox", "xray-config.json"},
                                           TypeCase{"singbox ", "xray-config.json"},
                                           TypeCase{"", "xray-config.json"},
                                           TypeCase{"singbox", "singbox-config.json"}));

TEST_F(WriteConfig, StoresAnyTextByteForByteAndReplacesThePreviousFile) {
  ::testing::internal::CaptureStdout();
  const char raw[] = "not json at all\r\n\0 \xE2\x82\xAC {\"unclosed\": [";
  std::string odd(raw, sizeof raw - 1);
  ASSERT_TRUE(write(std::string(10000, 'x'), "xray").ok());
  ASSERT_TRUE(write(odd, "xray").ok());
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), odd);
  ASSERT_TRUE(write("", "xray").ok());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(app_dir() / "xray-config.json"));
  EXPECT_EQ(fs::file_size(app_dir() / "xray-config.json"), 0u);
  // The configuration's content never reaches the log.
  EXPECT_EQ(out.find("not json"), std::string::npos);
}

TEST_F(WriteConfig, CreatesTheMissingApplicationFolderWithItsParents) {
  f.folders.roaming = (dir.path() / "a" / "b" / "Roaming").string();
  ::testing::internal::CaptureStdout();
  auto r = write("{}", "singbox");
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dir.path() / "a" / "b" / "Roaming" / "com.nimbolane.client" / "singbox-config.json"), "{}");
}

TEST_F(WriteConfig, FailuresAreTheBareDescriptionOfTheFailedStep) {
  ::testing::internal::CaptureStdout();
  f.folders.roaming = std::nullopt;
  auto unknown = write("{}", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "The roaming application-data folder could not be determined");

  write_file(dir.path() / "file-not-folder", "x");
  f.folders.roaming = (dir.path() / "file-not-folder").string();
  auto folder = write("{}", std::nullopt);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Not a directory");

  f.folders.roaming = (dir.path() / "Roaming").string();
  fs::create_directories(app_dir() / "xray-config.json");
  auto file = write("{}", std::nullopt);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "Is a directory");
}

// A reader that opened the configuration (a core starting with it) keeps
// reading the whole of what it opened: the new text arrives as a new file.
TEST_F(WriteConfig, ANewConfigurationReplacesTheFileInsteadOfRewritingIt) {
  ::testing::internal::CaptureStdout();
  const std::string before(100000, 'a');
  ASSERT_TRUE(write(before, "xray").ok());
  std::ifstream reader(app_dir() / "xray-config.json", std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(write("{\"new\": true}", "xray").ok());
  ::testing::internal::GetCapturedStdout();
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, before);
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), "{\"new\": true}");
  // Nothing is left beside it.
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(app_dir())) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"xray-config.json"});
}

TEST_F(WriteConfig, AFailedWriteLeavesThePreviousConfigurationWhole) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write("{\"old\": 1}", "singbox").ok());
  // The file the new text is written to first cannot be made.
  fs::create_directories(app_dir() / "singbox-config.json.tmp");
  auto r = write("{\"new\": 2}", "singbox");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory");
  EXPECT_EQ(read_file(app_dir() / "singbox-config.json"), "{\"old\": 1}");
}

// A start holds the core lock from its configuration test to its core's
// start; a write that comes meanwhile waits for it.
TEST_F(WriteConfig, TheCommandWaitsForTheCoreLock) {
  runtime::Runtime rt(2, 1);
  commands::Dispatcher d = dispatcher(rt);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write("{\"tested\": true}", "xray").ok());

  std::promise<void> held;
  std::atomic<bool> release{false};
  struct ReleaseAtEnd {
    std::atomic<bool>& flag;
    ~ReleaseAtEnd() { flag = true; }
  } release_at_end{release};
  // The coroutine takes what it uses as parameters: a capturing lambda's
  // closure is gone once spawn returns, while its frame lives on.
  rt.spawn([](std::promise<void>& on_held, std::atomic<bool>& until) -> asio::awaitable<void> {
    auto guard = co_await runtime::core_lock().lock();
    on_held.set_value();
    while (!until) co_await runtime::Runtime::sleep(std::chrono::milliseconds(5));
  }(held, release));
  held.get_future().wait();
  auto reply = testing_support::dispatch_async(d, "write_config", commands::Json{{"config", "{\"other\": 1}"}});
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), "{\"tested\": true}");

  release = true;
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(reply.get().first);
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), "{\"other\": 1}");
}

TEST_F(WriteConfig, TheCommandRunsAsATaskWithAnAbsentCoreType) {
  runtime::Runtime rt(1, 1);
  commands::Dispatcher d = dispatcher(rt);
  ::testing::internal::CaptureStdout();
  auto [ok, value] = testing_support::dispatch_and_wait(d, "write_config", commands::Json{{"config", "{\"a\":1}"}},
                                                        std::chrono::seconds(5));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(read_file(app_dir() / "xray-config.json"), "{\"a\":1}");
}

}  // namespace
}  // namespace nimbolane::connection
