// Every command body of the program, by the module that owns it.
#include "app.hpp"
#include "autostart.hpp"
#include "commands/connection/config_files.hpp"
#include "commands/connection/core_start.hpp"
#include "commands/connection/kill_switch.hpp"
#include "commands/connection/presence.hpp"
#include "commands/connection/probes.hpp"
#include "commands/connection/stats.hpp"
#include "commands/connection/subscription.hpp"
#include "commands/connection/system_proxy.hpp"
#include "commands/dispatch.hpp"
#include "commands/service/account.hpp"
#include "commands/service/billing.hpp"
#include "commands/service/feedback.hpp"
#include "commands/service/stream.hpp"
#include "commands/service/support.hpp"
#include "tray.hpp"

namespace nimbolane::commands {

// Fills one table of command bodies by handing the same reference to each module's registration
// function in turn. `run` passes in an empty table and then moves it into the dispatcher, so a new
// module's bodies must be added here, before that move.
void register_all(Bodies& bodies) {
  app::register_commands(bodies);
  // `set_autostart` reads its switch by position with `args.boolean(0)`: a missing or non-Bool
  // first argument throws.
  autostart::register_commands(bodies);
  connection::register_system_proxy(bodies);
  connection::register_kill_switch(bodies);
  connection::register_core_file_commands(bodies);
  connection::register_core_routines(bodies);
  connection::register_subscription_commands(bodies);
  connection::register_presence_commands(bodies);
  connection::register_stats_commands(bodies);
  connection::register_probe_commands(bodies);
  // Only the table is passed: `run` builds the Context with the tray state afterwards, and its
  // `app` is still null then.
  tray::register_commands(bodies);
  service::register_account_commands(bodies);
  service::register_billing_commands(bodies);
  service::register_stream_commands(bodies);
  service::register_feedback_commands(bodies);
  service::register_support_commands(bodies);
}

}  // namespace nimbolane::commands
