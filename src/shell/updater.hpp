#pragma once
// The signed-package updater: asks the update endpoint whether a newer
// version is published, downloads its package, checks the package's minisign
// signature against the public key the program was built with and only then
// hands it to the platform's installer. Written once for every shell.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fallible.hpp"
#include "shell/ipc_router.hpp"

namespace nimbolane::os {
class HttpClient;
}

namespace nimbolane::shell {

class AppHandle;

namespace updater {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The key as the build settings give it: Base64 of the key's two-line text
// ("untrusted comment: …" and the Base64 of "Ed", the key id and the key).
Fallible<PublicKey> parse_public_key(std::string_view base64_text);

// The key id as minisign prints it: 16 upper-case hex digits, most significant byte first.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks `data` against a signature given as Base64 of the whole minisign
// signature file (four lines: untrusted comment, signature, trusted comment,
// global signature). Both the legacy form ("Ed", the bytes themselves) and
// the pre-hashed form ("ED", BLAKE2b-512 of the bytes) are accepted; the
// trusted comment must carry a valid global signature too. Answers the
// trusted comment (without its "trusted comment: " lead).
Fallible<std::string> verify_signature(const PublicKey& key, std::string_view data,
                                       std::string_view signature_base64);

// What the publisher signed about a package, from the trusted comment: tab-
// separated "key:value" fields ("timestamp:…<TAB>file:nimbolane-0.7.0.tar.gz
// <TAB>version:0.7.0"). The signature alone only says the publisher once
// signed these bytes; the file name and version bind it to this offer, so an
// older signed package cannot be offered as a newer one.
struct SignedFacts {
  std::string file;
  std::string version;
};
Fallible<SignedFacts> signed_facts(std::string_view trusted_comment);

// The file name the package address ends in (its last path segment, without
// query or fragment); nothing when it does not end in a plain file name.
std::optional<std::string> package_file_name(std::string_view url);

// The whole check of a downloaded package: the signature over `data`, the
// signed file name equal to the address's, the signed version equal to the
// offered one and newer than `current_version`.
Fallible<SignedFacts> verify_package(const PublicKey& key, std::string_view data, std::string_view signature_base64,
                                     std::string_view url, std::string_view offered_version,
                                     std::string_view current_version);

// What the endpoint publishes for a newer version.
struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The endpoint's answer: 204 (or a version that is not newer) means no update.
// A manifest missing a field, or naming a package by anything but an http(s)
// address, is refused.
Fallible<std::optional<Manifest>> parse_manifest(long status, std::string_view body, std::string_view current_version);

// Dotted versions compared number by number ("0.6.10" is newer than "0.6.9");
// a pre-release suffix ("-beta.1") sorts before the plain version, and two of
// them compare by the semantic-versioning rules ("-rc.10" is newer than
// "-rc.9"); build metadata ("+build.5") is left out of the comparison.
// Nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// A package whose signature, file name and version were checked. `path` is
// a file of the private folder (only the administrators can change it),
// written from the very bytes the signature was checked on and named by the
// signed file name; `version` is the signed version.
struct VerifiedPackage {
  std::string path;
  std::string file_name;
  std::string version;
};

// Puts a verified package in place of the running program: on the
// development host the program's folder is swapped (replace_program_folder),
// on Windows the signed installer is run silently from `path`.
using Installer = std::function<Fallible<void>(const VerifiedPackage& package)>;

struct UpdaterSetup {
  os::HttpClient* http = nullptr;
  Installer install;
  // The folder downloads are kept in until installed: a folder of the
  // private one, asked for at each install (created and checked then).
  std::function<Fallible<std::string>()> download_folder;
};

// Bounds on the exchanges: the check is small; a package may be large, so its
// bound is on the whole download and on silence in between.
inline constexpr std::chrono::milliseconds kCheckTimeout{30000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{15 * 60 * 1000};
inline constexpr std::chrono::milliseconds kConnectTimeout{15000};
inline constexpr std::size_t kMaxPackage = 512u * 1024u * 1024u;

// Registers "plugin:updater|check" and "plugin:updater|download_and_install".
// `settings` is the plug-in's configuration ("endpoints", "pubkey").
void install(IpcRouter& router, const Json& settings, std::string_view current_version, AppHandle& app,
             UpdaterSetup setup);

}  // namespace updater
}  // namespace nimbolane::shell
