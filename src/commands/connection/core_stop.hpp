#pragma once
// Ending the cores this program started, found through the session file and
// never by image name, so another program's Xray or sing-box is left alone:
// sing-box first, each asked to close (the interrupt a console program
// gets) before it is forced (taskkill /F /T, then TerminateProcess), then a wait for
// the tunnel driver to let go, a check that none of our own processes still
// holds a local port of the Xray configuration, and the removal of tunnel
// adapters that sing-box left behind.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::shell {
class AppHandle;
}

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

// What the start and stop routines wait with: the steady clock and the
// runtime's timers in the program, a clock of their own in tests.
class CoreClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~CoreClock() = default;
  virtual time_point now() = 0;
  // Suspends the calling task; never blocks its worker thread.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds d) = 0;
};

// The steady clock with Runtime::sleep.
CoreClock& runtime_clock();

// What both routines reach: the os layer, the shell for core-exited events
// (may be null), and the clock.
struct CoreEnv {
  os::Os& os;
  shell::AppHandle* app = nullptr;
  CoreClock& clock;
};

inline constexpr std::chrono::milliseconds kGracefulStopWait{2000};
inline constexpr std::chrono::milliseconds kForcedStopWait{3000};
inline constexpr std::chrono::milliseconds kStopPoll{100};
inline constexpr std::chrono::milliseconds kReleaseWait{1000};

// The local ports the Xray configuration's inbounds listen on, in array
// order: a "port" from 1 to 65,535 given as a number, with "listen" exactly
// "127.0.0.1" or "0.0.0.0". Nothing when the text is not JSON.
std::optional<std::vector<std::uint16_t>> configured_local_ports(const std::string& config_text);

// The stop routine's body; the caller holds the core lock.
asio::awaitable<Fallible<void>> stop_core_impl(CoreEnv env);

// `stop_core`: takes the core lock for the whole routine.
void register_core_stop(commands::Bodies& bodies);

}  // namespace nimbolane::connection
