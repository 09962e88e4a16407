#pragma once
// A scripted stand-in for the os layer: tests set what the system reports and
// read back what the program asked of it.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/os.hpp"

namespace nimbolane::fakes {

// Thrown by FakeSelf::exit_process so a test can observe the exit and unwind.
struct ProcessExit {
  int code;
};

class FakeElevation : public os::Elevation {
 public:
  bool elevated = true;
  bool runas_succeeds = true;
  struct Launch {
    std::string file, parameters;
  };
  std::vector<Launch> launches;
  bool is_elevated() override { return elevated; }
  bool shell_execute_runas(const std::string& file, const std::string& parameters) override {
    launches.push_back({file, parameters});
    return runas_succeeds;
  }
};

class FakeSelf : public os::Self {
 public:
  std::optional<std::string> exe = "C:\\Program Files\\Nimbolane\\nimbolane.exe";
  std::vector<unsigned> sleeps;
  std::optional<std::string> executable_path() override { return exe; }
  [[noreturn]] void exit_process(int code) override { throw ProcessExit{code}; }
  void sleep_ms(unsigned ms) override { sleeps.push_back(ms); }
};

class FakeEnvironment : public os::Environment {
 public:
  std::map<std::string, std::string> vars;
  std::optional<std::string> get(const std::string& name) override {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) override { vars[name] = value; }
};

class FakeKnownFolders : public os::KnownFolders {
 public:
  std::optional<std::string> roaming = "C:\\Users\\tester\\AppData\\Roaming";
  std::optional<std::string> local = "C:\\Users\\tester\\AppData\\Local";
  std::optional<std::string> temp = "C:\\Users\\tester\\AppData\\Local\\Temp";
  std::optional<std::string> roaming_app_data() override { return roaming; }
  std::optional<std::string> local_app_data() override { return local; }
  std::optional<std::string> temp_dir() override { return temp; }
};

// Records every argument vector and answers from a script: the first rule
// whose program and leading arguments match gives the result.
class FakeRunner : public os::ProcessRunner {
 public:
  struct Rule {
    std::vector<std::string> prefix;  // argv[0] and the leading arguments to match
    os::RunResult result;
  };
  std::vector<Rule> rules;
  std::vector<std::vector<std::string>> calls;
  std::vector<os::RunOptions> options;

  static os::RunResult exited(int code, std::string out = "", std::string err = "") {
    os::RunResult r;
    r.status = os::RunResult::Status::Exited;
    r.exit_code = code;
    r.out = std::move(out);
    r.err = std::move(err);
    return r;
  }
  static os::RunResult not_started(std::string why = "The system cannot find the file specified.") {
    os::RunResult r;
    r.error = std::move(why);
    return r;
  }
  void on(std::vector<std::string> prefix, os::RunResult result) { rules.push_back({std::move(prefix), std::move(result)}); }

  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& opts = {}) override {
    calls.push_back(argv);
    options.push_back(opts);
    for (auto& r : rules) {
      if (r.prefix.size() > argv.size()) continue;
      bool match = true;
      for (size_t i = 0; i < r.prefix.size() && match; ++i) match = r.prefix[i] == argv[i];
      if (match) return r.result;
    }
    return not_started();
  }
};

struct FakeOs {
  FakeElevation elevation;
  FakeSelf self;
  FakeEnvironment env;
  FakeKnownFolders folders;
  FakeRunner runner;
  os::Os os{&elevation, &self, &env, &folders, &runner};
};

}  // namespace nimbolane::fakes
