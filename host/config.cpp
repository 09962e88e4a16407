#include "host/config.hpp"

#include <algorithm>
#include <cmath>

#include "build_settings.hpp"

// The test build makes a second program that reports the next version, for
// the update's end-to-end test; every other build takes this one.
#ifndef NIMBOLANE_APP_VERSION
#define NIMBOLANE_APP_VERSION "0.6.7"
#endif

namespace nimbolane::host {

const AppConfig& app_config() {
  static const AppConfig config{
      "Nimbolane",
      NIMBOLANE_APP_VERSION,
      "com.nimbolane.client",
      WindowConfig{"main", "index.html", "Nimbolane", 900, 600, 700, 500,
                   /*center*/ true, /*decorations*/ false, /*shadow*/ true,
                   /*resizable*/ true, /*maximizable*/ true, /*minimizable*/ true, /*closable*/ true,
                   /*visible*/ true, /*focus*/ true},
      {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"},
      {"binaries/xray", "binaries/sing-box"},
      nlohmann::json{
          {"shell", {{"open", true}}},
          {"updater",
           {{"endpoints", nlohmann::json::array({std::string(build::kUpdateBase) + std::string(kUpdatePathTemplate)})},
            {"pubkey", build::kUpdaterPubkey}}},
      },
  };
  return config;
}

const std::array<std::uint8_t, 32 * 32 * 4>& default_icon_rgba() {
  // Drawn rather than stored: a filled disc with a lighter ring, anti-aliased at the edge.
  static const auto icon = [] {
    std::array<std::uint8_t, 32 * 32 * 4> px{};
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        double dx = x + 0.5 - 16.0, dy = y + 0.5 - 16.0;
        double d = std::sqrt(dx * dx + dy * dy);
        double alpha = std::clamp(15.0 - d, 0.0, 1.0);
        bool ring = d > 10.5 && d < 13.0;
        auto* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
        p[0] = ring ? 0x7d : 0x1f;
        p[1] = ring ? 0xd3 : 0x6f;
        p[2] = ring ? 0xfc : 0xeb;
        p[3] = static_cast<std::uint8_t>(alpha * 255.0);
      }
    }
    return px;
  }();
  return icon;
}

std::string update_check_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                             std::string_view current_version) {
  std::string out(endpoint);
  auto replace = [&out](std::string_view key, std::string_view value) {
    for (size_t pos; (pos = out.find(key)) != std::string::npos;) out.replace(pos, key.size(), value);
  };
  replace("{{target}}", target);
  replace("{{arch}}", arch);
  replace("{{current_version}}", current_version);
  return out;
}

}  // namespace nimbolane::host
