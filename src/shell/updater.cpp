/*
 * Checks for a newer program version, downloads its package and hands it to the installer once its
 * signature and signed facts have been verified. A `check` parses the endpoint's answer into a
 * Manifest and stores it under an id; `download_and_install` takes that id, streams the package
 * through PackageSink into a part file, reads it back and runs verify_package on the bytes. So a
 * check must succeed before an install can start. Both commands do their network work on detached
 * threads and share one State, which is never tied to the lifetime of a single call.
 */
#include "shell/updater.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/config.hpp"
#include "os/http.hpp"
#include "os/private_files.hpp"
#include "runtime/process_lifetime.hpp"
#include "shell/shell.hpp"
#include "text/paths.hpp"

namespace nimbolane::shell::updater {
namespace {

// Decoded text is never longer than its Base64, so a buffer of the input's size is enough and is
// cut to the real length afterwards. Blanks and line ends are skipped. With no end pointer given,
// libsodium refuses input it cannot consume to the end, so trailing junk gives nothing instead of
// a partial result.
std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a minisign file, without their line ends; a last empty line does not count.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the caller must keep the decoded string alive while it uses
  // them. "a\r\nb\n" gives "a" and "b"; an empty line in the middle is kept and holds its place in
  // the count.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// sodium_init answers 0 the first time, 1 when already started and a negative number on failure.
// The static makes the first caller run it, even with several threads arriving together, and the
// result stays for the life of the process: a failed start is not tried again.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Stored little-endian; minisign prints the number.
  std::string out;
  // Counts down from the last byte; the test decrements `i` before the body uses it, so the
  // unsigned index runs 7 to 0 without wrapping.
  for (size_t i = key_id.size(); i-- > 0;) out += fmt::format("{:02X}", key_id[i]);
  return out;
}

Fallible<PublicKey> parse_public_key(std::string_view base64_text) {
  if (!ready()) return failure("the signature library could not be started");
  auto text = from_base64(base64_text);
  if (!text) return failure("the update key is not Base64");
  auto lines = lines_of(*text);
  if (lines.size() < 2 || !starts_with(lines[0], kUntrusted))
    return failure("the update key is not a minisign public key");
  // The decoded line has 42 bytes: "Ed" at 0, the key id at 2 to 9 and the key at 10 to 41. The
  // exact size test is what makes the two fixed-offset copies below stay in bounds.
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed")
    return failure("the update key is not a minisign Ed25519 public key");
  PublicKey key;
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 2, 8, key.key_id.begin());
  std::copy_n(reinterpret_cast<const std::uint8_t*>(raw->data()) + 10, 32, key.key.begin());
  return key;
}

// Works in three steps: take the four lines apart, compare the key id, then check two signatures,
// one over the package and one over the trusted comment. The comment is returned only after both
// hold, so callers may rely on its text as signed by the key's owner.
Fallible<std::string> verify_signature(const PublicKey& key, std::string_view data,
                                       std::string_view signature_base64) {
  if (!ready()) return failure("the signature library could not be started");
  const auto malformed = [](std::string_view why) {
    return failure(fmt::format("the update's signature is malformed: {}", why));
  };
  auto text = from_base64(signature_base64);
  if (!text) return malformed("not Base64");
  auto lines = lines_of(*text);
  if (lines.size() < 4) return malformed("it does not have the four lines of a minisign signature");
  if (!starts_with(lines[0], kUntrusted)) return malformed("no untrusted comment");
  auto sig = from_base64(lines[1]);
  // 74 bytes: two for the algorithm, eight for the key id and 64 for the signature itself, which
  // therefore starts at offset 10. The copies and pointers below depend on this size.
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return malformed("the signature line is not a signature");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return malformed("unknown signature algorithm");
  if (!starts_with(lines[2], kTrusted)) return malformed("no trusted comment");
  auto global = from_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return malformed("the global signature is not a signature");

  std::array<std::uint8_t, 8> key_id{};
  std::copy_n(reinterpret_cast<const std::uint8_t*>(sig->data()) + 2, 8, key_id.begin());
  // Comparing ids first gives a message that names both keys. The id proves nothing by itself; the
  // proof is the signature check that follows.
  if (key_id != key.key_id)
    return failure(fmt::format("the update is signed with an unknown key {} (this program trusts key {})",
                               key_id_text(key_id), key_id_text(key.key_id)));

  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data()) + 10;
  int checked;
  if (algorithm == "ED") {
    // The maximum size is 64 bytes, which is BLAKE2b-512, and no key is passed. A shorter or keyed
    // digest would not match what minisign signed, and each "ED" package would be refused.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    checked = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (checked != 0) return failure("the update's signature does not match the package");

  // The trusted comment is bound to this signature by the global one.
  std::string signed_comment(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // lead. Joining them in another order, or leaving the lead in, would make valid files fail. The
  // untrusted comment is covered by neither signature, so its text must not be used for decisions.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    return failure("the update's trusted comment does not match its signature");
  return std::string(lines[2].substr(kTrusted.size()));
}

namespace {

// A name the package may be kept under in our folder: no folder part, no
// leading dot, nothing a file system reads specially.
bool plain_file_name(std::string_view name) {
  // Both the signed name and the name from the address pass through here, and the signed one is
  // later joined to the download folder. Refusing a leading dot rules out "." and ".."; the
  // character list below rules out slashes, backslashes, colons and blanks.
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '+')) return false;
  return true;
}

}  // namespace

// Expects a comment that verify_signature has already returned. Fields are cut at tabs and then at
// their first colon, so a value may hold colons itself. Fields with other names, such as a
// timestamp, and fields without a colon are skipped.
Fallible<SignedFacts> signed_facts(std::string_view trusted_comment) {
  SignedFacts facts;
  bool have_file = false, have_version = false;
  while (!trusted_comment.empty()) {
    size_t tab = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, tab);
    size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = field.substr(0, colon), value = field.substr(colon + 1);
      // A field given twice would let a reader pick either: refused.
      if (name == "file") {
        if (have_file) return failure("the update's signature names its file twice");
        facts.file = std::string(value);
        have_file = true;
      } else if (name == "version") {
        if (have_version) return failure("the update's signature names its version twice");
        facts.version = std::string(value);
        have_version = true;
      }
    }
    if (tab == std::string_view::npos) break;
    trusted_comment.remove_prefix(tab + 1);
  }
  if (!have_file || !plain_file_name(facts.file)) return failure("the update's signature does not name its file");
  // Comparing the version with itself is a test of form: compare_versions answers 0 for anything
  // it can parse and nothing otherwise, so an empty or garbled version is refused here.
  if (!have_version || !compare_versions(facts.version, facts.version))
    return failure("the update's signature does not name its version");
  return facts;
}

std::optional<std::string> package_file_name(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  // Query and fragment go first, since either may contain a slash. From "host/a/pkg-1.2.zip?x=/y"
  // this leaves "host/a/pkg-1.2.zip", and the last segment is "pkg-1.2.zip"; searching for the
  // slash before the cut would have found "y".
  rest = rest.substr(0, rest.find_first_of("?#"));
  size_t slash = rest.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(slash + 1);
  if (!plain_file_name(name)) return std::nullopt;
  return std::string(name);
}

Fallible<SignedFacts> verify_package(const PublicKey& key, std::string_view data, std::string_view signature_base64,
                                     std::string_view url, std::string_view offered_version,
                                     std::string_view current_version) {
  // The signature comes first, because the file name and version below are worth comparing only
  // once the comment holding them is known to be signed.
  auto comment = verify_signature(key, data, signature_base64);
  if (!comment) return comment.failure();
  auto facts = signed_facts(*comment);
  if (!facts) return facts.failure();
  auto name = package_file_name(url);
  if (!name || *name != facts->file)
    return failure(fmt::format("the update's signature is for the file {}, not for the one offered", facts->file));
  // Compared as text, not by compare_versions: "1.2" signed and "1.2.0" offered are refused
  // although they rank equal. The publisher must write the version the same way in both places.
  if (facts->version != offered_version)
    return failure(fmt::format("the update's signature is for version {}, not for the version {} offered",
                               facts->version, offered_version));
  auto newer = compare_versions(facts->version, current_version);
  // The signed version was already found well formed by signed_facts, so no result here means
  // `current_version` cannot be read; that refuses the update as well. An equal version is refused
  // too.
  if (!newer || *newer <= 0)
    return failure(fmt::format("the update's version {} is not newer than this program's {}", facts->version,
                               current_version));
  return facts;
}

namespace {

// A pre-release tag by the semantic-versioning rules: identifiers separated
// by dots, none empty, each of ASCII letters, digits and hyphens.
bool valid_pre_release(std::string_view pre) {
  if (pre.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = pre.find('.', start);
    std::string_view id = pre.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot. For "rc." the second round starts at the end of
    // the text and finds an empty identifier.
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// True for an empty text as well; its caller passes only identifiers that valid_pre_release has
// found non-empty.
bool all_digits(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two pre-release tags in semantic-versioning order: identifier by
// identifier, numeric ones as numbers ("rc.9" before "rc.10") and before
// the others, the others in ASCII order; the tag with more identifiers comes
// last when all before are equal.
int compare_pre_releases(std::string_view a, std::string_view b) {
  // Each round compares one identifier from either side and goes on only while they are equal.
  // "rc.9" against "rc.10": "rc" equals "rc", then both are numeric and one digit against two
  // gives -1. No conversion to an integer takes place, so long numbers cannot overflow.
  while (true) {
    std::size_t da = a.find('.'), db = b.find('.');
    std::string_view x = a.substr(0, da), y = b.substr(0, db);
    bool nx = all_digits(x), ny = all_digits(y);
    if (nx && ny) {
      // As numbers of any length: without leading zeros, the longer is larger.
      while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
      while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (nx != ny) {
      return nx ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
    bool more_a = da != std::string_view::npos, more_b = db != std::string_view::npos;
    // All identifiers so far were equal and at least one tag has ended: both ended means equal,
    // otherwise the longer one is later, so "rc" comes before "rc.1".
    if (!more_a || !more_b) return more_a == more_b ? 0 : (more_a ? 1 : -1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

// Answers -1, 0 or 1 for `a` older than, equal to or newer than `b`. One leading "v" or "V" is
// dropped from either side. Callers must tell an empty result, meaning unreadable, from 0, meaning
// equal.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  struct Parsed {
    std::vector<unsigned long long> numbers;
    std::string pre;
  };
  auto parse = [](std::string_view v) -> std::optional<Parsed> {
    if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
    Parsed p;
    // Whichever sign comes first ends the numbers. In "1.2.3+build-5" that is the plus, so the
    // hyphen within the build metadata does not start a pre-release tag; "1.2.3-rc.1+7" gives the
    // tag "rc.1".
    size_t dash = v.find_first_of("-+");
    std::string_view core = v.substr(0, dash);
    if (dash != std::string_view::npos && v[dash] == '-') {
      std::string_view rest = v.substr(dash + 1);
      p.pre = std::string(rest.substr(0, rest.find('+')));
      if (!valid_pre_release(p.pre)) return std::nullopt;
    }
    while (true) {
      size_t dot = core.find('.');
      std::string_view part = core.substr(0, dot);
      // An empty part refuses "", "1." and "1..2". Eighteen digits reach at most 10^18 - 1, which
      // fits the 64 bits of `n`, so the sum below cannot overflow.
      if (part.empty() || part.size() > 18) return std::nullopt;
      unsigned long long n = 0;
      for (char c : part) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
      }
      p.numbers.push_back(n);
      if (dot == std::string_view::npos) break;
      core.remove_prefix(dot + 1);
    }
    return p;
  };
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return std::nullopt;
  size_t n = std::max(pa->numbers.size(), pb->numbers.size());
  for (size_t i = 0; i < n; ++i) {
    // Missing numbers count as zero: "1.2" equals "1.2.0" and is older than "1.2.1".
    unsigned long long x = i < pa->numbers.size() ? pa->numbers[i] : 0;
    unsigned long long y = i < pb->numbers.size() ? pb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (pa->pre == pb->pre) return 0;
  // With equal numbers, a version without a tag is the release itself and ranks after its
  // pre-releases. Past these two lines both tags are non-empty, as compare_pre_releases needs.
  if (pa->pre.empty()) return 1;
  if (pb->pre.empty()) return -1;
  return compare_pre_releases(pa->pre, pb->pre);
}

// Has three outcomes: a failure, an empty optional for no update, and a Manifest that is newer
// than `current_version`. Callers must test the two layers separately.
Fallible<std::optional<Manifest>> parse_manifest(long status, std::string_view body, std::string_view current_version) {
  if (status == 204) return std::optional<Manifest>();
  if (status != 200) return failure(fmt::format("the update server answered with status {}", status));
  // Parsing is asked not to throw; broken JSON comes back as a discarded value, which the next
  // line turns into a failure.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return failure("the update server's answer is not a JSON object");
  // A member of the wrong type reads as missing. For the three required texts that ends in a
  // failure; for the notes and the date it only leaves them out.
  auto text = [&j](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  Manifest m;
  auto version = text("version"), url = text("url"), signature = text("signature");
  if (!version) return failure("the update server's answer has no version");
  if (!url) return failure("the update server's answer has no package address");
  if (!signature) return failure("the update server's answer has no signature");
  if (!starts_with(*url, "https://") && !starts_with(*url, "http://"))
    return failure("the update's package address is not a web address");
  m.version = *version;
  m.url = *url;
  m.signature = *signature;
  m.notes = text("notes");
  m.pub_date = text("pub_date");
  auto newer = compare_versions(m.version, current_version);
  if (!newer) return failure(fmt::format("the update server's version is not a version: {}", m.version));
  if (*newer <= 0) return std::optional<Manifest>();
  return std::optional<Manifest>(std::move(m));
}

namespace {

// Scheme, host and port: what the check's headers may be sent on to.
std::string origin_of(std::string_view url) {
  // Answers an empty text for an address without a scheme. The comparison made with the result is
  // textual, so a default port written out on one side only counts as a different origin, and the
  // headers then stay behind.
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string out(url.substr(0, end));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The package goes to a file as it arrives, with progress handed on.
class PackageSink final : public os::HttpBodySink {
 public:
  PackageSink(os::PrivateFile& out, std::function<void(const Json&)> emit) : out_(out), emit_(std::move(emit)) {}
  void begins(std::optional<std::uint64_t> length) override {
    started_ = true;
    emit_(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  }
  bool data(std::string_view piece) override {
    // Makes sure the page hears "Started" before the first "Progress" even when no length was
    // announced; the content length is then null.
    if (!started_) begins(std::nullopt);
    received_ += piece.size();
    // Counted before writing, so the piece that crosses the limit never reaches the file. Exactly
    // kMaxPackage bytes still pass. The flag keeps the reason, because the return value only says
    // to stop.
    if (received_ > kMaxPackage) {
      too_big_ = true;
      return false;
    }
    if (!out_.write(piece)) {
      write_failed_ = true;
      return false;
    }
    emit_(Json{{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    return true;
  }
  bool too_big() const { return too_big_; }
  bool write_failed() const { return write_failed_; }
  bool started() const { return started_; }

 private:
  os::PrivateFile& out_;
  std::function<void(const Json&)> emit_;
  std::uint64_t received_ = 0;
  bool started_ = false;
  bool too_big_ = false;
  bool write_failed_ = false;
};

// Shared by both commands and their threads. `mu` guards `found` and `next_id`; the settings are
// filled in before the commands are registered and only read afterwards, so they need no lock.
// `key_error` has meaning only while `key` is empty.
struct State {
  std::string endpoint;
  std::optional<PublicKey> key;
  std::string key_error;
  std::string current_version;
  AppHandle* app = nullptr;
  UpdaterSetup setup;
  std::mutex mu;
  // The updates the page was told about, by the id it was given.
  std::map<long long, std::pair<Manifest, std::vector<std::pair<std::string, std::string>>>> found;
  long long next_id = 1;
  std::atomic<bool> installing{false};
};

Fallible<std::vector<std::pair<std::string, std::string>>> headers_arg(const Json& args) {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = args.find("headers");
  // Missing and null both mean no extra headers; anything else must be an object whose values are
  // all texts, and one bad entry refuses the whole set.
  if (it == args.end() || it->is_null()) return out;
  const auto bad = failure("invalid args `headers` for command `check`: expected an object of texts");
  if (!it->is_object()) return bad;
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return bad;
    const std::string& v = value.get_ref<const std::string&>();
    // A header line is one line: anything else would smuggle a second header.
    if (name.empty() || name.find_first_of(":\r\n ") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      return bad;
    out.emplace_back(name, v);
  }
  return out;
}

// Blocks until the server answers or a timeout passes, so it must run on a worker thread.
Fallible<std::optional<Manifest>> run_check(State& s, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!s.setup.http) return failure("the updater has no network client");
  os::HttpRequest req;
  req.url = host::update_check_url(s.endpoint, "windows", "x86_64", s.current_version);
  req.headers = headers;
  req.headers.emplace_back("Accept", "application/json");
  req.connect_timeout = kConnectTimeout;
  req.timeout = kCheckTimeout;
  req.max_body = 1024 * 1024;
  req.read_refused_body = false;
  os::HttpExchange ex = s.setup.http->exchange(req);
  if (ex.outcome != os::HttpExchange::Outcome::Response)
    return failure(fmt::format("could not reach the update server: {}", ex.error));
  // Only a 200 answer has its body read by parse_manifest. The other statuses are judged by number
  // alone, so an incomplete body does not matter for them.
  if (ex.status == 200 && ex.body_state != os::HttpExchange::Body::Complete)
    return failure("the update server's answer was cut short");
  return parse_manifest(ex.status, ex.body, s.current_version);
}

// Downloads, verifies and installs; the page hears the progress on `event`.
Fallible<void> run_install(State& s, const Manifest& m, const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& event) {
  // What can be refused without the network is refused first: no usable key, no installer or no
  // folder ends the run before anything is downloaded.
  if (!s.key) return failure(fmt::format("the updater has no usable public key: {}", s.key_error));
  if (!s.setup.install) return failure("this program cannot install updates");
  if (!s.setup.download_folder) return failure("this program has no folder for updates");
  auto dir = s.setup.download_folder();
  if (!dir) return failure(fmt::format("could not keep the downloaded update: {}", dir.error()));
  // Our own folder, and a file created there by us: nobody else can change
  // the bytes between the check and the install.
  std::string file = text::path_text(text::to_path(*dir) /
                                     fmt::format("nimbolane-update-{}.part", std::hash<std::string>{}(m.url) & 0xffffffu));
  (void)os::remove_private_file(file);
  // Removes the part file on each way out, success included. It is declared before `created` and
  // so destroyed after it: the owner of the open file goes first, then the file is deleted.
  struct Cleanup {
    std::string p;
    ~Cleanup() { (void)os::remove_private_file(p); }
  } cleanup{file};
  // The name depends on the package address alone, so a part file left by an interrupted run for
  // the same package would have this very name; the removal above clears it before the new one is
  // created.
  auto created = os::create_private_file(file);
  if (!created) return failure(fmt::format("could not keep the downloaded update: {}", created.error()));
  os::PrivateFile& out = **created;

  os::HttpRequest req;
  req.url = m.url;
  // The account's header goes to the update server only, never to another host the manifest names.
  if (origin_of(m.url) == origin_of(s.endpoint)) req.headers = headers;
  req.headers.emplace_back("Accept", "application/octet-stream");
  req.connect_timeout = kConnectTimeout;
  req.timeout = kDownloadTimeout;
  // An empty event name means the page asked for no progress. This runs on the install thread, so
  // the AppHandle must accept `emit` from there and must still exist.
  auto emit = [&s, &event](const Json& payload) {
    if (!event.empty()) s.app->emit(event, payload);
  };
  PackageSink sink(out, emit);
  // The client is not tested for null here: an update gets into `found` only after run_check has
  // used that same client.
  os::HttpExchange ex = s.setup.http->stream(req, sink);
  if (ex.outcome != os::HttpExchange::Outcome::Response)
    return failure(fmt::format("could not download the update: {}", ex.error));
  if (ex.status != 200)
    return failure(fmt::format("could not download the update: the server answered with status {}", ex.status));
  // The sink's own reasons are asked for before the body state, so that a download stopped for its
  // size or a failed write is reported as such and not as one cut short.
  if (sink.too_big()) return failure("the update package is larger than any update this program accepts");
  if (sink.write_failed()) return failure("could not keep the downloaded update: writing it failed");
  if (ex.body_state != os::HttpExchange::Body::Complete)
    return failure(fmt::format("the download of the update was cut short: {}", ex.error));

  // Read back through our handle: what is checked is what is installed.
  auto bytes = out.read_all(kMaxPackage);
  if (!bytes) return failure("could not read the downloaded update back");
  auto facts = verify_package(*s.key, *bytes, m.signature, m.url, m.version, s.current_version);
  if (!facts) return facts.failure();
  // "Finished" tells the page that the download is complete and verified, not that it is
  // installed; the outcome of the install is the command's reply.
  emit(Json{{"event", "Finished"}});
  // The installer gets a copy made from the checked bytes, under the signed name.
  VerifiedPackage package{text::path_text(text::to_path(*dir) / text::to_path(facts->file)), facts->file,
                          facts->version};
  if (auto kept = os::replace_private_file(package.path, *bytes); !kept)
    return failure(fmt::format("could not keep the downloaded update: {}", kept.error()));
  // On failure the named package is removed again. On success it stays in the folder, because
  // `cleanup` covers only the part file.
  auto installed = s.setup.install(package);
  if (!installed) {
    (void)os::remove_private_file(package.path);
    return failure(fmt::format("could not install the update: {}", installed.error()));
  }
  return {};
}

}  // namespace

void install(IpcRouter& r, const Json& settings, std::string_view current_version, AppHandle& app, UpdaterSetup setup) {
  // Lives as long as the process: a download may still run when the loop ends.
  auto* s = runtime::make_for_the_process<State>();
  // The State must be complete before the commands are registered below, since their threads read
  // these fields without a lock.
  s->current_version = std::string(current_version);
  s->app = &app;
  s->setup = std::move(setup);
  // Only the first endpoint is used. A missing endpoint or a bad key does not stop the
  // registration: each command reports its own problem when called, and a check works without a
  // key.
  if (settings.contains("endpoints") && settings["endpoints"].is_array() && !settings["endpoints"].empty() &&
      settings["endpoints"][0].is_string())
    s->endpoint = settings["endpoints"][0].get<std::string>();
  if (settings.contains("pubkey") && settings["pubkey"].is_string()) {
    auto key = parse_public_key(settings["pubkey"].get<std::string>());
    if (key)
      s->key = *key;
    else
      s->key_error = key.error();
  } else {
    s->key_error = "none was configured";
  }

  r.add_plugin_command("plugin:updater|check", [s](PluginCall& c) {
    if (!c.args.is_object() && !c.args.is_null())
      return c.reply.reject(Json("invalid args for command `check`: expected an object"));
    auto headers = headers_arg(c.args.is_object() ? c.args : Json::object());
    if (!headers) return c.reply.reject(Json(headers.error()));
    if (s->endpoint.empty()) return c.reply.reject(Json("the updater has no endpoint"));
    // The reply is moved out of the call so that the thread can answer after this handler has
    // returned. Arguments are checked before this point, while `c.reply` can still be used to
    // reject.
    auto reply = std::make_shared<commands::Reply>(std::move(c.reply));
    std::thread([s, reply, headers = std::move(*headers)] {
      auto checked = run_check(*s, headers);
      if (!checked) return reply->reject(Json(checked.error()));
      const std::optional<Manifest>& found = *checked;
      if (!found) return reply->resolve(Json(nullptr));
      long long id;
      {
        std::lock_guard lk(s->mu);
        // The ids start at 1 and are not reused. The entry keeps the check's headers for the
        // download, and it is not erased after use, so a failed install can be tried again with
        // the same `rid`. The lock ends before the reply is sent.
        id = s->next_id++;
        s->found[id] = {*found, headers};
      }
      reply->resolve(Json{{"rid", id},
                          {"currentVersion", s->current_version},
                          {"version", found->version},
                          {"date", found->pub_date ? Json(*found->pub_date) : Json(nullptr)},
                          {"body", found->notes ? Json(*found->notes) : Json(nullptr)}});
    }).detach();
  });

  r.add_plugin_command("plugin:updater|download_and_install", [s](PluginCall& c) {
    if (!c.args.is_object())
      return c.reply.reject(Json("invalid args for command `download_and_install`: expected an object"));
    auto rid = c.args.find("rid");
    if (rid == c.args.end() || !rid->is_number_integer())
      return c.reply.reject(Json("invalid args `rid` for command `download_and_install`: expected an integer"));
    std::string event;
    if (auto e = c.args.find("event"); e != c.args.end() && !e->is_null()) {
      if (!e->is_string())
        return c.reply.reject(Json("invalid args `event` for command `download_and_install`: expected a string"));
      event = e->get<std::string>();
    }
    std::pair<Manifest, std::vector<std::pair<std::string, std::string>>> update;
    {
      std::lock_guard lk(s->mu);
      auto it = s->found.find(rid->get<long long>());
      if (it == s->found.end()) return c.reply.reject(Json("no such update: check for updates first"));
      // Copied under the lock, so the thread works on its own manifest and headers while other
      // checks add to the map.
      update = it->second;
    }
    // exchange returns the old value, so of two simultaneous requests exactly one sees false and
    // goes on. Only the thread below clears the flag; a rejection added between here and the start
    // of that thread would have to clear it too.
    if (s->installing.exchange(true)) return c.reply.reject(Json("an update is already being installed"));
    auto reply = std::make_shared<commands::Reply>(std::move(c.reply));
    std::thread([s, reply, update = std::move(update), event] {
      auto done = run_install(*s, update.first, update.second, event);
      // Cleared before the reply, so a page that tries again as soon as it hears of a failure is
      // not told that an install is still running.
      s->installing = false;
      if (!done) return reply->reject(Json(done.error()));
      reply->resolve(Json(nullptr));
    }).detach();
  });
}

}  // namespace nimbolane::shell::updater
