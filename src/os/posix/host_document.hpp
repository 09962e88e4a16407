#pragma once
// One JSON document of the emulated Windows state in the host root, shared by
// the program's os layer and the stand-ins, which run as separate processes
// and may touch it at the same time. Readers take a shared lock, writers an
// exclusive one on a lock file beside it, and a write replaces the document
// through a temporary file and a rename, so that nobody ever reads half of it.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "fallible.hpp"

namespace nimbolane::os::posix {

class HostDocument {
 public:
  // `file_name` is relative to host_root(), read afresh at every access so that
  // a change of NIMBOLANE_HOST_ROOT takes effect at once.
  explicit HostDocument(std::string file_name) : file_name_(std::move(file_name)) {}

  std::string path() const;

  // The document, or null when it does not exist yet; fails when it cannot be
  // read or is not JSON.
  Fallible<nlohmann::json> read() const;

  // Reads the document (null when absent) and hands it to `change`, all under
  // the exclusive lock; writes it back when `change` answers true. A document
  // that cannot be read is not handed over, and the update fails.
  Fallible<void> update(const std::function<bool(nlohmann::json&)>& change) const;

 private:
  std::string file_name_;
};

}  // namespace nimbolane::os::posix
