#pragma once
// The plug-in commands the front end calls and the rules every shell applies
// to what a page sends or receives, written once for every shell. A shell
// supplies the few native acts they need through `PluginHost` and keeps
// nothing of its own but the calls of its toolkit.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fallible.hpp"
#include "picked_files.hpp"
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

// A native message box: one button, or two for a confirmation.
struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  bool confirm = false;
  std::string ok_label;      // empty: the toolkit's own
  std::string cancel_label;  // only for a confirmation
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

// A native open or save dialog.
struct FileDialog {
  bool save = false;
  bool multiple = false;   // open only
  bool directory = false;  // open only
  std::string title;
  std::string default_path;
  std::vector<FileFilter> filters;
};

// A toast.
struct Notification {
  std::string title;
  std::string body;
};

// Files the page may write or upload: nothing but what the user picked in a
// dialog during this run (picked_files.hpp).
using FsScope = picked::PickedFiles;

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
  // Shows the dialog over the window without blocking the loop; `done` runs
  // once, on the main loop, with whether the user accepted it.
  virtual void show_message(const std::string& window, const MessageDialog& dialog,
                            std::function<void(bool accepted)> done) = 0;
  // As above, with the picked paths (UTF-8), or nothing when cancelled.
  virtual void show_file_dialog(const std::string& window, const FileDialog& dialog,
                                std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  virtual Fallible<void> notify(const Notification& notification) = 0;
  // Starts the program again with the arguments of this launch; the caller ends this one.
  virtual Fallible<void> relaunch() = 0;

  // The files the dialogs admitted during this run; the plug-ins fill it, the
  // file and upload commands read it. One set for the process.
  FsScope& fs_scope() { return picked::picked_files(); }
};

// What the plug-ins are registered with, besides the shell's native acts.
struct PluginSetup {
  std::vector<PluginRegistration> registrations;  // in order, with their settings
  AutostartEntry autostart;
  updater::UpdaterSetup updater;
};

// Registers every plug-in command with the router. `app` delivers the events
// that pages emit; `listeners` is the shell's record that `emit` consults.
void install_plugins(IpcRouter& router, const host::AppConfig& config, PluginHost& host, AppHandle& app,
                     EventListeners& listeners, const PluginSetup& setup = {});

}  // namespace nimbolane::shell
