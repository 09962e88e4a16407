#include "shell/gtk/tray_gtk.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <utility>

#include "shell/gtk/main_loop.hpp"

// GtkStatusIcon and the menu calls that go with it are deprecated in GTK 3,
// and they are still the only classic tray icon there is.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace nimbolane::shell {

struct GtkTray::Native {
  AppHandle* app = nullptr;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
  bool menu_on_left_click = true;
  GtkStatusIcon* status = nullptr;  // the classic icon, shown while no watcher takes the item
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // one reference of ours
  GDBusConnection* bus = nullptr;
};

namespace {

// AppIndicator asks its class for a classic icon whenever no
// StatusNotifierWatcher takes the item, and gives it back when one appears
// (a panel that starts after us at log-on). Ours is the status icon that
// already carries our handlers, so the item and the icon behave the same.
constexpr const char* kNativeKey = "nimbolane-tray";
GtkTray::Native* g_constructing = nullptr;  // the tray whose indicator is being built

GtkTray::Native* native_of(AppIndicator* indicator) {
  auto* n = static_cast<GtkTray::Native*>(g_object_get_data(G_OBJECT(indicator), kNativeKey));
  return n ? n : g_constructing;
}

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  GtkTray::Native* n = native_of(indicator);
  if (n == nullptr || n->status == nullptr) return nullptr;
  gtk_status_icon_set_visible(n->status, TRUE);
  return GTK_STATUS_ICON(g_object_ref(n->status));
}

void indicator_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  if (icon == nullptr) return;
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

GType indicator_type() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "NimbolaneTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* k = static_cast<AppIndicatorClass*>(klass);
        k->fallback = indicator_fallback;
        k->unfallback = indicator_unfallback;
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

struct ItemContext {
  GtkTray::Native* native;
  std::string id;
};

GtkWidget* build_gtk_menu(GtkTray::Native* n, const Menu& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& e : entries) {
    GtkWidget* item = nullptr;
    if (e.kind == MenuEntry::Kind::Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      // A plain label: an underscore in a server name is text, not a mnemonic.
      item = gtk_menu_item_new_with_label(e.text.c_str());
      gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
      g_signal_connect_data(
          item, "activate", to_gcallback(+[](GtkMenuItem*, gpointer data) {
            auto* ctx = static_cast<ItemContext*>(data);
            if (ctx->native->on_menu_event) ctx->native->on_menu_event(*ctx->native->app, ctx->id);
          }),
          new ItemContext{n, e.id}, [](gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); },
          static_cast<GConnectFlags>(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);
  return menu;
}

void install_menu(GtkTray::Native* n, const Menu& entries) {
  GtkWidget* old = n->menu;
  n->menu = build_gtk_menu(n, entries);
  if (n->indicator) app_indicator_set_menu(n->indicator, GTK_MENU(n->menu));
  if (old) {
    gtk_menu_popdown(GTK_MENU(old));
    g_object_unref(old);
  }
}

void popup(GtkTray::Native* n, guint button, guint32 time) {
  if (n->menu == nullptr) return;
  gtk_menu_popup(GTK_MENU(n->menu), nullptr, nullptr, gtk_status_icon_position_menu, n->status, button, time);
}

void deliver(GtkTray::Native* n, TrayIconEvent event) {
  if (n->on_icon_event) n->on_icon_event(*n->app, event);
}

TrayIconEvent::Button button_of(guint button) {
  switch (button) {
    case 1:
      return TrayIconEvent::Button::Left;
    case 2:
      return TrayIconEvent::Button::Middle;
    default:
      return TrayIconEvent::Button::Right;
  }
}

void connect_status_icon(GtkTray::Native* n) {
  g_signal_connect(n->status, "button-press-event",
                   to_gcallback(+[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* native = static_cast<GtkTray::Native*>(data);
                     TrayIconEvent ev;
                     ev.button = button_of(e->button);
                     if (e->type == GDK_BUTTON_PRESS) {
                       ev.kind = TrayIconEvent::Kind::Click;
                       ev.state = TrayIconEvent::ButtonState::Down;
                     } else if (e->type == GDK_2BUTTON_PRESS) {
                       ev.kind = TrayIconEvent::Kind::DoubleClick;
                     } else {
                       return TRUE;
                     }
                     deliver(native, ev);
                     if (e->type == GDK_BUTTON_PRESS && e->button == 3) popup(native, e->button, e->time);
                     return TRUE;
                   }),
                   n);
  g_signal_connect(n->status, "button-release-event",
                   to_gcallback(+[](GtkStatusIcon*, GdkEventButton* e, gpointer data) -> gboolean {
                     auto* native = static_cast<GtkTray::Native*>(data);
                     TrayIconEvent ev;
                     ev.kind = TrayIconEvent::Kind::Click;
                     ev.button = button_of(e->button);
                     ev.state = TrayIconEvent::ButtonState::Up;
                     deliver(native, ev);
                     if (e->button == 1 && native->menu_on_left_click) popup(native, e->button, e->time);
                     return TRUE;
                   }),
                   n);
  // The keyboard's menu key on a focused icon.
  g_signal_connect(n->status, "popup-menu", to_gcallback(+[](GtkStatusIcon*, guint button, guint time, gpointer data) {
                     popup(static_cast<GtkTray::Native*>(data), button, time);
                   }),
                   n);
}

// The process's shared session-bus connection, or nothing without a bus. The
// caller keeps the reference for good: dropping the last one closes the
// shared connection, and AppIndicator asking for the bus right after could be
// handed the closing one.
GDBusConnection* session_bus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  return bus;
}

}  // namespace

Fallible<std::unique_ptr<GtkTray>> GtkTray::create(AppHandle& app, TrayIconSpec spec, std::string id,
                                                   const std::string& item_id, const std::string& icon_dir) {
  const size_t expected = static_cast<size_t>(spec.icon.width) * static_cast<size_t>(spec.icon.height) * 4;
  if (spec.icon.width <= 0 || spec.icon.height <= 0 || spec.icon.rgba.size() != expected)
    return failure("failed to create the tray icon: the icon is not a complete RGBA image");

  std::unique_ptr<GtkTray> tray(new GtkTray());
  tray->id_ = std::move(id);
  tray->native_ = std::make_unique<Native>();
  Native* n = tray->native_.get();
  n->app = &app;
  n->on_menu_event = std::move(spec.on_menu_event);
  n->on_icon_event = std::move(spec.on_icon_event);
  n->menu_on_left_click = spec.menu_on_left_click;

  GBytes* bytes = g_bytes_new(spec.icon.rgba.data(), spec.icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, spec.icon.width,
                                                spec.icon.height, spec.icon.width * 4);
  g_bytes_unref(bytes);

  n->status = gtk_status_icon_new_from_pixbuf(pixbuf);
  gtk_status_icon_set_visible(n->status, FALSE);
  gtk_status_icon_set_tooltip_text(n->status, spec.tooltip.c_str());
  gtk_status_icon_set_title(n->status, item_id.c_str());
  connect_status_icon(n);
  install_menu(n, spec.menu);

  n->bus = session_bus();
  if (n->bus == nullptr) {
    // Without a bus there is no item to export: the classic icon is the tray.
    gtk_status_icon_set_visible(n->status, TRUE);
    g_object_unref(pixbuf);
    return tray;
  }

  // The tray host reads the item's icon from a file in a theme folder of ours.
  std::string icon_name = item_id + "-tray";
  if (g_mkdir_with_parents(icon_dir.c_str(), 0700) != 0) {
    g_object_unref(pixbuf);
    return failure(fmt::format("failed to create the tray icon: cannot create {}", icon_dir));
  }
  std::string icon_path = fmt::format("{}/{}.png", icon_dir, icon_name);
  GError* err = nullptr;
  if (!gdk_pixbuf_save(pixbuf, icon_path.c_str(), "png", &err, nullptr)) {
    std::string text = fmt::format("failed to create the tray icon: {}", err ? err->message : icon_path);
    if (err) g_error_free(err);
    g_object_unref(pixbuf);
    return failure(text);
  }
  g_object_unref(pixbuf);

  g_constructing = n;
  GObject* obj = G_OBJECT(g_object_new(indicator_type(), "id", item_id.c_str(), "category", "ApplicationStatus",
                                       "icon-name", icon_name.c_str(), "icon-theme-path", icon_dir.c_str(), nullptr));
  g_object_set_data(obj, kNativeKey, n);
  g_constructing = nullptr;
  n->indicator = APP_INDICATOR(obj);
  // Hosts that read no tooltip from the item show its title in its place.
  app_indicator_set_title(n->indicator, spec.tooltip.c_str());
  app_indicator_set_menu(n->indicator, GTK_MENU(n->menu));
  app_indicator_set_status(n->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

GtkTray::~GtkTray() {
  if (!native_) return;
  if (native_->indicator) g_object_unref(native_->indicator);
  if (native_->status) g_object_unref(native_->status);
  if (native_->menu) g_object_unref(native_->menu);
  if (native_->bus) g_object_unref(native_->bus);
}

Fallible<void> GtkTray::set_tooltip(const std::string& text) {
  if (!on_main_loop()) {
    run_on_main([this, text] { (void)set_tooltip(text); });
    return {};
  }
  gtk_status_icon_set_tooltip_text(native_->status, text.c_str());
  if (native_->indicator) app_indicator_set_title(native_->indicator, text.c_str());
  return {};
}

Fallible<void> GtkTray::set_menu(const Menu& menu) {
  if (!on_main_loop()) {
    run_on_main([this, menu] { (void)set_menu(menu); });
    return {};
  }
  install_menu(native_.get(), menu);
  return {};
}

}  // namespace nimbolane::shell

G_GNUC_END_IGNORE_DEPRECATIONS
