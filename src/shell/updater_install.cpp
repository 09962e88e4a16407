#include "shell/updater_install.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#endif

#include "os/run.hpp"
#include "shell/updater.hpp"
#include "text/paths.hpp"

namespace nimbolane::shell::updater {

#ifndef _WIN32
// On Windows the package is the signed installer, which the Windows shell runs.
Fallible<void> replace_program_folder(os::ProcessRunner& runner, const std::string& program_file,
                                      const std::string& package) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path exe = text::to_path(program_file);
  fs::path folder = exe.parent_path();
  if (folder.empty() || !fs::is_directory(folder, ec)) return failure("the program's folder is not known");
  fs::path staged = folder;
  staged += ".update";
  fs::remove_all(staged, ec);
  if (!fs::create_directory(staged, ec))
    return failure(fmt::format("could not make a folder beside the program's: {}", ec.message()));
  auto discard = [&staged] {
    std::error_code e;
    fs::remove_all(staged, e);
  };

  os::RunOptions opts;
  opts.timeout = kUnpackTimeout;
  auto unpacked = runner.run({"tar", "-xzf", package, "-C", text::path_text(staged), "--no-same-owner"}, opts);
  if (!unpacked.succeeded()) {
    discard();
    if (unpacked.status == os::RunResult::Status::TimedOut) return failure("unpacking the update took too long");
    if (unpacked.status == os::RunResult::Status::NotStarted)
      return failure(fmt::format("could not unpack the update: {}", unpacked.error));
    return failure(fmt::format("could not unpack the update: {}", unpacked.err.empty() ? "tar failed" : unpacked.err));
  }
  if (!fs::is_regular_file(staged / exe.filename(), ec)) {
    discard();
    return failure(fmt::format("the update package does not hold the program {}", text::path_text(exe.filename())));
  }
  // One step: the new folder and the running one trade places.
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    int err = errno;
    discard();
    return failure(fmt::format("could not put the update in place: {}", std::strerror(err)));
  }
  // What is left at the staging name is the old program; the running process keeps its open files.
  discard();
  return {};
}
#endif

}  // namespace nimbolane::shell::updater
