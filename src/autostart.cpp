#include "autostart.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "commands/dispatch.hpp"
#include "fallible.hpp"
#include "os/private_files.hpp"
#include "paths.hpp"
#include "text/ascii.hpp"
#include "text/paths.hpp"
#include "text/utf8.hpp"

namespace nimbolane::autostart {
namespace {

// schtasks and reg answer in well under a second; the bound only keeps a
// wedged one from holding the event loop for ever.
constexpr std::chrono::seconds kToolTimeout{30};

os::RunResult run_tool(os::Os& os, const char* tool, std::vector<std::string> args) {
  args.insert(args.begin(), tool);
  os::RunOptions options;
  options.timeout = kToolTimeout;
  return os.runner->run(args, options);
}

// A tool that could not be started, or that had to be killed, gives the text
// of "{verb} failed: ..."; nothing when it ran to its end.
std::optional<std::string> launch_failure(const os::RunResult& r, const char* tool) {
  if (r.status == os::RunResult::Status::NotStarted) return r.error;
  if (r.status == os::RunResult::Status::TimedOut)
    return fmt::format("{} did not finish within {} s", tool, kToolTimeout.count());
  return std::nullopt;
}

// An earlier version started the program from the Run key, which Windows
// skips for a program that needs administrator rights; the value only misleads.
void remove_run_value(os::Os& os) { run_tool(os, "reg", {"delete", kRunKey, "/v", kValueName, "/f"}); }

std::string xml_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// UTF-16 little-endian with its byte-order mark, as schtasks reads a task file.
std::string utf16le_with_bom(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t unit : text::utf8_to_utf16(utf8)) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return out;
}

}  // namespace

std::string logon_task_xml(const std::string& exe, const std::optional<std::string>& user,
                           const std::vector<std::string>& args) {
  // Quoted only where a blank or quote would split the argument.
  std::string arguments;
  for (const auto& a : args) {
    if (!arguments.empty()) arguments += ' ';
    arguments += a.find_first_of(" \t\"") == std::string::npos ? a : fmt::format("\"{}\"", a);
  }
  std::string user_id = user ? fmt::format("<UserId>{}</UserId>", xml_escaped(*user)) : std::string();
  // No time limit: the default would end the program after three days. And
  // the priority of an ordinary start (5: normal class, normal threads): the
  // default, 7, runs the program and the cores it starts below normal.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
      "  <Triggers><LogonTrigger><Enabled>true</Enabled>{0}</LogonTrigger></Triggers>\r\n"
      "  <Principals><Principal id=\"Author\">{0}<LogonType>InteractiveToken</LogonType>"
      "<RunLevel>HighestAvailable</RunLevel></Principal></Principals>\r\n"
      "  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
      "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
      "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Priority>5</Priority><Enabled>true</Enabled></Settings>\r\n"
      "  <Actions Context=\"Author\"><Exec><Command>{1}</Command><Arguments>{2}</Arguments></Exec>"
      "</Actions>\r\n"
      "</Task>\r\n",
      user_id, xml_escaped(exe), xml_escaped(arguments));
}

std::string exit_status_text(int code) {
  auto bits = static_cast<std::uint32_t>(code);
  if (bits & 0x80000000u) return fmt::format("exit code: {:#x}", bits);
  return fmt::format("exit code: {}", code);
}

commands::Result get_autostart(os::Os& os) {
  auto r = run_tool(os, "schtasks", {"/Query", "/TN", kTaskName});
  if (r.status == os::RunResult::Status::NotStarted)
    return commands::CommandError{"schtasks query failed: " + r.error};
  // Any failure of a schtasks that ran counts as "not registered", a wedged one included.
  return commands::Json(r.succeeded());
}

commands::Result set_autostart(os::Os& os, bool enabled) {
  if (!enabled) {
    auto r = run_tool(os, "schtasks", {"/Delete", "/TN", kTaskName, "/F"});
    if (r.status == os::RunResult::Status::NotStarted)
      return commands::CommandError{"schtasks delete failed: " + r.error};
    // A task that is not there is as good as deleted.
    remove_run_value(os);
    return commands::Result::none();
  }
  return enable_autostart(os, {"--minimized"});
}

commands::Result enable_autostart(os::Os& os, const std::vector<std::string>& launch_args) {
  auto exe = os.self->executable_path();
  if (!exe) return commands::CommandError{"current_exe failed: the path of the running executable is unknown"};
  // schtasks runs elevated and reads the definition back by name: it is kept
  // where only the administrators can change it between our write and its read.
  auto dir = paths::app_data_dir(os);
  if (auto* e = std::get_if<commands::CommandError>(&dir))
    return commands::CommandError{"schtasks create failed: " + e->text};

  std::optional<std::string> user;
  auto name = os.env->get("USERNAME");
  auto domain = os.env->get("USERDOMAIN");
  if (name && !name->empty()) user = domain && !domain->empty() ? *domain + "\\" + *name : *name;
  std::string file = paths::in_app_data(std::get<std::string>(dir), paths::kLogonTaskFile);
  if (!paths::replace_file(file, utf16le_with_bom(text::lossy_utf8(logon_task_xml(*exe, user, launch_args)))))
    return commands::CommandError{"schtasks create failed: the task definition could not be written"};
  auto r = run_tool(os, "schtasks", {"/Create", "/TN", kTaskName, "/XML", file, "/F"});
  (void)os::remove_private_file(file);
  if (auto why = launch_failure(r, "schtasks")) return commands::CommandError{"schtasks create failed: " + *why};
  if (r.exit_code != 0)
    return commands::CommandError{
        fmt::format("schtasks create exit {}: {}", exit_status_text(r.exit_code), text::lossy_utf8(r.err))};
  remove_run_value(os);
  return commands::Result::none();
}

commands::Result get_autostart_account(os::Os& os) {
  auto signed_in = os.elevation->session_account();
  auto runs_as = os.elevation->process_account();
  // Account names compare without regard to case, as Windows compares them.
  if (!signed_in || !runs_as || text::ascii_iequal(*signed_in, *runs_as)) return commands::Json(nullptr);
  return commands::Json{{"signedIn", *signed_in}, {"runsAs", *runs_as}};
}

void register_commands(commands::Bodies& bodies) {
  bodies.sync("get_autostart_account",
              [](const commands::Args&, commands::Context& ctx) { return get_autostart_account(*ctx.os); });
  bodies.sync("get_autostart", [](const commands::Args&, commands::Context& ctx) { return get_autostart(*ctx.os); });
  bodies.sync("set_autostart", [](const commands::Args& args, commands::Context& ctx) {
    return set_autostart(*ctx.os, args.boolean(0));
  });
}

}  // namespace nimbolane::autostart
