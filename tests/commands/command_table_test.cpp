// The front end keeps its own typed copy of the command table; it is held
// against web/src/test/backendCommands.json by the front end's tests, and that
// file is held against the dispatcher here. A command renamed or added on one
// side only fails on the side that forgot it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "commands/dispatch.hpp"

namespace nimbolane::commands {
namespace {

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "text";
    case Kind::OptText:
      return "optText";
    case Kind::Bool:
      return "bool";
    case Kind::U16:
      return "u16";
    case Kind::OptU32:
      return "optU32";
    case Kind::OptBool:
      return "optBool";
    case Kind::I64:
      return "i64";
  }
  return "unknown";
}

Json table_as_json() {
  Json rows = Json::array();
  for (const CommandSpec& c : command_table()) {
    Json args = Json::array();
    for (const ArgSpec& a : c.args) args.push_back(Json::array({a.key, kind_name(a.kind)}));
    rows.push_back({{"name", c.name}, {"mode", c.mode == Mode::Sync ? "sync" : "task"}, {"args", args}});
  }
  return rows;
}

TEST(CommandTable, FrontEndCopyMatchesTheDispatcher) {
  const std::string path = std::string(NIMBOLANE_SOURCE_DIR) + "/web/src/test/backendCommands.json";
  const Json table = table_as_json();
  if (std::getenv("NIMBOLANE_WRITE_COMMAND_TABLE") != nullptr) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << table.dump(2) << '\n';
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  const Json copy = Json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(copy.is_discarded()) << path << " is not JSON";
  EXPECT_EQ(copy, table) << path
                         << " differs from the dispatcher's table: rewrite it with NIMBOLANE_WRITE_COMMAND_TABLE=1 "
                            "ctest -R CommandTable, then bring web/src/bridge/commands.ts in line";
}

}  // namespace
}  // namespace nimbolane::commands
