// The process-wide facilities: elevation, the executable's path, the
// environment and the per-user folders, against the real system.
#include <fstream>
#include <sstream>
#include <thread>

#include "os/os.hpp"
#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

using testing::fixture_text;
using testing::ScratchDir;

bool same_path(const std::string& a, const std::string& b) {
  std::wstring wa = widen(a), wb = widen(b);
  return ::CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
}

TEST(Win32Elevation, TokenReportsElevation) {
  NIMBOLANE_SKIP_UNDER_WINE("every token reports elevated, so the answer says nothing");
  // On Windows the answer must agree with the token's elevation type.
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  TOKEN_ELEVATION_TYPE type{};
  DWORD got = 0;
  ::GetTokenInformation(token, TokenElevationType, &type, sizeof type, &got);
  ::CloseHandle(token);
  if (type == TokenElevationTypeDefault) GTEST_SKIP() << "user account control is off here";
  EXPECT_EQ(system().elevation->is_elevated(), type == TokenElevationTypeFull);
}

TEST(Win32Elevation, RunasStartsTheProgramWithOnlyTheGivenParameters) {
  // Outside Wine an unelevated run would put a prompt in front of a person.
  if (!wine_version() && !system().elevation->is_elevated()) GTEST_SKIP() << "would show an elevation prompt";
  ScratchDir dir("runas");
  auto marker = dir.path() / "args.txt";
  ::SetEnvironmentVariableW(L"NIMBOLANE_RECORD", marker.wstring().c_str());
  bool started = system().elevation->shell_execute_runas(fixture_text("child"), "--elevated");
  ::SetEnvironmentVariableW(L"NIMBOLANE_RECORD", nullptr);
  ASSERT_TRUE(started);
  // The new instance is not waited for by the call; wait for its trace here.
  std::string text;
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream f(marker);
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  }
  EXPECT_EQ(text, "--elevated\n");
}

TEST(Win32Elevation, RunasOfAMissingProgramAnswersFalse) {
  ScratchDir dir("runas-missing");
  EXPECT_FALSE(system().elevation->shell_execute_runas(dir.text() + "\\no-such-program.exe", "--elevated"));
}

TEST(Win32Self, ExecutablePathNamesTheRunningImage) {
  Win32Runner runner;
  RunResult r = runner.run({fixture_text("os_probe"), "exe"});
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_TRUE(same_path(r.out, fixture_text("os_probe"))) << r.out;
}

TEST(Win32Self, AnExecutableDeeperThanMaxPathStillKnowsItsPath) {
  // GetModuleFileNameW truncates silently; the answer must be the whole path.
  ScratchDir dir("deep");
  std::wstring deep = L"\\\\?\\" + dir.path().wstring();
  for (int i = 0; i < 6; ++i) {
    deep += L"\\" + std::wstring(50, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(::CreateDirectoryW(deep.c_str(), nullptr));
  }
  std::wstring exe = deep + L"\\os_probe.exe";
  ASSERT_GT(exe.size(), static_cast<size_t>(MAX_PATH));
  ASSERT_TRUE(::CopyFileW(widen(fixture_text("os_probe")).c_str(), exe.c_str(), FALSE));
  Win32Runner runner;
  RunResult r = runner.run({narrow(exe), "exe"});
  if (r.status == RunResult::Status::NotStarted) GTEST_SKIP() << "this system cannot start a program that deep: " << r.error;
  ASSERT_TRUE(r.succeeded()) << r.error;
  EXPECT_GT(r.out.size(), static_cast<size_t>(MAX_PATH)) << r.out;
  EXPECT_NE(r.out.find("os_probe.exe"), std::string::npos) << r.out;
}

TEST(Win32Self, ExitProcessFlushesAndEndsWithTheCode) {
  Win32Runner runner;
  RunResult r = runner.run({fixture_text("os_probe"), "exit:7", "exe"});
  ASSERT_EQ(r.status, RunResult::Status::Exited) << r.error;
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, "buffered");  // and nothing after the exit
}

// Children get the system's variables and what the caller sets for them,
// never the rest of ours: we run elevated with the user's environment.
TEST(Win32Environment, ValuesRoundTripAndOnlyTheSystemsReachChildren) {
  Environment& env = *system().env;
  const std::string value = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 C:\\x y";
  env.set("NIMBOLANE_ENV_TEST", value);
  env.set("XRAY_LOCATION_CONFDIR", "C:\\Users\\Public\\planted");
  EXPECT_EQ(env.get("NIMBOLANE_ENV_TEST"), value);
  EXPECT_EQ(env.get("nimbolane_env_test"), value);  // names ignore case on Windows
  Win32Runner runner;
  RunResult r = runner.run({fixture_text("child"), "env:NIMBOLANE_ENV_TEST", "out:|", "env:XRAY_LOCATION_CONFDIR",
                            "out:|", "env:SystemRoot"});
  env.set("XRAY_LOCATION_CONFDIR", "");
  ASSERT_EQ(r.out.rfind("<unset>|<unset>|", 0), 0u) << r.out;
  EXPECT_NE(r.out, "<unset>|<unset>|<unset>") << "the system's own variables still pass";
  RunOptions own;
  own.extra_env = {{"NIMBOLANE_ENV_TEST", value}};
  EXPECT_EQ(runner.run({fixture_text("child"), "env:NIMBOLANE_ENV_TEST"}, own).out, value);
  env.set("NIMBOLANE_ENV_TEST", "");
  EXPECT_EQ(env.get("NIMBOLANE_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env.get("NIMBOLANE_NEVER_SET"), std::nullopt);
  ::SetEnvironmentVariableW(L"NIMBOLANE_ENV_TEST", nullptr);
}

TEST(Win32KnownFolders, PerUserFoldersExistAndTheTempFolderHasNoTrailingSeparator) {
  KnownFolders& folders = *system().folders;
  for (auto folder : {folders.roaming_app_data(), folders.local_app_data(), folders.temp_dir()}) {
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::is_directory(widen(*folder))) << *folder;
  }
  auto roaming = folders.roaming_app_data();
  auto appdata = system().env->get("APPDATA");
  ASSERT_TRUE(appdata);
  EXPECT_TRUE(same_path(*roaming, *appdata)) << *roaming << " vs " << *appdata;
  auto temp = folders.temp_dir();
  EXPECT_NE(temp->back(), '\\');
  // The system's answer comes from TMP or TEMP, which hold the folder without a separator.
  auto tmp_env = system().env->get("TMP");
  if (!tmp_env) tmp_env = system().env->get("TEMP");
  ASSERT_TRUE(tmp_env);
  EXPECT_TRUE(same_path(*temp, *tmp_env)) << *temp << " vs " << *tmp_env;
}

}  // namespace
}  // namespace nimbolane::os::win32
