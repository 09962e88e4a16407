// The executable's manifest, read back from a program built with the
// executable's resources the way the loader finds it (resource 1, RT_MANIFEST).
#include <chrono>
#include <regex>
#include <string>

#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

using testing::fixture;

std::string manifest_of(const std::filesystem::path& exe) {
  HMODULE m = ::LoadLibraryExW(exe.wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (m == nullptr) return {};
  std::string text;
  if (HRSRC res = ::FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL data = ::LoadResource(m, res);
    DWORD size = ::SizeofResource(m, res);
    if (data != nullptr) text.assign(static_cast<const char*>(::LockResource(data)), size);
  }
  ::FreeLibrary(m);
  return text;
}

// The element of the given name, as one text from "<name" to its end.
std::string element(const std::string& xml, const std::string& name) {
  size_t start = xml.find("<" + name + " ");
  if (start == std::string::npos) return {};
  return xml.substr(start, xml.find('>', start) - start);
}

bool has_attribute(const std::string& el, const std::string& attr, const std::string& value) {
  return std::regex_search(el, std::regex("\\s" + attr + "=\"" + std::regex_replace(value, std::regex("[.*{}]"), "\\$&") + "\""));
}

TEST(Manifest, AsksForAdministratorCommonControlsAndNamesTheSupportedSystem) {
  std::string xml = manifest_of(fixture("manifested"));
  ASSERT_FALSE(xml.empty()) << "no RT_MANIFEST resource 1";

  std::string level = element(xml, "requestedExecutionLevel");
  EXPECT_TRUE(has_attribute(level, "level", "requireAdministrator")) << level;
  EXPECT_TRUE(has_attribute(level, "uiAccess", "false")) << level;

  std::string identity = element(xml, "assemblyIdentity");
  EXPECT_TRUE(has_attribute(identity, "name", "Microsoft.Windows.Common-Controls")) << identity;
  EXPECT_TRUE(has_attribute(identity, "version", "6.0.0.0")) << identity;
  EXPECT_TRUE(has_attribute(identity, "processorArchitecture", "*")) << identity;
  EXPECT_TRUE(has_attribute(identity, "publicKeyToken", "6595b64144ccf1df")) << identity;

  std::string os = element(xml, "supportedOS");
  EXPECT_TRUE(has_attribute(os, "Id", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")) << os;
}

// Without DPI awareness the system stretches the window's bitmap above 100 %:
// the started program must say it draws for each monitor itself.
TEST(Manifest, MakesTheProcessPerMonitorDpiAware) {
  std::string xml = manifest_of(fixture("manifested"));
  EXPECT_NE(xml.find(">true/pm</dpiAware>"), std::string::npos) << xml;
  EXPECT_NE(xml.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos) << xml;

  Win32Runner runner;
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  auto result = runner.run({testing::fixture_text("manifested")}, options);
  ASSERT_TRUE(result.exited()) << result.error;
  EXPECT_EQ(result.exit_code, 2) << "DPI_AWARENESS of the started process (2: per monitor)";
}

}  // namespace
}  // namespace nimbolane::os::win32
