#pragma once
// The tray icon on the development host: a StatusNotifierItem through
// AppIndicator where a session bus is reachable, and the classic X tray icon
// (GtkStatusIcon) wherever no StatusNotifierWatcher takes the item.
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace nimbolane::shell {

class GtkTray : public TrayIcon {
 public:
  // Called on the GLib main loop. `item_id` names the item on the bus;
  // `icon_dir` is where the icon is written for the tray host to read.
  static Fallible<std::unique_ptr<GtkTray>> create(AppHandle& app, TrayIconSpec spec, std::string id,
                                                   const std::string& item_id, const std::string& icon_dir);
  ~GtkTray() override;

  std::string id() const override { return id_; }
  Fallible<void> set_tooltip(const std::string& text) override;
  Fallible<void> set_menu(const Menu& menu) override;

  struct Native;

 private:
  GtkTray() = default;
  std::string id_;
  std::unique_ptr<Native> native_;
};

}  // namespace nimbolane::shell
