#pragma once
#include <mutex>
#include <optional>
#include <string>

namespace nimbolane {

// What the tray shows. One instance lives in the shell for the whole run,
// guarded by its mutex; that mutex is never held together with another lock.
struct TrayState {
  bool is_connected = false;
  std::optional<std::string> server_name;
  std::string upload_speed = "0 B/s";
  std::string download_speed = "0 B/s";
  std::optional<std::string> tray_id;
};

struct ManagedTrayState {
  std::mutex mutex;
  TrayState state;
};

}  // namespace nimbolane
