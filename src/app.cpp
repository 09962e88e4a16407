#include "app.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "autostart.hpp"
#include "host/assets.hpp"
#include "host/config.hpp"
#include "host/permissions.hpp"
#include "os/private_files.hpp"
#include "paths.hpp"
#include "runtime/process_lifetime.hpp"
#include "runtime/runtime.hpp"
#include "setup.hpp"
#include "shell/updater_install.hpp"
#include "tray.hpp"

namespace nimbolane::app {

bool is_elevated(os::Os& os) { return os.elevation->is_elevated(); }

bool relaunch_elevated(os::Os& os) {
  auto path = os.self->executable_path();
  if (!path) return false;
  // Extended-length prefixes confuse the shell's verb handling and the child's own path rules.
  std::string file = *path;
  for (size_t pos; (pos = file.find("\\\\?\\")) != std::string::npos;) file.erase(pos, 4);
  // Only the flag: the elevated instance starts fresh and shows its window.
  return os.elevation->shell_execute_runas(file, kElevatedArg);
}

shell::ShellSpec assemble(commands::Dispatcher& dispatcher, ManagedTrayState& tray) {
  const auto& cfg = host::app_config();
  shell::ShellSpec spec;
  spec.plugins = {
      {"shell", cfg.plugins.at("shell")},
      {"dialog", shell::Json::object()},
      {"fs", shell::Json::object()},
      {"updater", cfg.plugins.at("updater")},
      {"process", shell::Json::object()},
      {"notification", shell::Json::object()},
      {"autostart", shell::Json{{"args", shell::Json::array({"--minimized"})}}},
      {"single-instance", shell::Json::object()},
  };
  spec.autostart_args = {"--minimized"};
  // The shell's start-at-log-on plug-in keeps the same Run value as `get_autostart` and `set_autostart`.
  os::Os* autostart_os = dispatcher.context().os;
  spec.autostart.is_enabled = [autostart_os]() -> Fallible<bool> {
    auto r = autostart::get_autostart(*autostart_os);
    if (!r.ok()) return failure(r.error());
    return r.value().get<bool>();
  };
  spec.autostart.enable = [autostart_os](const std::vector<std::string>& args) -> Fallible<void> {
    auto r = autostart::enable_autostart(*autostart_os, args);
    if (!r.ok()) return failure(r.error());
    return {};
  };
  spec.autostart.disable = [autostart_os]() -> Fallible<void> {
    auto r = autostart::set_autostart(*autostart_os, false);
    if (!r.ok()) return failure(r.error());
    return {};
  };
  spec.on_second_instance = on_second_instance;
  spec.tray_state = &tray;
  os::Os* os = dispatcher.context().os;
  spec.setup = [os](shell::AppHandle& app) { return setup_app(app, *os); };
  spec.on_window_event = handle_window_event;
  // The end of the session leaves the machine as the tray's Exit does: the
  // cores ended and the proxy off, not pointing at a port nobody serves.
  spec.on_session_end = [os](shell::AppHandle& app) { tray::exit_app(app, *os); };
  spec.invoke_handler = [&dispatcher](commands::Call& call) { return dispatcher.dispatch_command(call); };
  // The dispatcher's context learns the shell's handle once the shell exists.
  spec.app_slot = &dispatcher.context().app;
  // `request_admin_restart` starts the elevated instance while this one
  // still holds the guard and ends half a second later: the new one waits.
  spec.relaunch_arg = kElevatedArg;
  spec.relaunch_wait = kRelaunchGuardWait;
  // Packages are kept in the private folder from the first byte until they are installed.
  spec.updater.http = os->http;
  spec.updater.download_folder = [os]() -> Fallible<std::string> {
    auto dir = paths::private_subfolder(*os, paths::kUpdatesFolder);
    if (auto* e = std::get_if<commands::CommandError>(&dir)) return failure(e->text);
    return std::get<std::string>(dir);
  };
#ifndef _WIN32
  spec.updater.install = [os](const shell::updater::VerifiedPackage& package) -> Fallible<void> {
    auto exe = os->self->executable_path();
    if (!exe) return failure("the program's path is not known");
    auto done = shell::updater::replace_program_folder(*os->runner, *exe, package.path);
    if (done) (void)os::remove_private_file(package.path);
    return done;
  };
#endif
  // On Windows the package is the signed installer, which the shell runs.
  return spec;
}

int run(os::Os& os, shell::Shell& shell, std::ostream& err) {
  if (!is_elevated(os)) {
    if (relaunch_elevated(os)) return 0;
    err << "[Nimbolane] Administrator privileges are required\n";
    err.flush();
    return 1;
  }

  // These live as long as the process: tasks may still run when the loop ends,
  // and the process ends without tearing them down.
  auto* runtime = runtime::make_for_the_process<runtime::Runtime>();
  auto* tray = runtime::make_for_the_process<ManagedTrayState>();

  commands::Bodies bodies;
  commands::register_all(bodies);
  commands::Context ctx{runtime, &os, nullptr, tray};
  auto* dispatcher = runtime::make_for_the_process<commands::Dispatcher>(ctx, std::move(bodies));

  shell::ShellSpec spec = assemble(*dispatcher, *tray);

  shell::AppContext app_ctx{&host::app_config(), &host::permission_set(), &host::embedded_assets()};
  auto ran = shell.run(std::move(spec), app_ctx);
  if (!ran) {
    err << fmt::format("error while running the application: {}\n", ran.error());
    err.flush();
    return 1;
  }
  // The loop ended on its own; nothing of the program runs after it.
  return 0;
}

void register_commands(commands::Bodies& bodies) {
  bodies.sync("check_admin_privileges", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    return commands::Json(is_elevated(*ctx.os));
  });
  bodies.sync("request_admin_restart", [](const commands::Args&, commands::Context& ctx) -> commands::Result {
    bool elevated = is_elevated(*ctx.os);
    if (!elevated && relaunch_elevated(*ctx.os)) {
      // The elevated instance waits for this one to end and let go of the
      // single-instance guard (see `assemble`).
      ctx.os->self->sleep_ms(500);
      ctx.os->self->exit_process(0);
    }
    return commands::Json(elevated);
  });
}

bool automation_requested(const std::vector<std::string>& args, bool test_build) {
  return test_build && std::find(args.begin(), args.end(), "--automation") != args.end();
}

}  // namespace nimbolane::app
