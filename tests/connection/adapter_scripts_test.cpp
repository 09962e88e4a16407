// The adapter scripts as PowerShell text and how they are run. PowerShell
// itself does not exist on this machine, so what it would refuse or
// misread is checked here: the quoting, the bracket structure, the silenced
// errors, the filters and the order of the steps. What the scripts do is
// tested through the PowerShell stand-in (tests/devhost/powershell_test.cpp).
#include "commands/connection/adapter_scripts.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fakes/fake_os.hpp"

namespace nimbolane::connection {
namespace {

const AdapterScript kAll[] = {AdapterScript::DiagnosticSnapshot, AdapterScript::StaleCleanup,
                              AdapterScript::RemoveOnDisconnect};

std::string text(AdapterScript s) { return std::string(adapter_script_text(s)); }

// The text with every single-quoted literal emptied, so that brackets and
// words inside strings do not count.
std::string code_only(const std::string& script) {
  std::string out;
  bool quoted = false;
  for (char c : script) {
    if (c == '\'') quoted = !quoted;
    if (!quoted || c == '\'') out.push_back(c);
  }
  return out;
}

TEST(AdapterScripts, RunAsPowershellFromTheSystemFolderWithTheSystemModulesOnlyAndABound) {
  for (AdapterScript s : kAll) {
    fakes::FakeOs f;
    f.folders.system = "/sys32";
    f.folders.private_state = std::filesystem::temp_directory_path().string();
    f.env.set("PSModulePath", "/home/user/Documents/WindowsPowerShell/Modules;/sys32/WindowsPowerShell/v1.0/Modules");
    f.runner.on({"/sys32/WindowsPowerShell/v1.0/powershell.exe"}, fakes::FakeRunner::exited(0, "done"));
    os::RunResult r = run_adapter_script(f.os, s);
    EXPECT_EQ(r.out, "done");
    ASSERT_EQ(f.runner.calls.size(), 1u);
    EXPECT_EQ(f.runner.calls[0], (std::vector<std::string>{"/sys32/WindowsPowerShell/v1.0/powershell.exe", "-NoProfile",
                                                           "-NonInteractive", "-Command", text(s)}));
    // The user's module folder is not among those PowerShell may load from;
    // its temporary folder (where the snapshot goes) is the private one.
    const std::string own = *f.folders.private_state;
    EXPECT_EQ(f.runner.options[0].extra_env, (std::vector<std::pair<std::string, std::string>>{
                                                 {"PSModulePath", "/sys32/WindowsPowerShell/v1.0/Modules"},
                                                 {"TEMP", own},
                                                 {"TMP", own}}));
    // Long enough for the clean-up's own 10 s wait and a slow start, and bounded.
    EXPECT_GE(f.runner.options[0].timeout, std::chrono::seconds(30));
    EXPECT_LE(f.runner.options[0].timeout, std::chrono::seconds(120));
  }
  fakes::FakeOs unknown;
  unknown.folders.system = std::nullopt;
  os::RunResult r = run_adapter_script(unknown.os, AdapterScript::StaleCleanup);
  EXPECT_EQ(r.status, os::RunResult::Status::NotStarted);
  EXPECT_TRUE(unknown.runner.calls.empty()) << "never by name from PATH";
}

TEST(AdapterScripts, TextsSurviveCommandLineQuotingAndParse) {
  for (AdapterScript s : kAll) {
    std::string t = text(s);
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find('"'), std::string::npos) << "a double quote would change meaning through the command line";
    EXPECT_EQ(std::count(t.begin(), t.end(), '\'') % 2, 0) << "every single-quoted literal is closed";
    std::string code = code_only(t);
    std::string stack;
    for (char c : code) {
      if (c == '(' || c == '{' || c == '[') stack.push_back(c);
      if (c == ')' || c == '}' || c == ']') {
        ASSERT_FALSE(stack.empty()) << "unopened " << c;
        char open = stack.back();
        stack.pop_back();
        EXPECT_EQ(open, c == ')' ? '(' : c == '}' ? '{' : '[');
      }
    }
    EXPECT_TRUE(stack.empty()) << "unclosed brackets: " << stack;
    // Line breaks may be lost on the way; every line ends a statement or opens a block.
    std::regex line_end(R"([;{]\s*$)");
    size_t start = 0;
    while (start < t.size()) {
      size_t end = t.find('\n', start);
      std::string line = t.substr(start, end - start);
      if (!line.empty()) {
        EXPECT_TRUE(std::regex_search(line, line_end)) << line;
      }
      start = end == std::string::npos ? t.size() : end + 1;
    }
  }
}

TEST(AdapterScripts, ErrorsAreSilencedOnEveryCmdlet) {
  std::regex cmdlet(R"(\b(Get|Remove|New)-(NetAdapter|NetIPAddress|NetRoute|PnpDevice|Process|Item|ChildItem)\b[^|;]*)");
  for (AdapterScript s : kAll) {
    std::string t = text(s);
    EXPECT_EQ(t.rfind("$ErrorActionPreference = 'SilentlyContinue';", 0), 0u);
    for (std::sregex_iterator it(t.begin(), t.end(), cmdlet), end; it != end; ++it)
      EXPECT_NE(it->str().find("-ErrorAction SilentlyContinue"), std::string::npos) << it->str();
    // Every adapter lookup includes hidden adapters.
    std::regex lookup(R"(Get-NetAdapter[^|;]*)");
    for (std::sregex_iterator it(t.begin(), t.end(), lookup), end; it != end; ++it)
      EXPECT_NE(it->str().find("-IncludeHidden"), std::string::npos) << it->str();
  }
}

TEST(AdapterScripts, TheCleanUpRemovesInOrderThenWaitsAndNamesTheSurvivors) {
  std::string t = text(AdapterScript::StaleCleanup);
  std::vector<std::string> steps = {"$ours = '",
                                    "OutputEncoding",
                                    "$limit = 10;",
                                    "$_.Name -cmatch $ours",
                                    "Remove-NetIPAddress",
                                    "Remove-NetRoute",
                                    "pnputil.exe /remove-device $a.PnPDeviceID",
                                    "AddSeconds($limit)",
                                    "Start-Sleep -Milliseconds 400",
                                    "$still -ccontains",
                                    "'NetAdapter not removed: '",
                                    "'NetAdapter removed: '",
                                    "' (status:'",
                                    "-join ', '",
                                    "'TUN adapter still present after 10s: '",
                                    "exit 1;",
                                    "exit 0;"};
  size_t at = 0;
  for (auto& step : steps) {
    size_t found = t.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " missing or out of order";
    at = found;
  }
  EXPECT_NE(t.find("[Console]::Error.WriteLine('TUN adapter still present"), std::string::npos) << "on standard error";

  std::string removal = text(AdapterScript::RemoveOnDisconnect);
  at = 0;
  for (std::string step : {"OutputEncoding", "$limit = 2;", "pnputil.exe /remove-device $a.PnPDeviceID",
                           "AddSeconds($limit)", "'TUN adapter not removed: '", "'Removed TUN adapter: '"}) {
    size_t found = removal.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " missing or out of order";
    at = found;
  }
  EXPECT_EQ(removal.find("exit"), std::string::npos);
}

// Windows' NetAdapter module has no Remove-NetAdapter (its reference lists
// Disable-, Enable-, Get-, Rename-, Restart- and Set-NetAdapter): the
// adapters go with their Plug and Play devices. And a Wintun device's name is
// its tunnel type and "Tunnel" ("sing-tun Tunnel"), never the adapter's, so no
// device is picked by its own name: each is the one its adapter names.
TEST(AdapterScripts, AdaptersGoThroughTheirOwnDeviceAndNoCmdletWindowsLacks) {
  for (AdapterScript s : {AdapterScript::StaleCleanup, AdapterScript::RemoveOnDisconnect}) {
    std::string t = text(s);
    SCOPED_TRACE(t);
    EXPECT_EQ(t.find("Remove-NetAdapter"), std::string::npos);
    EXPECT_EQ(t.find("Get-PnpDevice"), std::string::npos);
    EXPECT_EQ(t.find("FriendlyName"), std::string::npos);
    EXPECT_NE(t.find("if ($a.PnPDeviceID) { $said = ((& pnputil.exe /remove-device $a.PnPDeviceID 2>&1"),
              std::string::npos);
  }
}

TEST(AdapterScripts, TheDiagnosticSnapshotCollectsInOrder) {
  std::string diag = text(AdapterScript::DiagnosticSnapshot);
  size_t d = 0;
  for (std::string section : {"'=== TUN DIAGNOSTIC '", "'--- ALL Network Adapters ---'", "'--- PnP Devices (Net class) ---'",
                              "'--- Running processes (sing-box / xray / nimbolane) ---'", "'sing.box|xray|nimbolane'",
                              "'--- netsh interface show interface ---'", "2>&1", "'--- WireGuard registry devices ---'",
                              "'(key not found)'", "UTF8Encoding]::new($false)", "'Diagnostic saved: '"}) {
    size_t found = diag.find(section, d);
    ASSERT_NE(found, std::string::npos) << section << " missing or out of order";
    d = found;
  }
  EXPECT_NE(diag.find("'yyyyMMdd_HHmmss'"), std::string::npos);
  EXPECT_NE(diag.find("'tun-diag-'"), std::string::npos);
}

// Other VPN programs' adapters and devices live beside ours; the removals
// take only the names the front end gives (its "tun" and four characters).
TEST(AdapterScripts, TheRemovalsTakeOnlyOurTunnelNames) {
  for (AdapterScript s : {AdapterScript::StaleCleanup, AdapterScript::RemoveOnDisconnect}) {
    std::string t = text(s);
    SCOPED_TRACE(t);
    EXPECT_NE(t.find("\n$ours = '" + std::string(kOwnTunnelNamePattern) + "';\n"), std::string::npos);
    for (const char* wide : {"-like", "WireGuard", "Wintun", "-match"})
      EXPECT_EQ(t.find(wide), std::string::npos) << wide;
    // Every adapter or device lookup is filtered by our names.
    std::regex lookup(R"((Get-NetAdapter|Get-PnpDevice)[^;]*)");
    for (std::sregex_iterator it(t.begin(), t.end(), lookup), end; it != end; ++it)
      EXPECT_NE(it->str().find("-cmatch $ours"), std::string::npos) << it->str();
  }

  // .NET and ECMAScript read this pattern alike.
  std::regex ours{std::string(kOwnTunnelNamePattern)};
  for (const char* name : {"tunab12", "tun0000", "tunzzzz"}) EXPECT_TRUE(std::regex_search(name, ours)) << name;
  for (const char* name : {"tun", "tun0", "tunab1", "tunab123", "Tunab12", "TUNAB12", "tun-ab1", "tunnel", "wg-office",
                           "Local Area Connection* 9", "xtunab12", "tunab12 2", "tunAB12"})
    EXPECT_FALSE(std::regex_search(name, ours)) << name;
}

}  // namespace
}  // namespace nimbolane::connection
