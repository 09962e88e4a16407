/*
 * Maps each normalised path to what stood there when it was admitted, and refuses reads and writes
 * for paths not in the map. Both copy what they need from the entry under the lock and do the file
 * work after releasing it, so slow disk access does not block other callers. A successful write
 * stores the resulting identity for later calls.
 */
#include "picked_files.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "text/paths.hpp"

namespace nimbolane::picked {
namespace {

// One spelling per path: absolute, without "." or "..". Links are not
// resolved here: what the path names is settled by the identity check.
std::optional<std::string> normal_path(const std::string& utf8) {
  std::filesystem::path p = text::to_path(utf8);
  if (utf8.empty() || !p.is_absolute()) return std::nullopt;
  return text::path_text(p.lexically_normal());
}

Failure forbidden(const std::string& path) { return failure(fmt::format("forbidden path: {}", path)); }

}  // namespace

void PickedFiles::admit(const std::string& path) {
  auto n = normal_path(path);
  if (!n) return;
  auto id = os::user_file_identity(*n);
  if (!id) return;
  Pick pick{*id, nullptr};
  // The lookup worked but found no file, so this is a new name; a failed lookup has already
  // returned.
  if (!*id) {
    auto p = text::to_path(*n);
    auto folder = os::open_user_folder(text::path_text(p.parent_path()));
    if (!folder) return;
    pick.folder = std::move(*folder);
  }
  std::lock_guard lk(mu_);
  admitted_[*n] = std::move(pick);
}

bool PickedFiles::allows(const std::string& path) const {
  auto n = normal_path(path);
  std::lock_guard lk(mu_);
  return n && admitted_.count(*n) > 0;
}

Fallible<std::string> PickedFiles::read(const std::string& path, std::size_t max_bytes) {
  auto n = normal_path(path);
  if (!n) return forbidden(path);
  std::optional<os::FileIdentity> expected;
  {
    std::lock_guard lk(mu_);
    auto it = admitted_.find(*n);
    // A new name not yet written has an entry without an identity, so allows accepts it while read
    // still refuses.
    if (it == admitted_.end() || !it->second.identity) return forbidden(path);
    expected = it->second.identity;
  }
  auto opened = os::read_user_file(*n, max_bytes);
  if (!opened) return opened.failure();
  if (!(opened->identity == *expected)) return failure(fmt::format("{} is not the file that was picked", path));
  return std::move(opened->bytes);
}

Fallible<void> PickedFiles::write(const std::string& path, std::string_view bytes) {
  auto n = normal_path(path);
  if (!n) return forbidden(path);
  Pick pick;
  {
    std::lock_guard lk(mu_);
    auto it = admitted_.find(*n);
    if (it == admitted_.end()) return forbidden(path);
    pick = it->second;
  }
  // With an identity the existing file is written; with only a folder, C:\out\a.txt is created as
  // a.txt inside the held folder.
  Fallible<os::FileIdentity> written =
      pick.identity ? os::write_user_file(*n, bytes, pick.identity)
      : pick.folder ? pick.folder->create_file(text::path_text(text::to_path(*n).filename()), *n, bytes)
                    : Fallible<os::FileIdentity>(forbidden(path));
  if (!written) return written.failure();
  // A file created now is the picked one from here on.
  std::lock_guard lk(mu_);
  // Replacing the entry also drops the map's reference to the folder, so the next write takes the
  // identity branch.
  admitted_[*n] = Pick{*written, nullptr};
  return {};
}

PickedFiles& picked_files() {
  static PickedFiles files;
  return files;
}

}  // namespace nimbolane::picked
