/*
 * Takes the place of the desktop shell, so that code which drives windows, events and the tray can
 * run without one. Window calls go through one helper that logs them and answers from the set of
 * existing labels, and events join the same log. Trays stay in the app's list, which owns them,
 * and callers get plain pointers. Each class locks its own mutex in its recording methods; reading
 * a public field directly takes no lock.
 */
#pragma once
// A recording application handle: windows that exist or not, every window
// call and event in the order it came, and trays whose tooltip and menu the
// tests read back. Failures of the shell can be scripted.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_os.hpp"
#include "shell/shell.hpp"
#include "tray.hpp"

namespace nimbolane::fakes {

class FakeTray : public shell::TrayIcon {
 public:
  explicit FakeTray(std::string id, shell::TrayIconSpec s) : spec(std::move(s)), id_(std::move(id)) {
    // Copied from spec and not from s, which has already been moved from.
    tooltip = spec.tooltip;
    menu = spec.menu;
  }
  std::string id() const override { return id_; }
  Fallible<void> set_tooltip(const std::string& text) override {
    std::lock_guard lk(mu_);
    // Counted before the scripted error is looked at, so a failed attempt counts too: after "A"
    // succeeds and "B" fails, tooltip_sets is 2 and tooltip is still "A".
    ++tooltip_sets;
    if (tooltip_error) return failure(*tooltip_error);
    tooltip = text;
    return {};
  }
  Fallible<void> set_menu(const shell::Menu& m) override {
    std::lock_guard lk(mu_);
    ++menu_sets;
    if (menu_error) return failure(*menu_error);
    menu = m;
    return {};
  }

  shell::TrayIconSpec spec;  // as created, handlers included
  std::string tooltip;
  shell::Menu menu;
  int tooltip_sets = 0;
  int menu_sets = 0;
  std::optional<std::string> tooltip_error;
  std::optional<std::string> menu_error;

 private:
  std::string id_;
  std::mutex mu_;
};

class FakeApp : public shell::AppHandle {
 public:
  // The label of the program's only window exists unless a test removes it.
  std::set<std::string> windows{"main"};
  std::set<std::string> failing_hides;
  std::vector<std::string> argv{"/opt/nimbolane/nimbolane"};
  ManagedTrayState* state = nullptr;
  std::optional<std::string> tray_error;
  // Every window call and event, as "show main", "focus main", "hide main", "emit window-shown".
  std::vector<std::string> calls;
  // One entry for each emit, so the index differs from that in calls: after "show main" and "emit
  // x", payloads[0] belongs to calls[1].
  std::vector<shell::Json> payloads;
  std::vector<std::unique_ptr<FakeTray>> trays;

  void emit(const std::string& event, const shell::Json& payload) override {
    std::lock_guard lk(mu_);
    calls.push_back("emit " + event);
    payloads.push_back(payload);
  }
  bool show_window(const std::string& label) override { return window_call("show", label); }
  bool hide_window(const std::string& label) override {
    {
      // The inner scope releases the lock before window_call takes it again; std::mutex is not
      // recursive, so holding it would deadlock.
      std::lock_guard lk(mu_);
      if (failing_hides.count(label)) {
        calls.push_back("hide " + label + " (failed)");
        return false;
      }
    }
    return window_call("hide", label);
  }
  bool focus_window(const std::string& label) override { return window_call("focus", label); }
  bool unminimize_window(const std::string& label) override { return window_call("unminimize", label); }
  // Throws instead of ending the process, so the test can catch the code and go on.
  [[noreturn]] void exit(int code) override { throw ProcessExit{code}; }

  bool has_window(const std::string& label) override {
    std::lock_guard lk(mu_);
    return windows.count(label) > 0;
  }
  std::vector<std::string> args() const override { return argv; }
  ManagedTrayState* tray_state() override { return state; }
  Fallible<shell::TrayIcon*> create_tray_icon(shell::TrayIconSpec spec) override {
    std::lock_guard lk(mu_);
    if (tray_error) return failure(*tray_error);
    // The number comes from the size before the insertion, so the first tray is "tray-1" and the
    // second "tray-2".
    trays.push_back(std::make_unique<FakeTray>("tray-" + std::to_string(trays.size() + 1), std::move(spec)));
    // Points at the tray and not at the list's slot, so it stays valid when the list grows.
    return static_cast<shell::TrayIcon*>(trays.back().get());
  }
  shell::TrayIcon* tray_by_id(const std::string& id) override {
    std::lock_guard lk(mu_);
    for (auto& t : trays)
      if (t->id() == id) return t.get();
    return nullptr;
  }

  // The first tray created; at() throws when there is none yet.
  FakeTray& tray() { return *trays.at(0); }
  std::vector<std::string> take_calls() {
    std::lock_guard lk(mu_);
    // Cleared together with calls, so the next batch starts with both empty.
    payloads.clear();
    return std::exchange(calls, {});
  }

 private:
  bool window_call(const char* what, const std::string& label) {
    std::lock_guard lk(mu_);
    calls.push_back(std::string(what) + " " + label);
    // A call on a missing window is logged all the same and answers false.
    return windows.count(label) > 0;
  }
  std::mutex mu_;
};

}  // namespace nimbolane::fakes
