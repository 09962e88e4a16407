#pragma once
// The user's files the page may have us read or write: only those the user
// picked in a file dialog during this run. We run as administrator, so a path
// alone would let the page (or whoever changes the user's folder after the
// dialog) reach any file; each pick is held with the identity the file had
// when it was picked, and every later use opens the path without following a
// link and refuses a file that is not that one. A new name has no identity
// yet: its folder is opened at the pick and held, and the file is created in
// that folder, whatever the folder's path names by the time of the write.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fallible.hpp"
#include "os/private_files.hpp"

namespace nimbolane::picked {

class PickedFiles {
 public:
  // Records a path the dialog answered, with the file's identity, or for a
  // name that does not exist yet (a save dialog's new name) its folder, held
  // open. A path that is a link or not a plain file is not admitted.
  void admit(const std::string& path);
  bool allows(const std::string& path) const;
  // The picked file's content, read through one handle that is checked to be
  // the picked file; "forbidden path: …" for anything else.
  Fallible<std::string> read(const std::string& path, std::size_t max_bytes);
  // Writes the picked file (creating it when it was picked as a new name).
  Fallible<void> write(const std::string& path, std::string_view bytes);

 private:
  mutable std::mutex mu_;
  struct Pick {
    std::optional<os::FileIdentity> identity;
    // Only for a new name, until the file is created.
    std::shared_ptr<os::UserFolder> folder;
  };
  std::map<std::string, Pick> admitted_;
};

// The one set of the process: the dialogs fill it, the file and upload
// commands read it.
PickedFiles& picked_files();

}  // namespace nimbolane::picked
