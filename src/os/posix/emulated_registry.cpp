#include "os/posix/emulated_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "os/posix/host_document.hpp"
#include "text/ascii.hpp"

namespace nimbolane::os::posix::emulated_registry {
namespace {

using Json = nlohmann::json;

const HostDocument& store() {
  static const HostDocument doc("registry.json");
  return doc;
}

const char* const kSeedKeys[] = {
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run",
    "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography",
};
// "ROOT\sub\key" without surrounding separators; the root alone for an empty path.
std::string full_path(RegRoot root, std::string_view path) {
  while (!path.empty() && path.front() == '\\') path.remove_prefix(1);
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  std::string full = root_name(root);
  if (!path.empty()) full += "\\" + std::string(path);
  return full;
}

bool is_root(std::string_view full) { return full.find('\\') == std::string_view::npos; }

Json& keys_of(Json& doc) {
  if (!doc.is_object()) doc = Json::object();
  if (!doc.contains("keys") || !doc["keys"].is_array()) doc["keys"] = Json::array();
  return doc["keys"];
}

// Adds `full` and every missing parent below the root; true when anything was added.
bool add_key(Json& keys, const std::string& full) {
  bool added = false;
  for (size_t pos = full.find('\\'); pos != std::string::npos;) {
    size_t next = full.find('\\', pos + 1);
    std::string prefix = full.substr(0, next);
    bool found = std::any_of(keys.begin(), keys.end(),
                             [&](const Json& k) { return text::ascii_iequal(k.value("path", ""), prefix); });
    if (!found) {
      keys.push_back(Json{{"path", prefix}, {"values", Json::array()}});
      added = true;
    }
    pos = next;
  }
  return added;
}

std::string to_hex(const std::vector<std::uint8_t>& data);

// The document as it is, or the seed of a fresh account when there is none yet.
void seed(Json& doc) {
  if (!doc.is_null()) return;
  Json& keys = keys_of(doc);
  for (const char* k : kSeedKeys) add_key(keys, k);
  // Every Windows installation has its machine GUID from the start; the
  // emulated one is drawn once, with the machine's own state.
  std::random_device rd;
  std::uniform_int_distribution<unsigned> byte(0, 255);
  std::uint8_t g[16];
  for (auto& b : g) b = static_cast<std::uint8_t>(byte(rd));
  g[6] = static_cast<std::uint8_t>((g[6] & 0x0F) | 0x40);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
  std::string guid = fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                                 g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12],
                                 g[13], g[14], g[15]);
  for (auto& k : keys)
    if (text::ascii_iequal(k.value("path", ""), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography"))
      k["values"].push_back(Json{{"name", "MachineGuid"}, {"type", "REG_SZ"}, {"data", to_hex(reg_sz_bytes(guid))}});
}

Json* find_key(Json& doc, const std::string& full) {
  for (auto& k : keys_of(doc))
    if (text::ascii_iequal(k.value("path", ""), full)) return &k;
  return nullptr;
}

std::string to_hex(const std::vector<std::uint8_t>& data) {
  std::string out;
  for (auto b : data) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::uint8_t> from_hex(const std::string& hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

RegValue value_of(const Json& v) {
  RegValue r;
  r.type = parse_type(v.value("type", "")).value_or(kRegBinary);
  r.data = from_hex(v.value("data", ""));
  return r;
}

Fallible<Json> load() {
  auto doc = store().read();
  if (!doc) return os_error(kErrorBadDb);
  Json json = std::move(*doc);
  if (json.is_null()) {
    // A fresh host root: write the seed once, so that the machine GUID drawn
    // in it stays the same for every later reader.
    auto seeded = store().update([&](Json& d) {
      if (!d.is_null()) return false;
      seed(d);
      return true;
    });
    if (seeded) {
      auto again = store().read();
      if (again) json = std::move(*again);
    }
  }
  seed(json);
  return json;
}

// Runs `change` on the seeded document under the store's lock; it answers the
// operation's error, and the document is written back only when there is none.
Fallible<void> modify(const std::function<Fallible<void>(Json&)>& change) {
  Fallible<void> result;
  auto stored = store().update([&](Json& doc) {
    seed(doc);
    result = change(doc);
    return result.ok();
  });
  if (!stored) return os_error(kErrorBadDb);
  return result;
}

}  // namespace

std::optional<RegRoot> parse_root(std::string_view name) {
  if (text::ascii_iequal(name, "HKCU") || text::ascii_iequal(name, "HKEY_CURRENT_USER"))
    return RegRoot::CurrentUser;
  if (text::ascii_iequal(name, "HKLM") || text::ascii_iequal(name, "HKEY_LOCAL_MACHINE"))
    return RegRoot::LocalMachine;
  return std::nullopt;
}

std::string root_name(RegRoot root) {
  return root == RegRoot::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

namespace {
const std::pair<std::uint32_t, const char*> kTypes[] = {
    {kRegSz, "REG_SZ"},         {kRegExpandSz, "REG_EXPAND_SZ"}, {kRegBinary, "REG_BINARY"},
    {kRegDword, "REG_DWORD"},   {kRegMultiSz, "REG_MULTI_SZ"},   {kRegQword, "REG_QWORD"},
    {0, "REG_NONE"},
};
}  // namespace

std::optional<std::uint32_t> parse_type(std::string_view name) {
  for (auto& [code, text] : kTypes)
    if (text::ascii_iequal(name, text)) return code;
  return std::nullopt;
}

std::string type_name(std::uint32_t type) {
  for (auto& [code, text] : kTypes)
    if (code == type) return text;
  return fmt::format("0x{:x}", type);
}

Failure os_error(std::uint32_t code) {
  std::string text;
  switch (code) {
    case kErrorFileNotFound:
      text = "The system cannot find the file specified.";
      break;
    case kErrorAccessDenied:
      text = "Access is denied.";
      break;
    case kErrorBadDb:
      text = "The configuration registry database is corrupt.";
      break;
    case kErrorKeyDeleted:
      text = "Illegal operation attempted on a registry key that has been marked for deletion.";
      break;
    default:
      text = "Unknown error.";
  }
  return failure(code, fmt::format("{} (os error {})", text, code));
}

Fallible<void> check_key(RegRoot root, std::string_view path) {
  std::string full = full_path(root, path);
  if (is_root(full)) return {};
  auto doc = load();
  if (!doc) return doc.failure();
  if (!find_key(*doc, full)) return os_error(kErrorFileNotFound);
  return {};
}

Fallible<void> create_key(RegRoot root, std::string_view path) {
  std::string full = full_path(root, path);
  if (is_root(full)) return {};
  return modify([&](Json& doc) -> Fallible<void> {
    add_key(keys_of(doc), full);
    return {};
  });
}

Fallible<void> delete_key(RegRoot root, std::string_view path) {
  std::string full = full_path(root, path);
  if (is_root(full)) return os_error(kErrorAccessDenied);
  return modify([&](Json& doc) -> Fallible<void> {
    Json& keys = keys_of(doc);
    Json kept = Json::array();
    bool found = false;
    for (auto& k : keys) {
      std::string p = k.value("path", "");
      bool below =
          p.size() > full.size() && p[full.size()] == '\\' && text::ascii_iequal(p.substr(0, full.size()), full);
      if (text::ascii_iequal(p, full) || below) {
        found = true;
      } else {
        kept.push_back(k);
      }
    }
    if (!found) return os_error(kErrorFileNotFound);
    keys = std::move(kept);
    return {};
  });
}

Fallible<void> set_value(RegRoot root, std::string_view path, std::string_view name, const RegValue& value) {
  std::string full = full_path(root, path);
  return modify([&](Json& doc) -> Fallible<void> {
    Json* key = find_key(doc, full);
    if (!key) return os_error(kErrorKeyDeleted);
    Json entry{{"name", std::string(name)}, {"type", type_name(value.type)}, {"data", to_hex(value.data)}};
    for (auto& v : (*key)["values"]) {
      if (text::ascii_iequal(v.value("name", ""), name)) {
        // Windows keeps the spelling the value was created with.
        entry["name"] = v["name"];
        v = std::move(entry);
        return {};
      }
    }
    (*key)["values"].push_back(std::move(entry));
    return {};
  });
}

Fallible<RegValue> query_value(RegRoot root, std::string_view path, std::string_view name) {
  auto doc = load();
  if (!doc) return doc.failure();
  Json* key = find_key(*doc, full_path(root, path));
  if (!key) return os_error(kErrorFileNotFound);
  for (auto& v : (*key)["values"])
    if (text::ascii_iequal(v.value("name", ""), name)) return value_of(v);
  return os_error(kErrorFileNotFound);
}

Fallible<void> delete_value(RegRoot root, std::string_view path, std::string_view name) {
  std::string full = full_path(root, path);
  return modify([&](Json& doc) -> Fallible<void> {
    Json* key = find_key(doc, full);
    if (!key) return os_error(kErrorKeyDeleted);
    Json& values = (*key)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (text::ascii_iequal(it->value("name", ""), name)) {
        values.erase(it);
        return {};
      }
    }
    return os_error(kErrorFileNotFound);
  });
}

Fallible<std::vector<std::pair<std::string, RegValue>>> list_values(RegRoot root, std::string_view path) {
  auto doc = load();
  if (!doc) return doc.failure();
  Json* key = find_key(*doc, full_path(root, path));
  if (!key) return os_error(kErrorFileNotFound);
  std::vector<std::pair<std::string, RegValue>> out;
  for (auto& v : (*key)["values"]) out.emplace_back(v.value("name", ""), value_of(v));
  return out;
}

}  // namespace nimbolane::os::posix::emulated_registry
