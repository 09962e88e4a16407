#pragma once
// The single handler the shell calls for every command that is not a plug-in
// command: exact-name lookup in the command table, argument decoding by kind,
// synchronous or task execution, exactly one reply per call.
#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "fallible.hpp"

namespace nimbolane::commands {

enum class Mode { Sync, Task };

struct CommandSpec {
  std::string_view name;
  Mode mode;
  std::span<const ArgSpec> args;
};

// Every command the front end may call, with its arguments in reading order.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Reads the arguments of `spec` from `payload`; fails with the shell's
// invalid-args text for the first argument that cannot be read.
Fallible<Args> decode_args(const CommandSpec& spec, const Payload& payload);

using SyncBody = std::function<Result(const Args&, Context&)>;
using TaskBody = std::function<asio::awaitable<Result>(Args, Context&)>;

// The bodies that have been built so far, by command name. A command of the
// table without a body is answered as not found.
class Bodies {
 public:
  void sync(std::string_view name, SyncBody body);
  void task(std::string_view name, TaskBody body);
  // A task body whose calls run one at a time, each to its end, in the order
  // they were made, behind every earlier call of such a body
  // (Runtime::spawn_in_order).
  void ordered_task(std::string_view name, TaskBody body);
  const SyncBody* find_sync(std::string_view name) const;
  const TaskBody* find_task(std::string_view name) const;
  bool in_order(std::string_view name) const;

 private:
  std::map<std::string, SyncBody, std::less<>> sync_;
  std::map<std::string, TaskBody, std::less<>> task_;
  std::map<std::string, bool, std::less<>> ordered_;
};

// Fills `bodies` with every command body the program has.
void register_all(Bodies& bodies);

class Dispatcher {
 public:
  Dispatcher(Context ctx, Bodies bodies) : ctx_(ctx), bodies_(std::move(bodies)) {}

  // False when the name is not a command of the program (the call is left to
  // the shell, which rejects it); true when the call is or will be answered.
  bool dispatch_command(Call& call);

  Context& context() { return ctx_; }

 private:
  Context ctx_;
  Bodies bodies_;
};

std::string not_found_text(std::string_view name);

}  // namespace nimbolane::commands
