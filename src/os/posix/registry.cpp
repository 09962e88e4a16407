/*
 * Answers registry and proxy queries from files kept under the host root. Opening a key only
 * checks the path; the key object then passes each value operation on to the emulated registry.
 * Proxy options are split by connection name: an empty name means the LAN, whose values go through
 * such a key except for the auto-detect flag, while named connections live wholly in the JSON
 * document. Reads of that document tolerate missing or mistyped members and fall back to defaults,
 * and writes go through its update callback.
 */
#include "os/posix/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/lan_proxy_values.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/host_document.hpp"
#include "os/posix/host_root.hpp"

namespace nimbolane::os::posix {
namespace {

namespace reg = emulated_registry;

// Holds no open handle, just the root, the path and the access it was opened with, so each call
// looks the value up afresh. Access is exclusive: a key opened for Write refuses queries, and one
// opened for Read refuses changes.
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

using Json = nlohmann::json;

const HostDocument& wininet_document() {
  static const HostDocument doc(kWininetDocument);
  return doc;
}

// A document that cannot be read becomes kErrorBadDb, but one whose top level is not an object
// counts as empty, so callers may use contains() without checking the type.
Fallible<Json> read_wininet() {
  auto doc = wininet_document().read();
  if (!doc) return reg::os_error(kErrorBadDb);
  if (!doc->is_object()) return Json::object();
  return std::move(*doc);
}

// Each member is checked by itself, so one of the wrong type keeps its default and does not spoil
// the rest. A negative or fractional "flags" is not an unsigned number and is ignored.
ConnectionProxy proxy_of(const Json& entry) {
  ConnectionProxy p;
  if (!entry.is_object()) return p;
  if (entry.contains("flags") && entry["flags"].is_number_unsigned()) p.flags = entry["flags"].get<std::uint32_t>();
  auto text = [&entry](const char* key) {
    return entry.contains(key) && entry[key].is_string() ? entry[key].get<std::string>() : std::string();
  };
  p.server = text("server");
  p.bypass = text("bypass");
  p.autoconfig_url = text("autoconfig_url");
  return p;
}

}  // namespace

Fallible<std::vector<std::string>> PosixRegistry::ras_entries() {
  auto doc = read_wininet();
  if (!doc) return doc.failure();
  std::vector<std::string> names;
  if (doc->contains("ras_entries") && (*doc)["ras_entries"].is_array())
    for (const Json& n : (*doc)["ras_entries"])
      if (n.is_string()) names.push_back(n.get<std::string>());
  return names;
}

Fallible<ConnectionProxy> PosixRegistry::query_connection_proxy(const std::string& connection) {
  auto doc = read_wininet();
  if (!doc) return doc.failure();
  if (connection.empty()) {
    auto key = open_key(RegRoot::CurrentUser, kLanProxyKey, RegAccess::Read);
    if (!key) return key.failure();
    // The registry values cannot tell whether detection is on, so the flag is taken from the
    // document and handed in; anything but a JSON true counts as off.
    bool detect = doc->contains("lan_auto_detect") && (*doc)["lan_auto_detect"].is_boolean() &&
                  (*doc)["lan_auto_detect"].get<bool>();
    return read_lan_proxy_values(**key, detect);
  }
  if (doc->contains("connections") && (*doc)["connections"].is_object() &&
      (*doc)["connections"].contains(connection))
    return proxy_of((*doc)["connections"][connection]);
  return ConnectionProxy{};
}

Fallible<void> PosixRegistry::set_connection_proxy(const std::string& connection, const ConnectionProxy& options) {
  if (connection.empty()) {
    auto key = open_key(RegRoot::CurrentUser, kLanProxyKey, RegAccess::Write);
    if (!key) return key.failure();
    // The registry values go first; if they fail, the document is left untouched.
    if (auto written = write_lan_proxy_values(**key, options); !written) return written;
  }
  auto updated = wininet_document().update([&](Json& doc) {
    if (!doc.is_object()) doc = Json::object();
    // For the LAN only the auto-detect bit is stored here, the remaining options having gone to
    // the registry above.
    if (connection.empty()) {
      doc["lan_auto_detect"] = (options.flags & kProxyTypeAutoDetect) != 0;
    } else {
      if (!doc.contains("connections") || !doc["connections"].is_object()) doc["connections"] = Json::object();
      // Replaces the connection's whole entry, so nothing from earlier options survives.
      doc["connections"][connection] = Json{{"flags", options.flags},
                                            {"server", options.server},
                                            {"bypass", options.bypass},
                                            {"autoconfig_url", options.autoconfig_url}};
    }
    return true;
  });
  if (!updated) return reg::os_error(kErrorBadDb);
  return {};
}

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
  // A short write counts as failure too.
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

}  // namespace nimbolane::os::posix
