#include "autostart.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "commands/dispatch.hpp"
#include "fallible.hpp"
#include "text/utf8.hpp"

namespace nimbolane::autostart {
namespace {

// reg answers in well under a second; the bound only keeps a wedged one from
// holding the event loop for ever.
constexpr std::chrono::seconds kRegTimeout{30};

os::RunResult run_reg(os::Os& os, std::vector<std::string> args) {
  args.insert(args.begin(), "reg");
  os::RunOptions options;
  options.timeout = kRegTimeout;
  return os.runner->run(args, options);
}

// A reg that could not be started, or that had to be killed, fails with the
// text of "{verb} failed: ..."; one that ran to its end succeeds, whatever it
// answered.
Fallible<void> launched(const os::RunResult& r) {
  if (r.status == os::RunResult::Status::NotStarted) return failure(r.error);
  if (r.status == os::RunResult::Status::TimedOut)
    return failure(fmt::format("reg did not finish within {} s", kRegTimeout.count()));
  return {};
}

}  // namespace

std::string exit_status_text(int code) {
  auto bits = static_cast<std::uint32_t>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

commands::Result get_autostart(os::Os& os) {
  auto r = run_reg(os, {"query", kRunKey, "/v", kValueName});
  if (r.status == os::RunResult::Status::NotStarted) return commands::CommandError{"reg query failed: " + r.error};
  // Any failure of a reg that ran counts as "not registered", a wedged one included.
  return commands::Json(r.succeeded());
}

commands::Result set_autostart(os::Os& os, bool enabled) {
  if (!enabled) {
    auto r = run_reg(os, {"delete", kRunKey, "/v", kValueName, "/f"});
    if (r.status == os::RunResult::Status::NotStarted) return commands::CommandError{"reg delete failed: " + r.error};
    // A value that is not there is as good as deleted.
    return commands::Result::none();
  }
  return enable_autostart(os, {"--minimized"});
}

commands::Result enable_autostart(os::Os& os, const std::vector<std::string>& launch_args) {
  auto exe = os.self->executable_path();
  if (!exe) return commands::CommandError{"current_exe failed: the path of the running executable is unknown"};
  // The path as the system reports it, quoted so that blanks in it survive.
  std::string data = fmt::format("\"{}\"", *exe);
  for (const auto& a : launch_args)
    data += a.find_first_of(" \t\"") == std::string::npos ? " " + a : fmt::format(" \"{}\"", a);
  auto r = run_reg(os, {"add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", data, "/f"});
  if (auto ran = launched(r); !ran) return commands::CommandError{"reg add failed: " + ran.error()};
  if (r.exit_code != 0)
    return commands::CommandError{
        fmt::format("reg add exit {}: {}", exit_status_text(r.exit_code), text::lossy_utf8(r.err))};
  return commands::Result::none();
}

void register_commands(commands::Bodies& bodies) {
  bodies.sync("get_autostart", [](const commands::Args&, commands::Context& ctx) { return get_autostart(*ctx.os); });
  bodies.sync("set_autostart", [](const commands::Args& args, commands::Context& ctx) {
    return set_autostart(*ctx.os, args.boolean(0));
  });
}

}  // namespace nimbolane::autostart
