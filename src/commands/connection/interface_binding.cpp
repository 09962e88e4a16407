#include "commands/connection/interface_binding.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "commands/connection/presence.hpp"
#include "text/unicode_lower.hpp"
#include "text/ascii.hpp"
#include "text/lines.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::unicode_lower;
namespace {

// netsh answers in well under a second; a hung one must not hold the ping.
constexpr auto kNetshTimeout = std::chrono::seconds(15);

// The columns of one line, cut at runs of Unicode white space. `line` is valid UTF-8.
std::vector<std::string_view> columns(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < line.size()) {
    size_t len = 0;
    bool space = text::is_unicode_space(text::decode_at(line, i, len));
    if (space && in_word) {
      out.push_back(line.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(line.substr(start));
  return out;
}

// Idx 1 is the loopback pseudo-interface; the program's own tunnel has a
// name that begins with "tun".
bool physical(std::uint32_t index, const std::string& name) {
  if (index == 1) return false;
  std::string lower = unicode_lower(name);
  return lower.find("loopback") == std::string::npos && lower.rfind("tun", 0) != 0;
}

std::optional<std::uint32_t> qualifying_index(std::string_view line) {
  auto cols = columns(line);
  if (cols.size() < 5) return std::nullopt;
  auto index = text::parse_unsigned<std::uint32_t>(cols[0]);
  if (!index) return std::nullopt;
  // Only the English word counts: a localised table gives no interface at all.
  if (!text::ascii_iequal(cols[3], "connected")) return std::nullopt;
  if (*index == 1) return std::nullopt;
  std::string name(cols[4]);
  for (size_t k = 5; k < cols.size(); ++k) {
    name += ' ';
    name += cols[k];
  }
  if (!physical(*index, name)) return std::nullopt;
  return index;
}

}  // namespace

std::optional<std::uint32_t> parse_physical_interface_index(std::string_view output) {
  std::string text = text::lossy_utf8(output);
  for (std::string_view line : text::lines_of(text)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto index = qualifying_index(line)) return index;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> physical_interface_of(const std::vector<os::InterfaceRow>& rows) {
  for (const os::InterfaceRow& row : rows) {
    if (!row.connected) continue;
    // The names join their words with single spaces, as the tool's table does.
    std::string valid = text::lossy_utf8(row.name);
    std::string name;
    for (std::string_view word : columns(valid)) {
      if (!name.empty()) name += ' ';
      name += word;
    }
    if (physical(row.index, name)) return row.index;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> find_physical_interface_index(os::Os& os) {
  // Where the system's interface table can be read (Windows), its states are
  // values: netsh prints them as words of the system's language, and on a
  // Windows that does not speak English no interface would qualify.
  if (os.net != nullptr)
    if (auto table = os.net->ipv4_interfaces()) return physical_interface_of(*table);
  os::RunOptions options;
  options.timeout = kNetshTimeout;
  os::RunResult r = os.runner->run({"netsh", "interface", "ipv4", "show", "interfaces"}, options);
  // The exit status says nothing useful here: whatever table came out is read.
  if (r.status == os::RunResult::Status::NotStarted) return std::nullopt;
  return parse_physical_interface_index(r.out);
}

Fallible<void> bind_socket_to_interface(os::TcpSocket& socket, std::uint32_t index) {
  if (auto bound = socket.bind_to_interface(index); !bound)
    return failure(fmt::format("IP_UNICAST_IF failed: {}", bound.error()));
  return {};
}

}  // namespace nimbolane::connection
