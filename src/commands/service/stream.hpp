#pragma once
// The notification stream: one long-lived request to the service's event
// stream (server-sent events) on a thread of its own, the data of every event
// handed to the page as the "notification" event. The thread reconnects after
// every ended or failed connection with a growing wait, and ends when the
// process-wide generation no longer holds the value it was started with, or
// when the service refuses the token. The start and stop commands only move
// the generation on; nothing waits for a thread.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "commands/dispatch.hpp"
#include "commands/service/frame.hpp"
#include "os/http.hpp"

namespace nimbolane::shell {
class AppHandle;
}

namespace nimbolane::service {

// Moved on by every start and every stop; a stream thread acts only while it
// holds the thread's own value.
extern std::atomic<std::uint64_t> STREAM_GEN;

inline constexpr std::string_view kNotificationEvent = "notification";
inline constexpr std::string_view kStreamPath = "/notifications/stream";
inline constexpr std::chrono::milliseconds kStreamTick{500};
inline constexpr unsigned kInitialBackoffTicks = 2;
inline constexpr unsigned kMaxBackoffTicks = 60;
// The wait after a connection that opened, whatever it delivered.
inline constexpr unsigned kReopenTicks = 4;
// Every opened connection is cut this long after its request started.
inline constexpr std::chrono::milliseconds kStreamTimeout{120000};
// What one connection may hold at once: the line being read, and the data of
// the event being collected. Beyond either the connection is given up, as
// after a read that failed.
inline constexpr std::size_t kMaxStreamLine = os::kMaxHttpBody;
inline constexpr std::size_t kMaxEventData = os::kMaxHttpBody;

// The event stream's line rules, fed the body as it arrives. A line ends at a
// line feed, which goes with one carriage return right before it; a lone
// carriage return is part of the line. A last line that the body ends without
// a line feed is never handed out: it could only add to an event that no
// empty line closes, which is dropped anyway.
class EventStreamReader {
 public:
  void feed(std::string_view bytes);
  // The next complete line, when one has arrived.
  std::optional<std::string> next_line();
  // Acts on one line; the data of the event that this line closes, if any.
  std::optional<std::string> take(std::string_view line);
  // Once every complete line has been taken: the one still arriving has
  // grown past its bound.
  bool line_too_long() const;
  // The data of the event being collected has grown past its bound.
  bool event_too_big() const;

 private:
  std::string pending_;
  std::size_t start_ = 0;  // of the first line not yet handed out
  std::size_t scan_ = 0;   // where the search for its line feed goes on
  std::string data_;
};

// What one stream thread owns for its whole life.
struct StreamContext {
  shell::AppHandle* app = nullptr;  // only to emit
  os::HttpClient* http = nullptr;
  std::string token;
  std::uint64_t gen = 0;
  // The generation counter the thread compares with (tests use their own).
  const std::atomic<std::uint64_t>* generation = &STREAM_GEN;
  std::string url = std::string(API_BASE) + std::string(kStreamPath);
  // One tick of a wait between connections.
  std::function<void()> sleep_tick = [] { std::this_thread::sleep_for(kStreamTick); };
};

// The stream thread's body: returns when the generation has moved on or the
// service refused the token.
void run_notification_stream(StreamContext ctx);

// Moves the generation on and starts a detached thread with the new value.
void notifications_stream_start(shell::AppHandle* app, os::HttpClient* http, std::string token);
void notifications_stream_stop();

// notifications_stream_start and notifications_stream_stop.
void register_stream_commands(commands::Bodies& bodies);

}  // namespace nimbolane::service
