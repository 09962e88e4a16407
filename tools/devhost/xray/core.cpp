/*
 * Finds Debian's v2ray programs and keeps a copy of the core under the name xray.exe. core_copy
 * looks the binary up through find_program, compares its size and modification time with the copy
 * in v2ray-core beside this program, and copies only when they differ. copy_file puts the source's
 * times on the copy, so that this comparison holds on the next run. The remaining functions
 * translate the asset variable and the version line and keep no state.
 */
#include "core.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace xray {
namespace {

namespace fs = std::filesystem;

// Tries the PATH folders in order and /usr/bin last, which also serves an unset PATH. With PATH
// "/a::/b" the pieces are "/a", "", "/b" and "/usr/bin"; the empty one is skipped, not taken as
// the current folder.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  dirs += ":/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Size and modification time stand in for a comparison of the bytes. The nanoseconds count too, so
// the stamp must be carried over in full.
bool same_file_content_stamp(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool copy_file(const std::string& from, const std::string& to, const struct stat& source, std::string& error) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    error = "cannot copy " + from + " to " + to + ": " + ec.message();
    return false;
  }
  ::chmod(to.c_str(), 0755);
  // The copy carries the source's time stamp, which is how a later run knows it is current.
  struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
    error = "cannot stamp " + to + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> find_v2ray() { return find_program("v2ray"); }
std::optional<std::string> find_v2ctl() { return find_program("v2ctl"); }

std::vector<std::pair<std::string, std::string>> core_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  if (const char* assets = std::getenv("XRAY_LOCATION_ASSET")) env.emplace_back("V2RAY_LOCATION_ASSET", assets);
  return env;
}

std::string core_copy(std::string& error) {
  auto v2ray = find_v2ray();
  if (!v2ray) {
    error = "v2ray is not installed (Debian package v2ray)";
    return {};
  }
  std::error_code ec;
  // The link names the running binary whatever the working folder or argv[0], so the copy lands
  // beside it.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = "cannot find this program's own path: " + ec.message();
    return {};
  }
  fs::path dir = self.parent_path() / "v2ray-core";
  fs::path target = dir / "xray.exe";

  struct stat source{}, current{};
  if (::stat(v2ray->c_str(), &source) != 0) {
    error = "cannot read " + *v2ray + ": " + std::strerror(errno);
    return {};
  }
  if (::stat(target.c_str(), &current) == 0 && same_file_content_stamp(source, current)) return target.string();

  fs::create_directories(dir, ec);
  // Written beside the target and renamed over it: a core that runs from the
  // old copy keeps running, and parallel runs never see half a file.
  fs::path temp = dir / ("xray.exe.tmp." + std::to_string(::getpid()));
  if (!copy_file(*v2ray, temp.string(), source, error)) {
    fs::remove(temp, ec);
    return {};
  }
  fs::rename(temp, target, ec);
  if (ec) {
    error = "cannot install " + target.string() + ": " + ec.message();
    fs::remove(temp, ec);
    return {};
  }
  return target.string();
}

std::string xray_version_line(const std::string& v2ray_line) {
  // "V2Ray <version> (<codename>) <build> (<go> <os/arch>)"
  std::string rest = v2ray_line;
  if (rest.rfind("V2Ray ", 0) == 0) rest = rest.substr(6);
  std::string version = rest.substr(0, rest.find(' '));
  std::string tail;
  // The first ") " closes the codename: "4.34.0 (user) 20230518 (go1.19.8 linux/amd64)" leaves
  // "20230518 (go1.19.8 linux/amd64)". Without one the tail stays empty.
  if (auto close = rest.find(") "); close != std::string::npos) tail = rest.substr(close + 2);
  return "Xray " + version + " (Xray, Penetrates Everything.) " + tail;
}


}  // namespace xray
