// Every command body of the program, by the module that owns it.
#include "app.hpp"
#include "commands/connection/config_files.hpp"
#include "commands/dispatch.hpp"

namespace nimbolane::commands {

void register_all(Bodies& bodies) {
  app::register_commands(bodies);
  connection::register_core_file_commands(bodies);
}

}  // namespace nimbolane::commands
