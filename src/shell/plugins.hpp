#pragma once
// The plug-in commands the front end calls and the rules every shell applies
// to what a page sends or receives, written once for every shell. A shell
// supplies the few native acts they need through `PluginHost` and keeps
// nothing of its own but the calls of its toolkit.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "fallible.hpp"
#include "shell/ipc_router.hpp"
#include "shell/shell.hpp"

namespace nimbolane::host {
struct AppConfig;
}

namespace nimbolane::shell {

// JSON as a page receives it. Texts from outside (process names, a second
// launch's arguments) need not be UTF-8: invalid sequences become U+FFFD
// rather than ending the program in the JSON writer.
std::string to_page_json(const Json& value);

// The text a rejected call's promise fails with: a JSON string as itself,
// anything else as its JSON.
std::string rejection_text(const Json& value);

// The script that hands an event to the page-side bridge.
std::string event_script(const std::string& event, const Json& payload);

// Which events each page (web view) listens for, by the handler ids the
// page chose. Used on the main loop only.
class EventListeners {
 public:
  void listen(const std::string& page, const std::string& event, long long handler);
  void unlisten(const std::string& page, long long handler);
  bool listens(const std::string& page, const std::string& event) const;
  // A new document started in the page (a reload, a navigation): the old
  // document's listeners went with it, and the new bridge numbers its own
  // handlers from the start again.
  void page_loaded(const std::string& page);
  size_t count(const std::string& page) const;

 private:
  std::map<std::string, std::map<long long, std::string>> by_page_;
};

// The native acts behind the plug-in commands, by window label.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual bool is_maximized(const std::string& window) = 0;
  virtual void minimize(const std::string& window) = 0;
  virtual void toggle_maximize(const std::string& window) = 0;
  // A close as if the user asked for it: the window-event hook may keep it.
  virtual void request_close(const std::string& window) = 0;
  // Opens an address in the user's browser; the shell's error otherwise.
  virtual Fallible<void> open_in_browser(const std::string& uri) = 0;
};

// Registers every plug-in command with the router. `app` delivers the events
// that pages emit; `listeners` is the shell's record that `emit` consults.
void install_plugins(IpcRouter& router, const host::AppConfig& config, PluginHost& host, AppHandle& app,
                     EventListeners& listeners);

}  // namespace nimbolane::shell
