// The installed program's folder, as the installer leaves it, against the
// lookups that find the cores: scripts/test-windows installs silently into a
// fresh prefix and runs these with NIMBOLANE_INSTALLED_DIR naming the folder.
#include <cstdlib>
#include <filesystem>

#include "commands/connection/core_paths.hpp"
#include "commands/connection/stats.hpp"
#include "os/os.hpp"
#include "support.hpp"

namespace nimbolane::os::win32 {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> installed_dir() {
  auto dir = system().env->get("NIMBOLANE_INSTALLED_DIR");
  if (!dir || dir->empty()) return std::nullopt;
  return fs::path(widen(*dir));
}

// The program's own facts, but running from the installed folder.
class InstalledSelf final : public Self {
 public:
  explicit InstalledSelf(std::string exe) : exe_(std::move(exe)) {}
  std::optional<std::string> executable_path() override { return exe_; }
  [[noreturn]] void exit_process(int code) override {
    system().self->exit_process(code);
    std::abort();
  }
  void sleep_ms(unsigned ms) override { system().self->sleep_ms(ms); }

 private:
  std::string exe_;
};

TEST(InstalledTree, TheCoresAreWhereTheProgramLooksForThem) {
  auto dir = installed_dir();
  if (!dir) GTEST_SKIP() << "run by scripts/test-windows after the installer's silent run";
  fs::path exe = *dir / "nimbolane.exe";
  ASSERT_TRUE(fs::exists(exe));
  EXPECT_EQ(connection::folder_of(narrow(exe.wstring())), *dir);
  for (const char* core : {"xray.exe", "sing-box.exe"}) {
    SCOPED_TRACE(core);
    auto found = connection::find_core_file(*dir, core);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, *dir / core);
  }

  // The statistics query of the installed program reaches the installed core.
  InstalledSelf self(narrow(exe.wstring()));
  Os os = system();
  os.self = &self;
  auto result = connection::get_xray_stats(os, 1);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), commands::Json::parse("[7,0]"));
}

}  // namespace
}  // namespace nimbolane::os::win32
