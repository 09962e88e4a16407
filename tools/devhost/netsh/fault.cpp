#include "fault.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "os/posix/host_document.hpp"

namespace netsh {
namespace {

long g_call = 0;

// Whether `call` is named by `spec`: numbers separated by commas, "N-M" for
// N to M, "N-" for N on.
bool named(const char* spec, long call) {
  std::stringstream list(spec);
  for (std::string item; std::getline(list, item, ',');) {
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      if (std::atol(item.c_str()) == call) return true;
      continue;
    }
    long from = std::atol(item.substr(0, dash).c_str());
    std::string to = item.substr(dash + 1);
    if (call >= from && (to.empty() || call <= std::atol(to.c_str()))) return true;
  }
  return false;
}

}  // namespace

void injected_hang() {
  const char* spec = std::getenv("NIMBOLANE_NETSH_HANG");
  if (!spec || !named(spec, g_call)) return;
  // A hang that ends (NIMBOLANE_NETSH_HANG_MS) and then does its work, as a
  // run held up by a busy firewall service does.
  const char* ms = std::getenv("NIMBOLANE_NETSH_HANG_MS");
  long wait = ms ? std::atol(ms) : 0;
  if (wait > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  else
    std::this_thread::sleep_for(std::chrono::hours(1));
}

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
  g_call = call;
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
