#pragma once
// What a shell does when the web view's process ends under the page (a crash,
// the system taking its memory, a runtime update): the page is loaded again,
// and adopts the running connection as it does at start. A page that keeps
// dying is not reloaded for ever: past three ends within a minute the window
// shows a message with Restart instead.
#include <chrono>
#include <cstddef>
#include <deque>

namespace nimbolane::shell {

class WebViewCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReloadsPerWindow = 3;
  static constexpr std::chrono::seconds kWindow{60};

  enum class Answer { Reload, ShowRestart };

  // One more end of the web view's process, at `now`.
  Answer ended(Clock::time_point now) {
    while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
    ends_.push_back(now);
    return ends_.size() > kReloadsPerWindow ? Answer::ShowRestart : Answer::Reload;
  }
  // The user chose Restart: the count starts afresh.
  void restarted() { ends_.clear(); }

 private:
  std::deque<Clock::time_point> ends_;
};

// The message the window shows in place of a page that kept ending.
inline constexpr const char* kWebViewFailedText =
    "The window's content stopped working several times in a row. The connection is not affected.";
inline constexpr const char* kWebViewRestartLabel = "Restart";

}  // namespace nimbolane::shell
