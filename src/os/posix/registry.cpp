#include "os/posix/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/posix/emulated_registry.hpp"
#include "os/posix/host_root.hpp"

namespace nimbolane::os::posix {
namespace {

namespace reg = emulated_registry;

class PosixRegKey final : public RegKey {
 public:
  PosixRegKey(RegRoot root, std::string path, RegAccess access)
      : root_(root), path_(std::move(path)), access_(access) {}

  Fallible<void> set_value(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) override {
    if (access_ != RegAccess::Write) return reg::os_error(kErrorAccessDenied);
    return reg::set_value(root_, path_, name, RegValue{type, data});
  }

  Fallible<RegValue> query_value(const std::string& name) override {
    if (access_ != RegAccess::Read) return reg::os_error(kErrorAccessDenied);
    return reg::query_value(root_, path_, name);
  }

  Fallible<void> delete_value(const std::string& name) override {
    if (access_ != RegAccess::Write) return reg::os_error(kErrorAccessDenied);
    return reg::delete_value(root_, path_, name);
  }

 private:
  RegRoot root_;
  std::string path_;
  RegAccess access_;
};

}  // namespace

Fallible<std::unique_ptr<RegKey>> PosixRegistry::open_key(RegRoot root, const std::string& subkey, RegAccess access) {
  if (auto key = reg::check_key(root, subkey); !key) return key.failure();
  return std::unique_ptr<RegKey>(std::make_unique<PosixRegKey>(root, subkey, access));
}

std::string wininet_log_path() { return host_root() + "/wininet.log"; }

bool PosixRegistry::internet_set_option(std::uint32_t option) {
  int fd = ::open(wininet_log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write per line: appends from concurrent refresh threads never interleave.
  std::string line = fmt::format("InternetSetOptionW {}\n", option);
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace nimbolane::os::posix
