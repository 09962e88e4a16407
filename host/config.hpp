#pragma once
// The compiled application configuration: identity, the one window, the
// package's side-cars and the settings of the two plug-ins that take any.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nimbolane::host {

struct WindowConfig {
  std::string_view label;
  std::string_view url;
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool center;
  bool decorations;
  bool shadow;
  bool resizable, maximizable, minimizable, closable;
  bool visible, focus;
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  WindowConfig window;
  std::array<std::string_view, 4> icons;
  std::array<std::string_view, 2> external_bin;
  nlohmann::json plugins;  // by plug-in name
};

// Regular expression the links plug-in matches an address against before opening it.
inline constexpr std::string_view kOpenPattern = R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)";
inline constexpr std::string_view kUpdatePathTemplate =
    "/api/v1/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}";

const AppConfig& app_config();

// The 32 x 32 RGBA default window icon (4,096 bytes); the tray reuses it.
const std::array<std::uint8_t, 32 * 32 * 4>& default_icon_rgba();

// The update endpoint with its placeholders replaced the way the updater does.
std::string update_check_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                             std::string_view current_version);

}  // namespace nimbolane::host
