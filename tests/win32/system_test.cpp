// The process-wide facilities: elevation, the executable's path, the
// environment and the per-user folders, against the real system.
#include <fstream>
#include <sstream>
#include <thread>

#include "os/os.hpp"
#include "os/private_files.hpp"
#include "support.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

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

// Started by the signed-in user without another account's password: the
// session's user is the account the process runs as, both as DOMAIN\name.
TEST(Win32Elevation, TheSessionsUserIsTheAccountThisProcessRunsAs) {
  auto session = system().elevation->session_account();
  auto process = system().elevation->process_account();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(process.has_value());
  EXPECT_NE(process->find('\\'), std::string::npos) << *process;
  EXPECT_EQ(_stricmp(session->c_str(), process->c_str()), 0) << *session << " / " << *process;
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
  own.output = OutputEncoding::Utf8;  // the fixture writes UTF-8
  EXPECT_EQ(runner.run({fixture_text("child"), "env:NIMBOLANE_ENV_TEST"}, own).out, value);
  env.set("NIMBOLANE_ENV_TEST", "");
  EXPECT_EQ(env.get("NIMBOLANE_ENV_TEST"), std::nullopt);
  EXPECT_EQ(env.get("NIMBOLANE_NEVER_SET"), std::nullopt);
  ::SetEnvironmentVariableW(L"NIMBOLANE_ENV_TEST", nullptr);
}

// The program's own folder: under the machine's program data, named by our
// SID, owned by the administrators, changeable by them and the system alone.
TEST(Win32PrivateFolder, IsTheAdministratorsAloneAndNamedByOurSid) {
  auto dir = system().folders->private_state_dir();
  ASSERT_TRUE(dir) << dir.error();
  wchar_t* data = nullptr;
  ASSERT_EQ(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &data), S_OK);
  std::wstring expected_start = std::wstring(data) + L"\\Nimbolane\\S-1-";
  ::CoTaskMemFree(data);
  EXPECT_EQ(widen(*dir).rfind(expected_start, 0), 0u) << *dir;
  // Asked again, the same folder passes the same checks.
  auto again = system().folders->private_state_dir();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *dir);
  NIMBOLANE_SKIP_UNDER_WINE("Wine keeps no security descriptors: owner and rights are made up from the Unix mode");
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetNamedSecurityInfoW(widen(*dir).c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &dacl,
                                    nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
  ASSERT_NE(dacl, nullptr);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    PSID who = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
    EXPECT_TRUE(::IsWellKnownSid(who, WinLocalSystemSid) || ::IsWellKnownSid(who, WinBuiltinAdministratorsSid));
  }
  ::LocalFree(sd);
}

// A folder of that name made by someone else first (the program-data folder
// lets every user create one) is refused, not used.
TEST(Win32PrivateFolder, AFolderOthersMayChangeIsRefused) {
  NIMBOLANE_SKIP_UNDER_WINE("Wine keeps no security descriptors: the rights list asked for is not stored");
  ScratchDir base("programdata");
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;WD)(A;OICI;FA;;;BA)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  ASSERT_TRUE(::CreateDirectoryW((base.path() / L"Nimbolane").c_str(), &sa));
  ::LocalFree(sd);
  auto r = open_private_state_folder(base.text(), "S-1-5-21-1-2-3-1001");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("other accounts may change it"), std::string::npos) << r.error();
  EXPECT_FALSE(std::filesystem::exists(base.path() / L"Nimbolane" / L"S-1-5-21-1-2-3-1001"));
}

// The folder a new name was picked in, renamed and replaced before the
// write: the file is created in the folder that was picked, through its
// handle, never at whatever the old path names now.
TEST(Win32UserFolder, ANewFileIsCreatedInTheHeldFolderWhateverItsPathNamesNow) {
  ScratchDir base("user-folder");
  const std::filesystem::path documents = base.path() / L"\u0414\u043e\u043a\u0443\u043c\u0435\u043d\u0442\u044b";
  std::filesystem::create_directories(documents);
  auto folder = open_user_folder(narrow(documents.wstring()));
  ASSERT_TRUE(folder) << folder.error();
  ASSERT_TRUE(::MoveFileW(documents.c_str(), (base.path() / L"moved").c_str())) << last_error_text();
  std::filesystem::create_directories(documents);

  const std::string name = narrow(L"\u65e5\u5fd7.txt");
  auto id = (*folder)->create_file(name, "shown", "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0");
  // Wine names an open file by the path it was opened under, and after the
  // rename that path is gone: its file-information query fails on it.
  if (!wine_version()) {
    EXPECT_TRUE(id) << id.error();
  }
  EXPECT_TRUE(std::filesystem::is_empty(documents));
  std::ifstream in(base.path() / L"moved" / widen(name), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            "\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xba\xd0\xb0");

  // A name already there is never opened, and no name reaches past the folder.
  auto again = (*folder)->create_file(name, "shown", "x");
  EXPECT_FALSE(again);
  for (const char* bad : {"..\\escape.txt", "a:stream", "sub/file.txt", "..", ""}) {
    auto r = (*folder)->create_file(bad, "shown", "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "shown: not a plain file name");
  }
  EXPECT_FALSE(std::filesystem::exists(base.path() / L"escape.txt"));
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
