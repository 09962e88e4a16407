// A child's arguments survive the trip through one Windows command line.
#include "support.hpp"

#include <shellapi.h>

#include <vector>

namespace nimbolane::os::win32 {
namespace {

using testing::fixture_text;

// Each case is one argument that a naive quoting gets wrong.
const std::vector<std::string> kHostile = {
    "plain",
    "",
    " ",
    "two words",
    "tab\there",
    "new\nline",
    "\"",
    "\"quoted\"",
    "a\"b",
    "\\",
    "\\\\",
    "trailing\\",
    "C:\\Program Files\\Nimbolane\\",
    "a\\\\\"b",
    "a\\\"b",
    "\\\"",
    "\\\\server\\share",
    "name=with spaces",
    "%PATH%",
    "^&|<>()",
    "\xc3\xbc" "n\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac",
    "\xf0\x9f\x98\x80 emoji",
    "--flag=\"x y\"\\",
};

std::vector<std::string> parse_with_shell(const std::wstring& line) {
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  std::vector<std::string> out;
  for (int i = 1; argv != nullptr && i < n; ++i) out.push_back(narrow(argv[i]));
  ::LocalFree(argv);
  return out;
}

TEST(CommandLine, EveryHostileArgumentRoundTripsThroughCommandLineToArgvW) {
  for (const auto& arg : kHostile) {
    auto line = build_command_line(L"C:\\tools\\x.exe", {widen(arg)});
    ASSERT_TRUE(line);
    EXPECT_EQ(parse_with_shell(*line), std::vector<std::string>{arg}) << "argument [" << arg << "]";
  }
  // All at once: no argument leaks into its neighbour.
  std::vector<std::wstring> wide;
  for (const auto& a : kHostile) wide.push_back(widen(a));
  auto line = build_command_line(L"x", wide);
  ASSERT_TRUE(line);
  EXPECT_EQ(parse_with_shell(*line), kHostile);
}

TEST(CommandLine, SimpleArgumentsAreLeftAsTheyAre) {
  auto line = build_command_line(L"netsh", {L"advfirewall", L"set", L"name=Nimbolane_KillSwitch_App"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"netsh advfirewall set name=Nimbolane_KillSwitch_App");
  EXPECT_EQ(quote_argument(L"C:\\dir with space\\"), L"\"C:\\dir with space\\\\\"");
}

TEST(CommandLine, ProgramIsQuotedWithoutEscapesAndAQuoteInItIsRefused) {
  // The first word is read without backslash escapes, so a folder path ending
  // in a backslash must not be doubled.
  auto line = build_command_line(L"C:\\Program Files\\x\\tool.exe", {L"a"});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, L"\"C:\\Program Files\\x\\tool.exe\" a");
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line->c_str(), &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\x\\tool.exe");
  ::LocalFree(argv);
  EXPECT_FALSE(build_command_line(L"bad\"name.exe", {}));
}

// The same arguments handed to a real child: both the C runtime's split (what
// a child's main sees) and CommandLineToArgvW's must give them back.
TEST(CommandLine, AChildReadsBackEveryArgumentByBothParsers) {
  Win32Runner runner;
  std::vector<std::string> argv{fixture_text("argv_dump")};
  argv.insert(argv.end(), kHostile.begin(), kHostile.end());
  RunResult r = runner.run(argv);
  ASSERT_TRUE(r.succeeded()) << r.error << r.err;
  std::vector<std::string> crt, shell;
  size_t pos = 0;
  while (pos < r.out.size()) {
    size_t end = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end == std::string::npos ? r.out.size() : end + 1;
    size_t colon = line.find(':');
    std::string bytes;
    for (size_t i = colon + 1; i + 1 < line.size() + 1 && i + 2 <= line.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
    (line.rfind("crt:", 0) == 0 ? crt : shell).push_back(bytes);
  }
  EXPECT_EQ(crt, kHostile);
  EXPECT_EQ(shell, kHostile);
}

}  // namespace
}  // namespace nimbolane::os::win32
