#include "commands/connection/config_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "text/paths.hpp"
#include "commands/connection/spawn.hpp"
#include "host/config.hpp"
#include "log.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
namespace {

namespace fs = std::filesystem;
using commands::CommandError;

std::string errno_text(int code) {
  if (code == 0) return "unknown error";
  return std::generic_category().message(code);
}

asio::awaitable<commands::Result> write_config_body(commands::Args args, commands::Context& ctx) {
  co_return write_config(*ctx.os, args.text(0), args.opt_text(1));
}

}  // namespace

std::variant<std::string, CommandError> app_data_dir(os::Os& os) {
  auto roaming = os.folders->roaming_app_data();
  if (!roaming) return CommandError{"The roaming application-data folder could not be determined"};
  return path_text(to_path(*roaming) / to_path(host::app_config().identifier));
}

std::string_view config_file_name(const std::optional<std::string>& core_type) {
  return core_type && *core_type == "singbox" ? kSingboxConfigFile : kXrayConfigFile;
}

commands::Result write_config(os::Os& os, const std::string& config, const std::optional<std::string>& core_type) {
  log::out(fmt::format("[Nimbolane] write_config called, core_type: {}",
                       core_type ? fmt::format("Some({})", debug_quoted(*core_type)) : std::string("None")));
  auto dir = app_data_dir(os);
  if (auto* e = std::get_if<CommandError>(&dir)) return *e;
  fs::path folder = to_path(std::get<std::string>(dir));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return CommandError{ec.message()};

  fs::path file = folder / to_path(config_file_name(core_type));
  log::out(fmt::format("[Nimbolane] Writing config to: {}", path_text(file)));

  // Written in place: a write that fails part-way leaves a short file, which
  // the core's own configuration test then refuses.
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return CommandError{errno_text(errno)};
  errno = 0;
  out.write(config.data(), static_cast<std::streamsize>(config.size()));
  out.flush();
  if (!out) return CommandError{errno_text(errno)};
  out.close();
  if (out.fail()) return CommandError{errno_text(errno)};
  return commands::Result::none();
}

void register_core_file_commands(commands::Bodies& bodies) {
  bodies.task("write_config", write_config_body);
  bodies.sync("read_core_log", read_core_log_command);
}

}  // namespace nimbolane::connection
