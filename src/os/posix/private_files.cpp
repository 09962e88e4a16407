// The private folder on the development host: root stands for the
// administrators, the folder is 0700 and root's, and every folder above it
// must be closed to other users too, since whoever may rename a folder on the
// way could put a folder of their own in its place.
//
// Built into the core (src/CMakeLists.txt): the core's path rules call it, and
// the rest of the os layer is built on the core.
#include "os/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace nimbolane::os {
namespace {

// Reads and writes files in private folders, and separately files a user has picked, with every
// outcome returned as a Fallible and error texts built from errno. Private folders are walked or
// checked through open descriptors, so the object whose owner and mode were tested is the one used
// next. The helpers at the top do the opening, checking, reading and writing, while the public
// functions choose the flags and what counts as absent. File contents pass through read_fd and
// write_fd, which deal with interrupted and partial transfers. Picked files are tied together by
// device and inode numbers, which a later write compares before it changes anything.
std::string error_text(int code) { return code == 0 ? "unknown error" : std::strerror(code); }

// Sole owner of a descriptor, with -1 for none; 0 is a valid descriptor and is closed too.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // The old descriptor moves into the source and is closed when that goes away. In the folder
    // walk below, this closes each parent at the end of its step.
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A folder nobody but root (or, for a test run without root, our own user)
// can change.
std::optional<std::string> not_closed(const struct stat& st, bool allow_sticky) {
  // The caller passes the result of fstat on an open descriptor, so the answer still holds for
  // that folder if its name is moved afterwards.
  if (!S_ISDIR(st.st_mode)) return std::string("not a folder");
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return std::string("owned by another user");
  bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky folder others may add entries but not rename or delete ours. Mode 1777 therefore
  // passes with allow_sticky and is refused without it, while 0775 is refused either way.
  if (open_to_others && !(allow_sticky && (st.st_mode & S_ISVTX))) return std::string("writable by other users");
  return std::nullopt;
}

// Names that pass are joined to an open folder, so a slash or a dot name, which could lead out of
// that folder, is refused.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// "/a/b" gives "/a" and "b", "/a" gives "/" and "a", and a bare "a" gives "." and "a". A trailing
// slash leaves an empty name, which plain_name then refuses.
std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Only the last component is held to being no link; links higher up in the path are followed when
// the parent is opened.
Fallible<Fd> open_folder_no_follow(const std::string& path) {
  auto [parent, name] = split(path);
  Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failure(path + ": " + error_text(errno));
  Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) {
    // Kept before fstatat, which may overwrite errno.
    int code = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together, Linux can answer ENOTDIR for a link, so ELOOP
    // alone would miss it and the name itself is looked at as well.
    if (code == ELOOP || (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)))
      return failure(path + " is a link");
    return failure(path + ": " + error_text(code));
  }
  return f;
}

Fallible<Fd> open_regular(const std::string& path, int flags) {
  // Without O_NONBLOCK, opening a pipe that has no peer would hang here, before its type could be
  // checked.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int code = errno;
    if (code == ELOOP) return failure(path + " is a link");
    return failure(path + ": " + error_text(code));
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure(path + ": " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure(path + " is not a regular file");
  // Reads from here on may block as a file's do; a pipe was refused above.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return f;
}

// Reads by explicit offset from byte 0, leaving the descriptor's own position alone. A file that
// was just written through the same descriptor therefore comes back whole.
Fallible<std::string> read_fd(int fd, const std::string& path, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(path + ": " + error_text(errno));
    if (n == 0) break;
    // Checked before appending, so the result stays within the limit: with max_bytes 10, a 10-byte
    // file is returned and an 11-byte one fails. Counting the bytes read also catches a file that
    // grows meanwhile.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return failure(path + " " + std::string(kLargerThanExpected));
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// Starts at the descriptor's current position, so successive calls append to one another. After a
// failure, part of the bytes may already be in the file.
Fallible<void> write_fd(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(path + ": " + error_text(errno));
    // A write may take less than it was given: if 4 of 10 bytes go out, the loop continues with
    // the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// For "state" this gives something like ".state.1234-0-5678.tmp". The process id separates
// processes and the counter separates calls within one; a clash would still be refused by the
// caller's O_EXCL.
std::string temp_name(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(rd() & 0xffffff) + ".tmp";
}

// Works on the descriptor alone once created; the path is kept for error messages.
class PosixPrivateFile final : public PrivateFile {
 public:
  PosixPrivateFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fallible<void> write(std::string_view bytes) override { return write_fd(fd_.fd, path_, bytes); }
  Fallible<std::string> read_all(std::size_t max_bytes) override { return read_fd(fd_.fd, path_, max_bytes); }

 private:
  Fd fd_;
  std::string path_;
};

// An inode number is unique only within its device, so both are needed to tell two files apart.
FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Walks from "/" one level at a time, creating what is missing and checking each level before
// entering the next. A failure part way leaves the folders already created in place.
Fallible<std::string> open_private_state_folder(const std::string& base, const std::string& user) {
  if (base.empty() || base[0] != '/') return failure("the program-data folder is not an absolute path");
  if (!plain_name(user)) return failure("the user's name is not a plain folder name");
  // Every folder from the root down: none may be a link or open to others.
  std::vector<std::string> parts;
  // Empty parts and "." are dropped: "/var//lib" yields "var" and "lib". The bound includes
  // base.size() so that a base of "/" passes through once and adds nothing.
  for (size_t at = 1; at <= base.size();) {
    size_t slash = base.find('/', at);
    if (slash == std::string::npos) slash = base.size();
    std::string part = base.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      if (part == "..") return failure("the program-data folder is not a plain path");
      parts.push_back(part);
    }
    at = slash + 1;
  }
  parts.emplace_back("nimbolane");
  parts.push_back(user);
  // Each further level is opened relative to the descriptor of the one above, so renaming a folder
  // already passed cannot divert the walk.
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failure(error_text(errno));
  std::string shown;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    shown += "/" + name;
    // True for the last two parts: with "/var/lib" and user "bob" there are four, and indexes 2
    // and 3 are ours.
    bool ours = i + 2 >= parts.size();
    // The base may be missing on a fresh host; the two levels of ours are made closed.
    if (::mkdirat(dir.fd, name.c_str(), ours ? 0700 : 0755) != 0 && errno != EEXIST)
      return failure(shown + ": " + error_text(errno));
    Fd next(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      int code = errno;
      struct stat lst {};
      if (code == ELOOP || (::fstatat(dir.fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)))
        return failure(shown + " is a link");
      return failure(shown + ": " + error_text(code));
    }
    struct stat st {};
    if (::fstat(next.fd, &st) != 0) return failure(shown + ": " + error_text(errno));
    // Sticky shared folders are accepted on the way down, but not for the two levels of ours.
    if (auto why = not_closed(st, !ours)) return failure(shown + ": " + *why);
    if (ours && (st.st_mode & 0077) != 0) {
      // Ours and closed to changes, yet readable: the files hold secrets.
      if (::fchmod(next.fd, 0700) != 0) return failure(shown + ": " + error_text(errno));
    }
    dir = std::move(next);
  }
  // The path as walked, without doubled slashes or dots, such as "/var/lib/nimbolane/bob".
  return shown;
}

Fallible<void> ensure_private_subfolder(const std::string& path) {
  // The bare description: callers say which folder it was.
  auto [parent, name] = split(path);
  if (!plain_name(name)) return failure("not a plain folder name");
  // An existing entry is no error yet; the open and the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return failure(error_text(errno));
  Fd f(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return failure(errno == ELOOP ? std::string("a link") : error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(error_text(errno));
  if (auto why = not_closed(st, false)) return failure(*why);
  return {};
}

// An empty optional means there is no such file, which differs from a present file with no bytes.
Fallible<std::optional<std::string>> read_private_file(const std::string& path, std::size_t max_bytes) {
  // This open only finds out whether the name is absent, since open_regular would report ENOENT as
  // a plain failure.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd >= 0) ::close(fd);
  auto f = open_regular(path, O_RDONLY);
  if (!f) return f.failure();
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return failure(path + ": " + error_text(errno));
  // A second name could lie in a folder with looser rules, and the contents could be changed
  // through it.
  if (st.st_nlink != 1) return failure(path + " has other names (hard links)");
  auto bytes = read_fd(f->fd, path, max_bytes);
  if (!bytes) return bytes.failure();
  return std::optional<std::string>(std::move(*bytes));
}

// Writes a complete temporary file beside the target, then renames it over the name. A reader
// opening the name gets either the old contents or the new, not a mixture, and a link at the name
// is replaced rather than followed.
Fallible<void> replace_private_file(const std::string& path, std::string_view bytes) {
  auto [parent, name] = split(path);
  if (!plain_name(name)) return failure(path + ": not a plain file name");
  auto dir = open_folder_no_follow(parent);
  if (!dir) return dir.failure();
  std::string tmp = temp_name(name);
  Fd f(::openat(dir->fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return failure(path + ": " + error_text(errno));
  auto discard = [&] { ::unlinkat(dir->fd, tmp.c_str(), 0); };
  if (auto w = write_fd(f.fd, path, bytes); !w) {
    discard();
    return w;
  }
  // The data must reach the disk before the rename, or a crash could leave the name on a file
  // whose contents were never stored.
  if (::fsync(f.fd) != 0) {
    // Saved first because the unlink in discard may change errno.
    int code = errno;
    discard();
    return failure(path + ": " + error_text(code));
  }
  if (::renameat(dir->fd, tmp.c_str(), dir->fd, name.c_str()) != 0) {
    int code = errno;
    discard();
    return failure(path + ": " + error_text(code));
  }
  return {};
}

// A file already gone counts as success. A link is removed itself, and its target stays.
Fallible<void> remove_private_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(path + ": " + error_text(errno));
  return {};
}

// Returns the contents and then removes the name, so a failed read leaves the file where it was. A
// missing folder and a missing file both give an empty optional, and a removal that fails does not
// lose the bytes already read.
Fallible<std::optional<std::string>> take_legacy_file(const std::string& folder, const std::string& name,
                                                      std::size_t max_bytes) {
  if (!plain_name(name)) return failure(name + ": not a plain file name");
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(folder + (errno == ELOOP || errno == ENOTDIR ? " is not a plain folder" : ": " + error_text(errno)));
  }
  std::string shown = folder + "/" + name;
  Fd f(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return failure(shown + (errno == ELOOP ? " is a link" : ": " + error_text(errno)));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(shown + ": " + error_text(errno));
  if (!S_ISREG(st.st_mode)) return failure(shown + " is not a regular file");
  if (st.st_nlink != 1) return failure(shown + " has other names (hard links)");
  auto bytes = read_fd(f.fd, shown, max_bytes);
  if (!bytes) return bytes.failure();
  // The name is removed only while it still names the file that was read.
  struct stat now {};
  if (::fstatat(dir.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
      now.st_ino == st.st_ino)
    ::unlinkat(dir.fd, name.c_str(), 0);
  return std::optional<std::string>(std::move(*bytes));
}

// An existing name is a failure, not reused. Opened for both directions because the returned
// object offers read_all as well as write.
Fallible<std::unique_ptr<PrivateFile>> create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(path + ": " + error_text(errno));
  return std::unique_ptr<PrivateFile>(std::make_unique<PosixPrivateFile>(Fd(fd), path));
}

Fallible<OpenedUserFile> read_user_file(const std::string& path, std::size_t max_bytes) {
  auto f = open_regular(path, O_RDONLY);
  if (!f) return f.failure();
  // Taken from the descriptor that is read below, so identity and bytes belong to the same file
  // even if the name is reassigned.
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) return failure(path + ": " + error_text(errno));
  auto bytes = read_fd(f->fd, path, max_bytes);
  if (!bytes) return bytes.failure();
  return OpenedUserFile{identity_of(st), std::move(*bytes)};
}

// Uses lstat, so a dangling link is reported as a link instead of passing for an absent file.
Fallible<std::optional<FileIdentity>> user_file_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>();
    return failure(path + ": " + error_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return failure(path + " is a link");
  if (!S_ISREG(st.st_mode)) return failure(path + " is not a regular file");
  return std::optional<FileIdentity>(identity_of(st));
}

// With an identity, the existing file is overwritten in place and keeps its inode; without one,
// the name must still be free. Either way the identity of the file written is returned.
Fallible<FileIdentity> write_user_file(const std::string& path, std::string_view bytes,
                                       const std::optional<FileIdentity>& expected) {
  Fd f;
  if (expected) {
    auto opened = open_regular(path, O_WRONLY);
    if (!opened) return opened.failure();
    f = std::move(*opened);
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return failure(path + ": " + error_text(errno));
    // Opened without O_TRUNC so that a mismatch returns here with the other file's contents
    // untouched; the ftruncate comes only after the match.
    if (!(identity_of(st) == *expected)) return failure(path + " is not the file that was picked");
    if (::ftruncate(f.fd, 0) != 0) return failure(path + ": " + error_text(errno));
  } else {
    // Created by us here and now: whatever took the name meanwhile is refused.
    f = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) return failure(path + ": " + error_text(errno));
  }
  if (auto w = write_fd(f.fd, path, bytes); !w) return w.failure();
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return failure(path + ": " + error_text(errno));
  return identity_of(st);
}

namespace {

// Holds the folder itself rather than its path, so files still land in it if it is renamed while
// this object lives.
class PosixUserFolder final : public UserFolder {
 public:
  explicit PosixUserFolder(Fd dir) : dir_(std::move(dir)) {}
  // The shown text serves only the messages; the file is placed by name under the held folder, and
  // a name already taken is refused.
  Fallible<FileIdentity> create_file(const std::string& name, const std::string& shown,
                                     std::string_view bytes) override {
    if (!plain_name(name)) return failure(shown + ": not a plain file name");
    Fd f(::openat(dir_.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) return failure(shown + ": " + error_text(errno));
    if (auto w = write_fd(f.fd, shown, bytes); !w) return w.failure();
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return failure(shown + ": " + error_text(errno));
    return identity_of(st);
  }

 private:
  Fd dir_;
};

}  // namespace

Fallible<std::unique_ptr<UserFolder>> open_user_folder(const std::string& path) {
  // Followed as it is now: this is the folder the user is looking at in the dialog.
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return failure(path + ": " + error_text(errno));
  // The descriptor passes to the returned object, which closes it when destroyed.
  return std::unique_ptr<UserFolder>(std::make_unique<PosixUserFolder>(std::move(dir)));
}

}  // namespace nimbolane::os
