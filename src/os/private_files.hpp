#pragma once
// The elevated program's own files. We run as administrator while the user's
// folders (roaming data, the temporary folder) belong to the unelevated side
// of the same user, which can plant a link, a junction or a pipe there between
// our check and our use. So everything we later trust (the cores'
// configurations, the session file, the kill-switch state, geo data, update
// packages, the log-on task) lives in a folder only the administrators and
// the system can change, and every file in it is opened without following a
// link and replaced by writing a new file beside it and renaming.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fallible.hpp"

namespace nimbolane::os {

// How a read that met more than its bound ends its failure text.
inline constexpr std::string_view kLargerThanExpected = "is larger than expected";

// The per-user private folder below `base` (the machine's program-data
// folder): `base`/Nimbolane/`user`, each level created when missing with
// rights for the administrators and the system only, and checked on every
// call: a plain folder (no link, junction or mount point), owned by the
// administrators or the system (root on posix), with no right to change it
// granted to anybody else; on posix every folder above it must be closed to
// other users as well (or sticky). The path, or why the folder is not safe.
Fallible<std::string> open_private_state_folder(const std::string& base, const std::string& user);

// A folder inside a private folder (geo data), created when missing and
// checked the same way, without the walk above it. Fails with the bare
// description of what is wrong.
Fallible<void> ensure_private_subfolder(const std::string& path);

// The whole file at `path`, opened without following a link and without
// waiting on a pipe, refused unless it is a regular file with one name, at
// most `max_bytes` long. Nothing when there is no file.
Fallible<std::optional<std::string>> read_private_file(const std::string& path, std::size_t max_bytes);

// Replaces `path` with `bytes`: a new file beside it, created exclusively and
// without following links, written, flushed to disk and renamed over the old
// one, so a reader sees the old content or the new one, never a torn one.
Fallible<void> replace_private_file(const std::string& path, std::string_view bytes);

// Removes the file's name; a missing file is not an error, a folder is.
Fallible<void> remove_private_file(const std::string& path);

// What an earlier version left in the user's folder `folder`: the file
// `name` in it, read once with the checks above (the folder and the file
// opened without following a link, a regular file with one name, at most
// `max_bytes`) and then removed through the same handle. Nothing when there
// was none; a file that fails the checks is left where it is.
Fallible<std::optional<std::string>> take_legacy_file(const std::string& folder, const std::string& name,
                                                      std::size_t max_bytes);

// A file we create and keep open: written through the handle, read back
// through the same handle, so the bytes checked are the bytes on disk under
// our handle whatever happens to the name.
class PrivateFile {
 public:
  virtual ~PrivateFile() = default;
  virtual Fallible<void> write(std::string_view bytes) = 0;
  // Everything written so far, read through the handle.
  virtual Fallible<std::string> read_all(std::size_t max_bytes) = 0;
};

// Creates `path` exclusively (a name already there, a link included, is
// refused) without following links.
Fallible<std::unique_ptr<PrivateFile>> create_private_file(const std::string& path);

// A file's identity on its volume: device and file number (inode, or the
// volume serial and file index on Windows).
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A user's file, opened once to read without following a link (the last
// element) and without waiting on a pipe: its identity and, when asked, its
// content. Refused unless it is a regular file.
struct OpenedUserFile {
  FileIdentity identity;
  std::string bytes;
};
Fallible<OpenedUserFile> read_user_file(const std::string& path, std::size_t max_bytes);
// Only its identity (for a file the user picked that may not exist yet, nothing).
Fallible<std::optional<FileIdentity>> user_file_identity(const std::string& path);
// Writes `bytes` into the user's file at `path` through a handle opened without
// following a link, refusing it when it exists and is not the file `expected`
// (or exists at all when nothing was expected); a new file is created
// exclusively. Answers the identity of the file written.
Fallible<FileIdentity> write_user_file(const std::string& path, std::string_view bytes,
                                       const std::optional<FileIdentity>& expected);

// The folder a new file name was picked in, opened at the pick and held: the
// file is then created in that folder, not in whatever its path names by the
// time of the write (the user's side can rename the folder and put a link or
// a junction to a folder of the administrators in its place meanwhile).
class UserFolder {
 public:
  virtual ~UserFolder() = default;
  // Creates `name` (a plain name) in the folder exclusively, without following
  // a link, and writes `bytes` into it; `shown` is the path for error texts.
  // Answers the identity of the file written.
  virtual Fallible<FileIdentity> create_file(const std::string& name, const std::string& shown,
                                             std::string_view bytes) = 0;
};
Fallible<std::unique_ptr<UserFolder>> open_user_folder(const std::string& path);

}  // namespace nimbolane::os
