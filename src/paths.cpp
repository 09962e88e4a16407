#include "paths.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "text/paths.hpp"
#include "host/config.hpp"

namespace nimbolane::paths {
namespace {

namespace fs = std::filesystem;
using text::path_text;
using text::to_path;

std::string errno_text(int code) {
  if (code == 0) return "unknown error";
  return std::generic_category().message(code);
}

}  // namespace

std::variant<std::string, commands::CommandError> app_data_dir(os::Os& os) {
  auto roaming = os.folders->roaming_app_data();
  if (!roaming) return commands::CommandError{"The roaming application-data folder could not be determined"};
  return path_text(to_path(*roaming) / to_path(host::app_config().identifier));
}

std::optional<std::string> app_data_dir_from_environment(os::Os& os) {
  auto appdata = os.env->get("APPDATA");
  if (!appdata) return std::nullopt;
  return path_text(to_path(*appdata) / to_path(host::app_config().identifier));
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
  fs::path file = to_path(path);
  fs::path tmp = to_path(path + ".tmp");
  std::error_code ignored;
  {
    errno = 0;
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return failure(errno_text(errno));
    errno = 0;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    int code = errno;
    out.close();
    if (!out) {
      fs::remove(tmp, ignored);
      return failure(errno_text(code != 0 ? code : errno));
    }
  }
  std::error_code ec;
  fs::rename(tmp, file, ec);
  if (ec) {
    fs::remove(tmp, ignored);
    return failure(ec.message());
  }
  return {};
}

}  // namespace nimbolane::paths
