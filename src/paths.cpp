#include "paths.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "text/paths.hpp"
#include "host/config.hpp"
#include "os/private_files.hpp"

namespace nimbolane::paths {
namespace {

namespace fs = std::filesystem;
using text::path_text;
using text::to_path;

}  // namespace

namespace {

// What an earlier version left beside the user's roaming data, brought into
// the private folder once. The state the program relies on (cores it started,
// a firewall block it engaged) is honoured; the configurations are only
// removed, since a core must never run a file the user could have changed.
void take_over_legacy_files(os::Os& os, const std::string& dir) {
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard lk(mu);
    if (!done.insert(dir).second) return;
  }
  auto old = legacy_app_data_dir(os);
  if (!old || *old == dir) return;
  for (std::string_view name : {kSessionFile, kKillSwitchStateFile, kXrayConfigFile, kSingboxConfigFile}) {
    auto taken = os::take_legacy_file(*old, std::string(name), kMaxStateFile);
    if (!taken || !*taken) continue;
    if (name == kXrayConfigFile || name == kSingboxConfigFile) continue;
    std::string file = in_app_data(dir, name);
    auto current = os::read_private_file(file, kMaxStateFile);
    if (!current) continue;
    std::string text = **taken;
    if (*current) {
      // A block engaged by this version is the one in force; cores recorded
      // by both versions are all ours to sweep.
      if (name == kKillSwitchStateFile) continue;
      const std::string& now = **current;
      text = now + (now.empty() || now.back() == '\n' ? "" : "\n") + text;
    }
    (void)os::replace_private_file(file, text);
  }
}

}  // namespace

std::variant<std::string, commands::CommandError> app_data_dir(os::Os& os) {
  auto dir = os.folders->private_state_dir();
  if (!dir) return commands::CommandError{"The program's private folder cannot be used: " + dir.error()};
  take_over_legacy_files(os, *dir);
  return *dir;
}

std::optional<std::string> app_data_dir_from_environment(os::Os& os) {
  auto dir = app_data_dir(os);
  if (auto* path = std::get_if<std::string>(&dir)) return *path;
  return std::nullopt;
}

std::optional<std::string> legacy_app_data_dir(os::Os& os) {
  auto roaming = os.folders->roaming_app_data();
  if (!roaming) return std::nullopt;
  return path_text(to_path(*roaming) / to_path(host::app_config().identifier));
}

std::variant<std::string, commands::CommandError> private_subfolder(os::Os& os, std::string_view name) {
  auto dir = app_data_dir(os);
  if (auto* e = std::get_if<commands::CommandError>(&dir)) return *e;
  std::string sub = in_app_data(std::get<std::string>(dir), name);
  if (auto made = os::ensure_private_subfolder(sub); !made) return commands::CommandError{sub + ": " + made.error()};
  return sub;
}

std::string in_app_data(const std::string& dir, std::string_view name) { return path_text(to_path(dir) / to_path(name)); }

std::optional<std::string> session_file(os::Os& os) {
  auto dir = app_data_dir_from_environment(os);
  if (!dir) return std::nullopt;
  return in_app_data(*dir, kSessionFile);
}

std::string temp_base(os::Os& os) {
  fs::path temp;
  if (auto t = os.folders->temp_dir()) {
    temp = to_path(*t);
  } else {
    std::error_code ec;
    temp = fs::temp_directory_path(ec);
  }
  return path_text(temp);
}

std::vector<std::string> core_log_folders() { return {std::string(kTempFolder), std::string(kCoreLogFolder)}; }

std::string core_log_dir(os::Os& os) {
  return path_text(to_path(temp_base(os)) / to_path(kTempFolder) / to_path(kCoreLogFolder));
}

Fallible<void> replace_file(const std::string& path, std::string_view bytes) {
  return os::replace_private_file(path, bytes);
}

Fallible<std::optional<std::string>> read_state_file(const std::string& path) {
  return os::read_private_file(path, kMaxStateFile);
}

}  // namespace nimbolane::paths
