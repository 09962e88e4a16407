#include "fault.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <sstream>

#include "os/posix/host_document.hpp"

namespace netsh {

std::optional<std::string> injected_failure() {
  static const nimbolane::os::posix::HostDocument counter("netsh-calls.json");
  long call = 0;
  // The count only picks which call a fault hits: a count that cannot be kept
  // does not stop the call itself.
  (void)counter.update([&](nlohmann::json& doc) {
    call = (doc.is_object() ? doc.value("calls", 0L) : 0L) + 1;
    doc = nlohmann::json{{"calls", call}};
    return true;
  });
  const char* spec = std::getenv("NIMBOLANE_NETSH_FAIL");
  if (!spec) return std::nullopt;
  std::stringstream list(spec);
  for (std::string item; std::getline(list, item, ',');) {
    if (std::atol(item.c_str()) != call) continue;
    if (const char* text = std::getenv("NIMBOLANE_NETSH_FAIL_TEXT")) return std::string(text);
    return fmt::format("An injected fault ended netsh call {}.", call);
  }
  return std::nullopt;
}

}  // namespace netsh
