// schtasks for the development host, over the host root's emulated task
// store (tasks/<name>.xml, the definition as it was handed over), for the
// arguments the program uses:
//
//   schtasks /Create /TN name /XML file [/F]
//   schtasks /Query /TN name
//   schtasks /Delete /TN name /F
//
// Options are case-insensitive and may start with "/" or "-"; task names
// compare without regard to case. A task file must be UTF-16 with its
// byte-order mark, as Windows' tool requires. NIMBOLANE_SCHTASKS_FAULT=denied
// refuses every change the way a missing right does.
//
// Written from Microsoft's public command reference for schtasks create, query
// and delete (Windows Commands, learn.microsoft.com) and the Task Scheduler
// schema of the task XML.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "os/posix/host_root.hpp"
#include "text/ascii.hpp"

namespace {

namespace fs = std::filesystem;

void out(const std::string& s) { std::fprintf(stdout, "%s\r\n", s.c_str()); }
int fail(const std::string& s) {
  std::fprintf(stderr, "ERROR: %s\r\n", s.c_str());
  return 1;
}

fs::path task_file(const std::string& name) {
  return fs::path(nimbolane::os::posix::host_root()) / "tasks" / (nimbolane::text::ascii_lowered(name) + ".xml");
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool denied() {
  const char* f = std::getenv("NIMBOLANE_SCHTASKS_FAULT");
  return f != nullptr && std::string(f) == "denied";
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb;
  std::optional<std::string> name, xml;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string opt = a.size() > 1 && (a[0] == '/' || a[0] == '-') ? nimbolane::text::ascii_lowered(a.substr(1)) : "";
    if (opt == "create" || opt == "query" || opt == "delete") {
      verb = opt;
    } else if ((opt == "tn" || opt == "xml") && i + 1 < argc) {
      (opt == "tn" ? name : xml) = argv[++i];
    } else if (opt == "f") {
      force = true;
    } else {
      return fail("Invalid argument/option - '" + a + "'.\r\nType \"SCHTASKS /?\" for usage.");
    }
  }
  if (verb.empty() || !name || name->empty()) return fail("Invalid syntax.\r\nType \"SCHTASKS /?\" for usage.");
  fs::path file = task_file(*name);
  std::error_code ec;

  if (verb == "query") {
    if (!fs::exists(file)) return fail("The system cannot find the file specified.");
    out("");
    out("Folder: \\");
    out("TaskName                                 Next Run Time          Status");
    out("======================================== ====================== ===============");
    out(*name + std::string(name->size() < 41 ? 41 - name->size() : 1, ' ') + "N/A                    Ready");
    return 0;
  }
  if (verb == "delete") {
    if (!force) return fail("this stand-in deletes only with /F.");
    if (!fs::exists(file)) return fail("The system cannot find the file specified.");
    if (denied()) return fail("Access is denied.");
    fs::remove(file, ec);
    out("SUCCESS: The scheduled task \"" + *name + "\" was successfully deleted.");
    return 0;
  }
  // create
  if (!xml) return fail("Invalid syntax. Mandatory option '/TR' is missing.\r\nType \"SCHTASKS /?\" for usage.");
  if (!fs::exists(*xml)) return fail("The system cannot find the file specified.");
  std::string definition = read_all(*xml);
  if (definition.size() < 2 || definition.compare(0, 2, "\xFF\xFE") != 0)
    return fail("The task XML is malformed.\r\n(1,1)::ERROR: incorrect document syntax");
  if (denied()) return fail("Access is denied.");
  if (fs::exists(file) && !force) return fail("Cannot create a file when that file already exists.");
  fs::create_directories(file.parent_path(), ec);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << definition;
  out("SUCCESS: The scheduled task \"" + *name + "\" has successfully been created.");
  return 0;
}
