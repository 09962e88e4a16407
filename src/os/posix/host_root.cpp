#include "os/posix/host_root.hpp"

#include <cstdlib>
#include <filesystem>

namespace nimbolane::os::posix {

std::string host_root() {
  std::string root;
  if (const char* v = std::getenv("NIMBOLANE_HOST_ROOT"); v && *v) {
    root = v;
  } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    root = std::string(xdg) + "/nimbolane-host";
  } else {
    const char* home = std::getenv("HOME");
    root = std::string(home && *home ? home : "/root") + "/.local/share/nimbolane-host";
  }
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  return root;
}

}  // namespace nimbolane::os::posix
