#include "commands/connection/config_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "text/paths.hpp"
#include "commands/connection/spawn.hpp"
#include "commands/connection/singbox_confine.hpp"
#include "commands/connection/xray_confine.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
namespace {

namespace fs = std::filesystem;
using commands::CommandError;

asio::awaitable<commands::Result> write_config_body(commands::Args args, commands::Context& ctx) {
  // A start tests a configuration and then runs the core with it, and a stop
  // reads it back; under the core lock no write falls between those reads.
  auto guard = co_await runtime::core_lock().lock();
  co_return write_config(*ctx.os, args.text(0), args.opt_text(1));
}

}  // namespace

std::string_view config_file_name(const std::optional<std::string>& core_type) {
  return core_type && *core_type == "singbox" ? kSingboxConfigFile : kXrayConfigFile;
}

commands::Result write_config(os::Os& os, const std::string& config, const std::optional<std::string>& core_type) {
  log::out(fmt::format("[Nimbolane] write_config called, core_type: {}",
                       core_type ? fmt::format("Some({})", debug_quoted(*core_type)) : std::string("None")));
  auto dir = app_data_dir(os);
  if (auto* e = std::get_if<CommandError>(&dir)) return *e;
  fs::path folder = to_path(std::get<std::string>(dir));

  // The elevated core runs this file: a configuration that arrived from a
  // provider through the page is made safe here, where nothing can go around.
  auto confined = config_file_name(core_type) == kXrayConfigFile ? confine_xray_config(config)
                                                                  : confine_singbox_config(config);
  if (!confined) return CommandError{confined.error()};
  const std::string& text = *confined;

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return CommandError{ec.message()};

  std::string file = paths::in_app_data(std::get<std::string>(dir), config_file_name(core_type));
  log::out(fmt::format("[Nimbolane] Writing config to: {}", file));

  // A crash or a failed write leaves the previous configuration whole.
  if (auto written = paths::replace_file(file, text); !written) return CommandError{written.error()};
  return commands::Result::none();
}

void register_core_file_commands(commands::Bodies& bodies) {
  bodies.task("write_config", write_config_body);
  bodies.task("read_core_log", read_core_log_command);
}

}  // namespace nimbolane::connection
