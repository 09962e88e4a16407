// The schtasks stand-in, run as a real process, held to Microsoft's command
// reference for schtasks create, query and delete: the tool's SUCCESS and
// ERROR lines, its exit codes (0, and 1 for every refusal), a task file that
// must be UTF-16 with its byte-order mark, task names without regard to case,
// and a task that exists being replaced only with /F.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devhost/host_support.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::host_support {
namespace {

constexpr const char* kNotFound = "ERROR: The system cannot find the file specified.\r\n";

// A task definition as Windows' tool takes it: UTF-16 (little-endian) after its byte-order mark.
std::string utf16_file(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

const std::string kTask =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
    "<Actions><Exec><Command>C:\\Program Files\\Nimbolane\\nimbolane.exe</Command></Exec></Actions></Task>";

class SchtasksStandIn : public HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    env.unset("NIMBOLANE_SCHTASKS_FAULT");
  }
  os::RunResult schtasks(std::vector<std::string> args) {
    args.insert(args.begin(), devhost("schtasks"));
    return runner.run(args);
  }
  std::string definition(const std::string& name, const std::string& bytes) {
    std::string path = (root.path() / (name + ".xml")).string();
    write_file(path, bytes);
    return path;
  }
  os::posix::PosixRunner runner;
};

TEST_F(SchtasksStandIn, CreateQueryDeleteAnswerAsTheToolDoes) {
  std::string file = definition("task", utf16_file(kTask));
  auto created = schtasks({"/Create", "/TN", "Nimbolane", "/XML", file});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out, "SUCCESS: The scheduled task \"Nimbolane\" has successfully been created.\r\n");

  // The list form: the folder, the header row and its rule, then one row per task.
  auto found = schtasks({"/Query", "/TN", "Nimbolane"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_NE(found.out.find("Folder: \\\r\n"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("TaskName"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Next Run Time"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("Status"), std::string::npos) << found.out;
  EXPECT_NE(found.out.find("\r\nNimbolane "), std::string::npos) << found.out;

  auto deleted = schtasks({"/Delete", "/TN", "Nimbolane", "/F"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(deleted.out, "SUCCESS: The scheduled task \"Nimbolane\" was successfully deleted.\r\n");

  for (const auto& args : std::vector<std::vector<std::string>>{{"/Query", "/TN", "Nimbolane"},
                                                                {"/Delete", "/TN", "Nimbolane", "/F"}}) {
    auto gone = schtasks(args);
    EXPECT_EQ(gone.exit_code, 1) << args[0];
    EXPECT_EQ(gone.out, "") << args[0];
    EXPECT_EQ(gone.err, kNotFound) << args[0];
  }
}

TEST_F(SchtasksStandIn, NamesAndOptionsCompareWithoutRegardToCase) {
  std::string file = definition("task", utf16_file(kTask));
  ASSERT_EQ(schtasks({"-create", "-tn", "NimboLane", "-xml", file}).exit_code, 0);
  EXPECT_EQ(schtasks({"/QUERY", "/tn", "nimbolane"}).exit_code, 0);
  // The same task under another spelling exists already: only /F replaces it.
  auto again = schtasks({"/Create", "/TN", "NIMBOLANE", "/XML", file});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("ERROR: ")) << again.err;
  EXPECT_EQ(schtasks({"/Create", "/TN", "NIMBOLANE", "/XML", file, "/F"}).exit_code, 0);
}

TEST_F(SchtasksStandIn, RefusesWhatTheToolRefuses) {
  std::string utf8 = definition("utf8", kTask);
  std::string utf16 = definition("utf16", utf16_file(kTask));
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"a task file without its UTF-16 byte-order mark", {"/Create", "/TN", "T", "/XML", utf8}},
      {"a task file that is not there", {"/Create", "/TN", "T", "/XML", (root.path() / "none.xml").string()}},
      {"an option the tool does not know", {"/Create", "/TN", "T", "/XML", utf16, "/Bogus"}},
      {"no task name", {"/Create", "/XML", utf16}},
      {"no verb", {"/TN", "T"}},
  };
  for (const Case& c : cases) {
    auto r = schtasks(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with("ERROR: ") && r.err.ends_with("\r\n")) << c.what << ": " << r.err;
  }
  // Nothing refused left a task behind.
  EXPECT_EQ(schtasks({"/Query", "/TN", "T"}).err, kNotFound);
}

}  // namespace
}  // namespace nimbolane::host_support
