// The updater's signature check with key pairs made here, its reading of the
// endpoint's answer, and the plug-in's refusals before anything is installed.
#include "shell/updater.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "fakes/fake_app.hpp"
#include "host/permissions.hpp"
#include "os/http.hpp"
#include "os/posix/posix.hpp"
#include "shell/updater_install.hpp"

namespace nimbolane::shell::updater {
namespace {

// The encoded length macro counts the terminating NUL that sodium_bin2base64 writes, so the string
// is allocated with it and cut back to the text afterwards. Three bytes need a buffer of 5 and
// leave 4 characters. Without the cut a NUL would sit inside every text built by joining these
// results.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A minisign key pair, and signature files in minisign's layout.
struct TestKey {
  // The two halves of one Ed25519 pair, filled by the constructor. Tests make a second TestKey
  // when they need a signer whose public half was not given to the code under test.
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Random raw bytes, not hex, and they may contain a zero. It is therefore handled by its length
  // and joined as a std::string, never as a C string.
  std::string id;  // 8 bytes

  TestKey() {
    // sodium_init returns 0 the first time and 1 when the library is already set up, which happens
    // as soon as a second key is made. Only a negative value is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    id.resize(8);
    randombytes_buf(id.data(), 8);
  }

  // Base64 is applied twice: the inner line holds 2 + 8 + 32 = 42 bytes (algorithm, key id, key),
  // and the two-line key file around it is encoded again, because the `pubkey` setting carries the
  // whole file as one text.
  std::string public_base64() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }

  // Signs exactly the bytes given, with no hashing of its own choice beyond Ed25519's. sign()
  // calls it twice, once for the package and once for the trusted comment.
  std::string raw_sign(std::string_view msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // What a test may change in a signature file while the rest stays valid. The defaults describe
  // the same file and version that manifest() offers, so an untouched signature passes the
  // comparison with the offer as well.
  struct Options {
    bool prehashed = true;
    std::string key_id;  // empty: this key's
    std::string trusted = "timestamp:1700000000\tfile:nimbolane-0.7.0.tar.gz\tversion:0.7.0";
    // Put into the file after signing, in place of `trusted`. Setting it gives a file whose
    // displayed comment is not the one the second signature covers.
    std::string trusted_shown;  // empty: the signed one
  };

  // Builds the four lines: a comment, the signature with its algorithm and key id, the trusted
  // comment, and a second signature over the first signature plus that comment. The result is
  // Base64 again, the form in which the manifest's `signature` field carries it.
  std::string sign(std::string_view data, const Options& o) const {
    std::string message(data);
    // The prehashed form signs the 64-byte BLAKE2b digest of the data and is marked "ED"; the
    // legacy form signs the data itself and is marked "Ed". The mark and the signed message have
    // to change together, or the verifier checks the wrong bytes.
    if (o.prehashed) {
      unsigned char digest[crypto_generichash_BYTES_MAX];
      crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         nullptr, 0);
      message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
    }
    std::string sig = raw_sign(message);
    // The comment is bound to this one signature by signing both together, so a comment cannot be
    // moved from one signature file to another. The algorithm mark and key id are not part of the
    // signed bytes.
    std::string global = raw_sign(sig + o.trusted);
    std::string text = "untrusted comment: signature from minisign secret key\n" +
                       b64((o.prehashed ? "ED" : "Ed") + (o.key_id.empty() ? id : o.key_id) + sig) + "\n" +
                       "trusted comment: " + (o.trusted_shown.empty() ? o.trusted : o.trusted_shown) + "\n" +
                       b64(global) + "\n";
    return b64(text);
  }
  std::string sign(std::string_view data) const { return sign(data, Options{}); }
};

// The generator is seeded with a constant, so every run has the same bytes. The size is deliberate
// for the streaming tests: 70000 is four chunks of 16384 and a last one of 4464, so the final,
// partial chunk is exercised too.
const std::string kPackage = [] {
  std::string p(70000, '\0');
  std::mt19937 rng(7);
  for (auto& c : p) c = static_cast<char>(rng());
  return p;
}();

TEST(UpdaterSignature, AcceptsBothMinisignFormsFromTheTrustedKey) {
  TestKey key;
  auto pub = parse_public_key(key.public_base64());
  ASSERT_TRUE(pub) << pub.error();
  EXPECT_TRUE(verify_signature(*pub, kPackage, key.sign(kPackage)));
  // Same key and same data, only without the prehash, so the verifier has to choose the message to
  // check from the two-letter mark.
  TestKey::Options legacy;
  legacy.prehashed = false;
  EXPECT_TRUE(verify_signature(*pub, kPackage, key.sign(kPackage, legacy)));
}

// Each case breaks one thing and names the error it must give, so a refusal for some other reason
// also fails the test.
TEST(UpdaterSignature, RefusesEveryPackageThatIsNotWhatTheKeySigned) {
  TestKey key, other;
  auto pub = parse_public_key(key.public_base64());
  ASSERT_TRUE(pub);
  std::string flipped = kPackage;
  flipped[flipped.size() / 2] ^= 1;
  // The other key's signature under the trusted key's id: a forgery, not an unknown key.
  TestKey::Options under_our_id;
  // With the trusted id in the file the key lookup succeeds, and only the Ed25519 check is left to
  // refuse it. With the signer's own id, as in `other_id`, the refusal comes earlier and has a
  // different message.
  under_our_id.key_id = key.id;
  TestKey::Options other_id;
  other_id.key_id = other.id;
  TestKey::Options edited_comment;
  // Only the timestamp differs from the signed comment. The package signature still matches, so
  // the second signature alone has to catch the edit.
  edited_comment.trusted_shown = "timestamp:1800000000\tfile:nimbolane-0.7.0.tar.gz\tversion:0.7.0";
  // A well-formed outer Base64 text with just two of the four lines, so the line count is what is
  // wrong rather than the encoding.
  std::string sig_text = std::string("untrusted comment: x\n") + "AAAA\n";

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    std::string expected;  // the start of the error
  } cases[] = {
      {"a byte changed", flipped, key.sign(kPackage), "the update's signature does not match the package"},
      {"truncated", kPackage.substr(0, kPackage.size() - 1000), key.sign(kPackage),
       "the update's signature does not match the package"},
      {"empty download", "", key.sign(kPackage), "the update's signature does not match the package"},
      {"signed by another key under our id", kPackage, other.sign(kPackage, under_our_id),
       "the update's signature does not match the package"},
      {"an unknown key id", kPackage, other.sign(kPackage, other_id), "the update is signed with an unknown key"},
      {"trusted comment edited", kPackage, key.sign(kPackage, edited_comment),
       "the update's trusted comment does not match its signature"},
      {"not Base64", kPackage, "%%%%", "the update's signature is malformed: not Base64"},
      {"two lines only", kPackage, b64(sig_text), "the update's signature is malformed"},
      {"empty", kPackage, "", "the update's signature is malformed"},
  };
  for (const auto& c : cases) {
    auto r = verify_signature(*pub, c.data, c.signature);
    // ASSERT leaves the test when a bad signature was accepted, since there would be no error to
    // read on the next line.
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the messages
    // may go on with details that are not fixed here.
    EXPECT_EQ(r.error().rfind(c.expected, 0), 0u) << c.name << ": " << r.error();
  }
}

TEST(UpdaterSignature, AnUnknownKeyIsNamedTheWayMinisignPrintsIt) {
  TestKey key, other;
  auto pub = parse_public_key(key.public_base64());
  ASSERT_TRUE(pub);
  TestKey::Options o;
  // The bytes are in ascending order so that the printed form shows the byte order: minisign
  // treats the id as a little-endian number, and 01 02 ... 08 appears as 0807060504030201.
  o.key_id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  auto r = verify_signature(*pub, kPackage, other.sign(kPackage, o));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("0807060504030201"), std::string::npos) << r.error();
}

// Starts from a valid file and replaces one line at a time, so each refusal is due to that line
// alone.
TEST(UpdaterSignature, MalformedSignatureLinesAreRefused) {
  TestKey key;
  auto pub = parse_public_key(key.public_base64());
  ASSERT_TRUE(pub);
  std::string good = key.sign(kPackage);
  // Decode, change one line, encode again.
  std::vector<unsigned char> buf(good.size());
  // The buffer is as long as the Base64 text, which is more than the decoded bytes need. The real
  // length comes back here and must be used when the text is built.
  size_t len = 0;
  ASSERT_EQ(sodium_base642bin(buf.data(), buf.size(), good.data(), good.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  std::string text(reinterpret_cast<char*>(buf.data()), len);
  // Splits at each newline, swaps line `n` and joins again. The file has four lines, so `n` runs
  // from 0 to 3: comment, signature, trusted comment, second signature. The lambda reads `text` by
  // reference and leaves it unchanged, so every case begins from the good file.
  auto with_line = [&text](size_t n, const std::string& replacement) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(text.substr(start, nl - start));
    lines[n] = replacement;
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return b64(out);
  };
  // The short signature decodes to 2 + 8 + 10 = 20 bytes where 74 are required. The "XX" line has
  // the full 74 bytes and the right key id, so nothing but the algorithm mark can be the reason to
  // refuse it.
  for (const auto& [line, replacement] : std::vector<std::pair<size_t, std::string>>{
           {0, "a comment without its label"},
           {1, b64("ED" + std::string(8, 'k') + std::string(10, 's'))},  // a signature too short
           {1, b64("XX" + key.id + std::string(64, 's'))},               // an algorithm minisign has not got
           {2, "no trusted label"},
           {3, "!!"},
       }) {
    auto r = verify_signature(*pub, kPackage, with_line(line, replacement));
    ASSERT_FALSE(r) << line << " " << replacement;
    EXPECT_EQ(r.error().rfind("the update's signature is malformed", 0), 0u) << r.error();
  }
}

TEST(UpdaterSignature, ThePublicKeyMustBeAMinisignEd25519Key) {
  TestKey key;
  EXPECT_TRUE(parse_public_key(key.public_base64()));
  // Ten bytes, the mark and the id with no key after them. The last case in the list is the
  // opposite: its 42 bytes have the right length, but the first line lacks the untrusted comment
  // label.
  std::string raw_short = "Ed" + key.id;
  for (const std::string& bad : {std::string(""), std::string("not base64 !"), b64("untrusted comment: k\n"),
                                 b64("untrusted comment: k\n" + b64(raw_short) + "\n"),
                                 b64("no comment\n" + b64("Ed" + key.id + std::string(32, 'p')) + "\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

// The result has two levels: the outer one fails when the answer cannot be used, and the inner
// optional is empty when the answer is sound but offers nothing newer. A caller has to test both
// before reading the fields.
TEST(UpdaterManifest, ReadsANewerVersionAndRefusesIncompleteAnswers) {
  const std::string full = R"({"version":"0.7.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",)"
                           R"("url":"http://127.0.0.1:18080/p.tar.gz","signature":"c2ln"})";
  auto m = parse_manifest(200, full, "0.6.7");
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->version, "0.7.0");
  EXPECT_EQ((*m)->notes, "n");
  EXPECT_EQ((*m)->url, "http://127.0.0.1:18080/p.tar.gz");

  // `update` is looked at only when `ok` is true. Status 204 and a version that is equal or older
  // count as success without an update, while a missing field, a non-web address, an unreadable
  // version or another status is an error.
  struct Case {
    long status;
    std::string body;
    bool ok;
    bool update;
  } cases[] = {
      {204, "", true, false},
      {200, R"({"version":"0.6.7","url":"https://h/p","signature":"s"})", true, false},  // the same version
      {200, R"({"version":"0.6.10","url":"https://h/p","signature":"s"})", true, true},
      {200, R"({"version":"0.6.7-beta","url":"https://h/p","signature":"s"})", true, false},
      {200, R"({"url":"https://h/p","signature":"s"})", false, false},
      {200, R"({"version":"0.7.0","signature":"s"})", false, false},
      {200, R"({"version":"0.7.0","url":"https://h/p"})", false, false},
      {200, R"({"version":"0.7.0","url":"file:///etc/passwd","signature":"s"})", false, false},
      {200, R"({"version":"seven","url":"https://h/p","signature":"s"})", false, false},
      {200, "not json", false, false},
      {500, "", false, false},
      {401, "", false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.status, c.body, "0.6.7");
    EXPECT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
    if (r.ok()) {
      EXPECT_EQ(r->has_value(), c.update) << c.body;
    }
  }
}

// The sign gives the order of the first version relative to the second. Missing trailing numbers
// count as zero, a leading "v" is skipped, a pre-release comes before its release, and build data
// after "+" has no influence.
TEST(UpdaterManifest, VersionsCompareNumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    // Two of the cases have pre-release numbers of 20 and 21 digits, above the 64-bit limit of
    // 18446744073709551615, so the comparison cannot go through a built-in integer. Leading zeros
    // do not count either: 007 equals 7.
    int expected;
  } cases[] = {{"0.6.10", "0.6.9", 1},           {"0.6.7", "0.6.7", 0},         {"1.0", "1.0.0", 0},
               {"v0.7.0", "0.6.7", 1},           {"0.7.0-beta.1", "0.7.0", -1}, {"0.7.0", "0.7.0-beta.1", 1},
               {"0.7.0-rc.1", "0.7.0-beta.2", 1},
               // Pre-release identifiers: numbers as numbers, of any length.
               {"0.7.0-rc.10", "0.7.0-rc.9", 1},       {"0.7.0-rc.9", "0.7.0-rc.10", -1},
               {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000", -1},
               {"1.0.0-rc.007", "1.0.0-rc.7", 0},
               // The order the semantic-versioning document gives as its example.
               {"1.0.0-alpha", "1.0.0-alpha.1", -1},   {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
               {"1.0.0-alpha.beta", "1.0.0-beta", -1}, {"1.0.0-beta", "1.0.0-beta.2", -1},
               {"1.0.0-beta.2", "1.0.0-beta.11", -1},  {"1.0.0-beta.11", "1.0.0-rc.1", -1},
               {"1.0.0-rc.1", "1.0.0", -1},
               // A numeric identifier sorts before a word; letters compare in ASCII order.
               {"1.0.0-1", "1.0.0-a", -1},             {"1.0.0-RC.1", "1.0.0-rc.1", -1},
               {"1.0.0-rc.1+build.9", "1.0.0-rc.1+build.10", 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  // Each text is malformed on the left side only. The letter in "1.0.0-р.1" is Cyrillic and merely
  // looks like a Latin p, so it is outside the ASCII characters an identifier may use.
  for (const char* bad : {"0..1", "", "1.0.0-", "1.0.0-rc..1", "1.0.0-rc.1.", "1.0.0-р.1", "1.0.0-rc_1"})
    EXPECT_FALSE(compare_versions(bad, "0.1")) << bad;
}

// The plug-in over a scripted network: what the page is answered and whether
// anything reached the installer.
class FakeHttp : public os::HttpClient {
 public:
  // What exchange() returns, that is, the reply to the update check. The tests replace it before
  // each call.
  os::HttpExchange check;
  // The final outcome of stream(). It is separate from the bytes, so a test can deliver part of
  // the package and then report a failed transfer, or report a complete one.
  os::HttpExchange package;
  std::string package_bytes;
  std::optional<std::uint64_t> declared_length;
  // Both kinds of request are recorded in the order they were made, so after one check and one
  // download index 0 is the check and index 1 the download.
  std::vector<os::HttpRequest> requests;

  os::HttpExchange exchange(const os::HttpRequest& r) override {
    requests.push_back(r);
    return check;
  }
  os::HttpExchange stream(const os::HttpRequest& r, os::HttpBodySink& sink) override {
    requests.push_back(r);
    // The sink sees bytes only for a response with status 200. Otherwise it is never begun and the
    // caller has just the returned exchange to go by.
    if (package.outcome == os::HttpExchange::Outcome::Response && package.status == 200) {
      sink.begins(declared_length);
      // Delivered in pieces of 16384 so that the receiver has to join and count chunks. For 40000
      // bytes these are 16384, 16384 and 7232.
      for (size_t i = 0; i < package_bytes.size(); i += 16384)
        sink.data(std::string_view(package_bytes).substr(i, 16384));
    }
    return package;
  }
};

// Builds an exchange that did get a response. A default-made HttpExchange with just an error text
// is what the tests use for a connection that failed.
os::HttpExchange answer(long status, std::string body,
                        os::HttpExchange::Body state = os::HttpExchange::Body::Complete) {
  os::HttpExchange ex;
  ex.outcome = os::HttpExchange::Outcome::Response;
  ex.status = status;
  ex.body = std::move(body);
  ex.body_state = state;
  return ex;
}

// Carries one reply from the router to the waiting test, with the mutex guarding the fields in
// case the reply comes from another thread.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool ok = false;
  Json value;
  bool wait() {
    std::unique_lock lk(mu);
    // The predicate is tested before sleeping, so a reply that came before wait() is not missed.
    // After 10 seconds without one it returns false instead of hanging the test run.
    return cv.wait_for(lk, std::chrono::seconds(10), [this] { return answered; });
  }
};

class UpdaterPlugin : public ::testing::Test {
 protected:
  // The process id and the test's name are both in the path, so tests running at the same time in
  // separate processes do not share a folder.
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("updater-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Puts the plug-in on the router with a replaced network, download folder and installer. It must
  // come before the first call(); the key is a parameter so that a test decides which signer is
  // trusted.
  void start(const std::string& pubkey) {
    UpdaterSetup setup;
    setup.http = &http;
    // The folder is made when the plug-in asks for it, not in SetUp. A test that looks into it, or
    // plants something there, must have gone through a download or created it first.
    setup.download_folder = [this]() -> Fallible<std::string> {
      std::filesystem::create_directories(dir / "downloads");
      return (dir / "downloads").string();
    };
    // Records what arrived and reads the file at once, because it is deleted a few lines below.
    // The content has to be kept in `installed` for the test to compare later.
    setup.install = [this](const VerifiedPackage& package) -> Fallible<void> {
      std::ifstream in(package.path, std::ios::binary);
      installed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      installed_version = package.version;
      installed_path = package.path;
      // As the installers do: the copy is theirs once handed over.
      std::filesystem::remove(package.path);
      return {};
    };
    Json settings{
        {"endpoints", Json::array({"http://127.0.0.1:18080/api/v1/update/check?target={{target}}&arch={{arch}}"
                                   "&current_version={{current_version}}"})},
        {"pubkey", pubkey}};
    install(router, settings, "0.6.7", app, setup);
  }

  // Sends one command as the local page would and blocks until the reply. The value returned is
  // the result on success and the error on failure, and `expect_ok` says which of them the test
  // counts on.
  Json call(const std::string& cmd, Json args, bool expect_ok) {
    // Shared with the reply callback, so the object still exists if an answer comes after the wait
    // has given up.
    auto a = std::make_shared<Answer>();
    IpcRequest req{cmd, commands::Payload(std::move(args)), "main", "main", host::Origin::Local, "main#1"};
    router.handle(std::move(req), commands::Reply([a](bool ok, Json v) {
                    std::lock_guard lk(a->mu);
                    a->answered = true;
                    a->ok = ok;
                    a->value = std::move(v);
                    a->cv.notify_all();
                  }));
    EXPECT_TRUE(a->wait()) << cmd << " never answered";
    EXPECT_EQ(a->ok, expect_ok) << cmd << ": " << a->value.dump();
    return a->value;
  }

  // An offer of 0.7.0 whose version and file name agree with the default trusted comment. The
  // notes are JSON inside a string, and the check has to pass them to the page as that same text.
  std::string manifest(const std::string& signature) {
    return Json{{"version", "0.7.0"},
                {"notes", "{\"notes_en\":\"Faster\",\"notes_ru\":\"Быстрее\"}"},
                {"url", "http://127.0.0.1:18080/updates/nimbolane-0.7.0.tar.gz"},
                {"signature", signature}}
        .dump();
  }

  std::filesystem::path dir;
  FakeHttp http;
  fakes::FakeApp app;
  IpcRouter router{host::permission_set(), [](commands::Call&) { return false; }};
  TestKey key;
  // Stays empty until the installer runs, which is how the tests tell that a refused package never
  // got there.
  std::string installed;
  std::string installed_version;
  std::string installed_path;
};

TEST_F(UpdaterPlugin, ChecksWithTheAccountHeaderAndInstallsAVerifiedPackageWithProgress) {
  start(key.public_base64());
  http.check = answer(200, manifest(key.sign(kPackage)));
  http.package = answer(200, "");
  http.package_bytes = kPackage;
  http.declared_length = kPackage.size();
  // The answer's `rid` names this offer, and the download command takes it instead of an address.
  // The page thus never chooses the URL or signature itself.
  Json found = call("plugin:updater|check", Json{{"headers", {{"Authorization", "Bearer tok"}}}}, true);
  EXPECT_EQ(found["version"], "0.7.0");
  EXPECT_EQ(found["currentVersion"], "0.6.7");
  EXPECT_EQ(found["body"], "{\"notes_en\":\"Faster\",\"notes_ru\":\"Быстрее\"}");
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url,
            "http://127.0.0.1:18080/api/v1/update/check?target=windows&arch=x86_64&current_version=0.6.7");
  EXPECT_EQ(http.requests[0].headers.front(), (std::pair<std::string, std::string>{"Authorization", "Bearer tok"}));
  ASSERT_TRUE(http.requests[0].timeout);

  // The event name is the page's choice. The progress checked below arrives through the fake app's
  // recorded payloads, not in the reply to this command.
  call("plugin:updater|download_and_install", Json{{"rid", found["rid"]}, {"event", "updater-progress-1"}}, true);
  EXPECT_EQ(installed, kPackage);
  EXPECT_EQ(installed_version, "0.7.0");
  // The installer gets a copy in our folder under the signed name.
  EXPECT_EQ(installed_path, (dir / "downloads" / "nimbolane-0.7.0.tar.gz").string());
  ASSERT_EQ(http.requests.size(), 2u);
  ASSERT_TRUE(http.requests[1].timeout);
  // Same host as the endpoint: the account's header goes along.
  EXPECT_EQ(http.requests[1].headers.front().first, "Authorization");
  // At least three: Started, one or more Progress, Finished. The number of Progress events is left
  // open, since only their order and total are fixed.
  ASSERT_GE(app.payloads.size(), 3u);
  EXPECT_EQ(app.payloads.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", kPackage.size()}}}}));
  EXPECT_EQ(app.payloads[1]["event"], "Progress");
  EXPECT_EQ(app.payloads.back(), (Json{{"event", "Finished"}}));
  // The chunk lengths are added up because the page computes its progress from them: however the
  // events are divided, they must come to 70000, the same number that Started announced.
  std::uint64_t sum = 0;
  for (const auto& p : app.payloads)
    if (p["event"] == "Progress") sum += p["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(sum, kPackage.size());
  // Nothing of the download is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads"));
}

TEST_F(UpdaterPlugin, NoUpdateAndCheckFailuresAreAnsweredAsSuch) {
  start(key.public_base64());
  http.check = answer(204, "");
  // No update is a successful answer with null, so the page can tell it from a failed check, which
  // is answered as an error.
  EXPECT_EQ(call("plugin:updater|check", Json::object(), true), Json(nullptr));
  EXPECT_TRUE(http.requests[0].headers.size() == 1u);  // only Accept: no account header without a token
  http.check = os::HttpExchange{};
  http.check.error = "Connection refused";
  EXPECT_EQ(call("plugin:updater|check", Json::object(), false),
            Json("could not reach the update server: Connection refused"));
  // The line break in the name would split the header. The canned reply is still the failed
  // connection, so getting the argument error instead shows that the headers are judged before the
  // network result counts.
  EXPECT_EQ(call("plugin:updater|check", Json{{"headers", {{"Bad\r\nName", "x"}}}}, false),
            Json("invalid args `headers` for command `check`: expected an object of texts"));
}

TEST_F(UpdaterPlugin, RefusedPackagesReachNoInstaller) {
  start(key.public_base64());
  TestKey stranger;
  TestKey::Options unknown;
  unknown.key_id = stranger.id;
  // Genuinely signed packages, but not this offer: an older version offered as
  // the newer one, another file, a comment that names no version.
  TestKey::Options older, other_file, unversioned;
  // These three are signed by the trusted key over the right bytes, so both signatures hold. The
  // refusal can only come from comparing the signed comment with the version and file of the
  // offer.
  older.trusted = "timestamp:1700000000\tfile:nimbolane-0.7.0.tar.gz\tversion:0.6.0";
  other_file.trusted = "timestamp:1700000000\tfile:nimbolane-0.6.0.tar.gz\tversion:0.7.0";
  unversioned.trusted = "timestamp:1700000000\tfile:nimbolane-0.7.0.tar.gz";
  std::string flipped = kPackage;
  flipped[10] ^= 0x40;
  // The two short downloads differ in who notices. The first ends at 40000 bytes and the transfer
  // reports failure; the second ends at 32768, exactly two chunks, and is reported complete, so
  // only the signature reveals it.
  struct Case {
    const char* name;
    std::string signature;
    std::string bytes;
    os::HttpExchange::Body state;
    std::string expected;
  } cases[] = {
      {"wrong signature", key.sign(flipped), kPackage, os::HttpExchange::Body::Complete,
       "the update's signature does not match the package"},
      {"unknown key", stranger.sign(kPackage, unknown), kPackage, os::HttpExchange::Body::Complete,
       "the update is signed with an unknown key"},
      {"cut short", key.sign(kPackage), kPackage.substr(0, 40000), os::HttpExchange::Body::Failed,
       "the download of the update was cut short"},
      {"cut short at a chunk end", key.sign(kPackage), kPackage.substr(0, 32768), os::HttpExchange::Body::Complete,
       "the update's signature does not match the package"},
      {"older version", key.sign(kPackage, older), kPackage, os::HttpExchange::Body::Complete,
       "the update's signature is for version 0.6.0, not for the version 0.7.0 offered"},
      {"other file", key.sign(kPackage, other_file), kPackage, os::HttpExchange::Body::Complete,
       "the update's signature is for the file nimbolane-0.6.0.tar.gz, not for the one offered"},
      {"no version", key.sign(kPackage, unversioned), kPackage, os::HttpExchange::Body::Complete,
       "the update's signature does not name its version"},
  };
  // All cases run on the same plug-in and `installed` is never reset, so a package that slipped
  // through would show in its own case and in those after it. The folder is checked each time
  // because refused bytes must be deleted too.
  for (const auto& c : cases) {
    http.check = answer(200, manifest(c.signature));
    http.package = answer(200, "", c.state);
    http.package.error = "transfer closed with 30000 bytes remaining to read";
    http.package_bytes = c.bytes;
    Json found = call("plugin:updater|check", Json::object(), true);
    Json err = call("plugin:updater|download_and_install", Json{{"rid", found["rid"]}}, false);
    EXPECT_EQ(err.get<std::string>().rfind(c.expected, 0), 0u) << c.name << ": " << err;
    EXPECT_TRUE(installed.empty()) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(dir / "downloads")) << c.name;
  }
  // An id that no check has handed out is refused with a message of its own, before any package is
  // involved.
  EXPECT_EQ(call("plugin:updater|download_and_install", Json{{"rid", 999}}, false),
            Json("no such update: check for updates first"));
}

// What was planted in the download folder is replaced, never written through:
// the bytes checked are the bytes handed to the installer.
TEST_F(UpdaterPlugin, ALinkPlantedAtTheDownloadNameIsNotFollowed) {
  start(key.public_base64());
  const std::string url = "http://127.0.0.1:18080/updates/nimbolane-0.7.0.tar.gz";
  std::filesystem::create_directories(dir / "downloads");
  const auto outside = dir / "outside.bin";
  std::ofstream(outside) << "untouched";
  // Links are planted at both names a download passes through: the temporary one, built from the
  // lower 24 bits of the URL's hash, and the final one. The first has to match the name the
  // plug-in builds; if that changes, this link lies unused and the test covers only the final
  // name.
  std::filesystem::create_symlink(
      outside, dir / "downloads" / fmt::format("nimbolane-update-{}.part", std::hash<std::string>{}(url) & 0xffffffu));
  std::filesystem::create_symlink(outside, dir / "downloads" / "nimbolane-0.7.0.tar.gz");
  http.check = answer(200, manifest(key.sign(kPackage)));
  http.package = answer(200, "");
  http.package_bytes = kPackage;
  Json found = call("plugin:updater|check", Json::object(), true);
  call("plugin:updater|download_and_install", Json{{"rid", found["rid"]}}, true);
  EXPECT_EQ(installed, kPackage);
  // Had either link been followed, the package would have been written into this file. The fake
  // installer's remove() does not disturb the check, since it deletes a link and not its target.
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
}

TEST(UpdaterSignature, TheSignedVersionMustBeNewerThanTheRunningOne) {
  TestKey key;
  auto pub = parse_public_key(key.public_base64());
  ASSERT_TRUE(pub);
  const std::string url = "https://u.example/updates/nimbolane-0.7.0.tar.gz?x=1";
  // verify_package checks the signature and then compares the comment with the offer: file name
  // against the URL, without its "?x=1", signed version against the offered one, and that against
  // the running version, here 0.6.7.
  auto ok = verify_package(*pub, kPackage, key.sign(kPackage), url, "0.7.0", "0.6.7");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->file, "nimbolane-0.7.0.tar.gz");
  EXPECT_EQ(ok->version, "0.7.0");
  // Equal and older both count as not newer, so a correctly signed package can neither reinstall
  // the running version nor take the program back.
  for (const char* running : {"0.7.0", "0.8.0"}) {
    auto r = verify_package(*pub, kPackage, key.sign(kPackage), url, "0.7.0", running);
    ASSERT_FALSE(r) << running;
    EXPECT_EQ(r.error(), fmt::format("the update's version 0.7.0 is not newer than this program's {}", running));
  }
  // The comments are validly signed but ambiguous or unusable. A second version is refused even
  // though the first one fits, and a file name with a path in it is treated as no name, because
  // the name becomes a path in the download folder.
  struct Case {
    const char* comment;
    const char* expected;
  } cases[] = {
      {"file:nimbolane-0.7.0.tar.gz\tversion:0.7.0\tversion:0.9.0", "the update's signature names its version twice"},
      {"file:../nimbolane-0.7.0.tar.gz\tversion:0.7.0", "the update's signature does not name its file"},
      {"file:nimbolane-0.7.0.tar.gz\tversion:seven", "the update's signature does not name its version"},
  };
  for (const auto& c : cases) {
    TestKey::Options o;
    o.trusted = c.comment;
    auto r = verify_package(*pub, kPackage, key.sign(kPackage, o), url, "0.7.0", "0.6.7");
    ASSERT_FALSE(r) << c.comment;
    EXPECT_EQ(r.error(), c.expected) << c.comment;
  }
  EXPECT_EQ(package_file_name("https://u.example/a/b/pkg-1.tar.gz#f"), "pkg-1.tar.gz");
  // An address ending in a slash has no last part, so the result is empty rather than an empty
  // name.
  EXPECT_EQ(package_file_name("https://u.example/"), std::nullopt);
}

// The development host's installer over real files and a real tar.
class FolderInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the process id is in the name, so the tests of this fixture reuse one path. The removal
    // on the next line clears whatever an earlier run with the same id left there.
    root = std::filesystem::temp_directory_path() / ("folder-install-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "app");
    write(root / "app" / "nimbolane", "old program");
    // A file that the new packages do not contain. Whether it is still there tells a folder that
    // was replaced from one that was merely unpacked over.
    write(root / "app" / "old-only", "x");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  static void write(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file can be read or packed right away.
    std::ofstream(p, std::ios::binary) << s;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // "-C" with "." stores the paths relative to the folder, so the program lies at the top of the
  // archive. The archive is written outside the folder being packed, so tar does not include its
  // own output.
  std::string pack(const std::filesystem::path& from) {
    std::string out = (root / "package.tar.gz").string();
    auto r = runner.run({"tar", "-czf", out, "-C", from.string(), "."});
    EXPECT_TRUE(r.succeeded()) << r.err;
    return out;
  }
  std::filesystem::path root;
  os::posix::PosixRunner runner;
};

TEST_F(FolderInstall, ThePackageTakesTheProgramFolderPlaceAndNothingOfTheOldOneStays) {
  write(root / "new" / "nimbolane", "new program");
  write(root / "new" / "binaries" / "xray.exe", "core");
  // The program's path is passed, and the folder that holds it is what gets replaced. The name
  // `app.update` checked below is a sibling of that folder and must not remain.
  auto done = replace_program_folder(runner, (root / "app" / "nimbolane").string(), pack(root / "new"));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read(root / "app" / "nimbolane"), "new program");
  EXPECT_EQ(read(root / "app" / "binaries" / "xray.exe"), "core");
  EXPECT_FALSE(std::filesystem::exists(root / "app" / "old-only"));
  EXPECT_FALSE(std::filesystem::exists(root / "app.update"));
}

TEST_F(FolderInstall, APackageWithoutTheProgramOrNotAnArchiveChangesNothing) {
  write(root / "new" / "something-else", "x");
  std::string wrong = pack(root / "new");
  std::string garbage = (root / "garbage.tar.gz").string();
  write(garbage, "this is not gzip");
  // The first package unpacks but has no `nimbolane` in it, the second cannot be unpacked at all.
  // Both run against the same folder, so the second pass also starts from what the first refusal
  // left behind.
  for (const auto& package : {wrong, garbage}) {
    auto done = replace_program_folder(runner, (root / "app" / "nimbolane").string(), package);
    EXPECT_FALSE(done) << package;
    EXPECT_EQ(read(root / "app" / "nimbolane"), "old program");
    EXPECT_TRUE(std::filesystem::exists(root / "app" / "old-only"));
    EXPECT_FALSE(std::filesystem::exists(root / "app.update"));
  }
}

}  // namespace
}  // namespace nimbolane::shell::updater
