#include "paths.hpp"

#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "text/paths.hpp"
#include "host/config.hpp"
#include "log.hpp"
#include "os/private_files.hpp"

namespace nimbolane::paths {
namespace {

namespace fs = std::filesystem;
using text::path_text;
using text::to_path;

}  // namespace

namespace {

// An earlier version's session file lives in a folder the user's unelevated
// side owns: whoever wrote "xray:<pid>" there would have us end that process
// (and its tree) as administrator. Its records are dropped unread.
constexpr std::string_view kLegacySessionDropped =
    "[Nimbolane] session: removed an earlier version's session file without acting on its records";

}  // namespace

std::variant<std::string, commands::CommandError> app_data_dir(os::Os& os) {
  auto dir = os.folders->private_state_dir();
  if (!dir) return commands::CommandError{"The program's private folder cannot be used: " + dir.error()};
  return *dir;
}

std::optional<std::string> app_data_dir_from_environment(os::Os& os) {
  auto dir = app_data_dir(os);
  if (auto* path = std::get_if<std::string>(&dir)) return *path;
  return std::nullopt;
}

void take_over_legacy_files(os::Os& os) {
  auto dir = os.folders->private_state_dir();
  if (!dir) return;
  // Once per private folder in the process (there is one in the program;
  // tests give each of theirs its own).
  static std::mutex mu;
  static std::set<std::string> done;
  {
    std::lock_guard lk(mu);
    if (!done.insert(*dir).second) return;
  }
  auto old = legacy_app_data_dir(os);
  if (!old || *old == *dir) return;
  for (std::string_view name : {kSessionFile, kKillSwitchStateFile, kXrayConfigFile, kSingboxConfigFile}) {
    auto taken = os::take_legacy_file(*old, std::string(name), kMaxStateFile);
    if (!taken || !*taken) continue;
    if (name == kSessionFile) {
      log::out(kLegacySessionDropped);
      continue;
    }
    // A core must never run a file the user could have changed.
    if (name == kXrayConfigFile || name == kSingboxConfigFile) continue;
    // The block an earlier version engaged is honoured, unless this version
    // has engaged one of its own, which is the one in force.
    std::string file = in_app_data(*dir, name);
    auto current = os::read_private_file(file, kMaxStateFile);
    if (!current || *current) continue;
    (void)os::replace_private_file(file, **taken);
  }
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
