/*
 * Checks how registry values are turned into bytes and back, then how the file-backed emulated
 * registry behaves. The encoding tests call plain functions on byte vectors. The fixture tests
 * open keys through PosixRegistry with a stated access, while the free functions in
 * emulated_registry prepare or inspect the same store behind that key's back. Failures are
 * compared by their Windows error codes, and two tests go below the API to read the store and the
 * announcement log as raw text.
 */
#include "os/posix/registry.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "devhost/host_support.hpp"
#include "os/posix/emulated_registry.hpp"
#include "support/fallible.hpp"

namespace nimbolane::os {
namespace {

using testing_support::failure_of;

using host_support::HostRootTest;
namespace fs = std::filesystem;
namespace reg = posix::emulated_registry;

// Tests rely on this key being there from the start, so those that need it missing delete it
// first.
constexpr const char* kInternetSettings = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Character and number literals mix in one list. Values are cut to their low eight bits, so each
// must lie in 0 to 255 to arrive unchanged.
std::vector<std::uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<std::uint8_t> out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// read_back is kept apart from utf8 because invalid input does not make the round trip: it comes
// back with U+FFFD in place of the bad bytes.
struct SzCase {
  const char* name;
  std::string utf8;
  std::vector<std::uint8_t> data;
  std::string read_back;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of SzCase.
// Without it a failing case would be printed as a dump of its bytes.
void PrintTo(const SzCase& c, std::ostream* out) { *out << c.name; }

class RegSzForm : public ::testing::TestWithParam<SzCase> {};

TEST_P(RegSzForm, Utf16LittleEndianWithOneTerminator) {
  // Decoding starts from the table's bytes, not from the encoder's result, so matching mistakes in
  // the two directions cannot cancel out.
  const SzCase& c = GetParam();
  EXPECT_EQ(reg_sz_bytes(c.utf8), c.data);
  EXPECT_EQ(reg_sz_text(c.data), c.read_back);
}

// The names become test names, so they must be unique and use only letters, digits and
// underscores. The surrogate pair worked out: 0x1F600 - 0x10000 = 0xF600; its upper ten bits are
// 0x3D, giving 0xD83D, and its lower ten are 0x200, giving 0xDE00. Low byte first, that is 3D D8
// 00 DE.
INSTANTIATE_TEST_SUITE_P(
    Table, RegSzForm,
    ::testing::Values(
        SzCase{"ascii", "127.0.0.1:0", bytes({'1', 0, '2', 0, '7', 0, '.', 0, '0', 0, '.', 0, '0', 0, '.', 0, '1', 0,
                                             ':', 0, '0', 0, 0, 0}),
               "127.0.0.1:0"},
        SzCase{"empty", "", bytes({0, 0}), ""},
        // U+00FC, U+20AC, and U+1F600 as a surrogate pair.
        SzCase{"non_ascii", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
               bytes({0xFC, 0x00, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}), "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
        // A stray continuation byte and a cut-off sequence each become U+FFFD.
        SzCase{"invalid_utf8", "a\x80z\xE2\x82", bytes({'a', 0, 0xFD, 0xFF, 'z', 0, 0xFD, 0xFF, 0, 0}),
               "a\xEF\xBF\xBDz\xEF\xBF\xBD"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RegData, ReadingStopsAtTheFirstZeroAndToleratesNoTerminator) {
  EXPECT_EQ(reg_sz_text(bytes({'a', 0, 0, 0, 'b', 0, 0, 0})), "a");
  EXPECT_EQ(reg_sz_text(bytes({'a', 0, 'b', 0})), "ab");
  // Three bytes are one whole unit and half of another; the odd byte is dropped.
  EXPECT_EQ(reg_sz_text(bytes({'a', 0, 'b'})), "a");
  // A lone surrogate, which Windows allows in values, reads as U+FFFD.
  EXPECT_EQ(reg_sz_text(bytes({0x3D, 0xD8, 'x', 0, 0, 0})), "\xEF\xBF\xBDx");
}

TEST(RegData, DwordIsFourBytesLittleEndian) {
  EXPECT_EQ(reg_dword_bytes(1), bytes({1, 0, 0, 0}));
  EXPECT_EQ(reg_dword_bytes(0x12345678), bytes({0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(reg_dword_value(bytes({0x78, 0x56, 0x34, 0x12})), 0x12345678u);
  // Data shorter than four bytes gives no value, instead of being padded to 1.
  EXPECT_EQ(reg_dword_value(bytes({1, 0, 0})), std::nullopt);
}

class PosixRegistryTest : public HostRootTest {
 protected:
  // Returns null after recording a failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers must assert the pointer before using it; tests that expect a
  // refusal call registry.open_key directly.
  std::unique_ptr<RegKey> open(const std::string& path, RegAccess access) {
    auto r = registry.open_key(RegRoot::CurrentUser, path, access);
    if (!r) {
      ADD_FAILURE() << "open " << path << ": " << r.error();
      return nullptr;
    }
    return std::move(r.value());
  }
  posix::PosixRegistry registry;
};

TEST_F(PosixRegistryTest, AFreshAccountHasTheKeysButNoValues) {
  for (const char* key : {kInternetSettings, "Software\\Microsoft\\Windows\\CurrentVersion\\Run"}) {
    auto k = open(key, RegAccess::Read);
    ASSERT_TRUE(k);
    auto v = k->query_value("ProxyEnable");
    ASSERT_FALSE(v.ok());
    // A missing value and a missing key share this code, so only the successful open above tells
    // the two apart.
    EXPECT_EQ(v.code(), kErrorFileNotFound);
  }
}

TEST_F(PosixRegistryTest, WrittenBytesReadBackExactlyWhateverTheLetterCase) {
  auto w = open(kInternetSettings, RegAccess::Write);
  ASSERT_TRUE(w);
  EXPECT_EQ(failure_of(w->set_value("ProxyServer", kRegSz, reg_sz_bytes("127.0.0.1:10809"))), std::nullopt);
  EXPECT_EQ(failure_of(w->set_value("ProxyEnable", kRegDword, reg_dword_bytes(1))), std::nullopt);
  EXPECT_EQ(failure_of(w->set_value("proxyenable", kRegDword, reg_dword_bytes(0))), std::nullopt);  // the same value

  auto r = open("SOFTWARE\\microsoft\\WINDOWS\\CurrentVersion\\internet settings", RegAccess::Read);
  ASSERT_TRUE(r);
  auto server = r->query_value("PROXYSERVER").value();
  EXPECT_EQ(server.type, kRegSz);
  EXPECT_EQ(server.data, reg_sz_bytes("127.0.0.1:10809"));
  auto enable = r->query_value("ProxyEnable").value();
  EXPECT_EQ(enable.type, kRegDword);
  EXPECT_EQ(enable.data, reg_dword_bytes(0));
  // One value, still spelled as it was created.
  auto values = reg::list_values(RegRoot::CurrentUser, kInternetSettings).value();
  // Three writes left two values, since the third only replaced the data of the second. Index 1
  // follows the order of creation; sorted by name, ProxyEnable would come first.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1].first, "ProxyEnable");
}

TEST_F(PosixRegistryTest, OpeningAMissingKeyFailsAndCreatesNothing) {
  ASSERT_EQ(failure_of(reg::delete_key(RegRoot::CurrentUser, kInternetSettings)), std::nullopt);
  auto r = registry.open_key(RegRoot::CurrentUser, kInternetSettings, RegAccess::Write);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), kErrorFileNotFound);
  EXPECT_EQ(r.error(), "The system cannot find the file specified. (os error 2)");
  // Opening for Write must not create the key as a side effect.
  EXPECT_FALSE(reg::check_key(RegRoot::CurrentUser, kInternetSettings).ok());
}

TEST_F(PosixRegistryTest, AccessIsCheckedAgainstHowTheKeyWasOpened) {
  auto r = open(kInternetSettings, RegAccess::Read);
  ASSERT_TRUE(r);
  // Opening succeeds either way; the refusal comes at the call that exceeds the access. Write does
  // not include reading, as the second half shows.
  auto e = r->set_value("ProxyEnable", kRegDword, reg_dword_bytes(1));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.code(), kErrorAccessDenied);
  auto w = open(kInternetSettings, RegAccess::Write);
  ASSERT_TRUE(w);
  auto q = w->query_value("ProxyEnable");
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.code(), kErrorAccessDenied);
}

TEST_F(PosixRegistryTest, WritingToAKeyDeletedWhileOpenFails) {
  auto w = open(kInternetSettings, RegAccess::Write);
  ASSERT_TRUE(w);
  ASSERT_EQ(failure_of(reg::delete_key(RegRoot::CurrentUser, kInternetSettings)), std::nullopt);
  auto e = w->set_value("ProxyEnable", kRegDword, reg_dword_bytes(1));
  ASSERT_FALSE(e);
  // A handle whose key vanished gets a code of its own, distinct from the one for opening a key
  // that is not there.
  EXPECT_EQ(e.code(), kErrorKeyDeleted);
  // The write did not bring the key back.
  EXPECT_FALSE(reg::check_key(RegRoot::CurrentUser, kInternetSettings).ok());
}

TEST_F(PosixRegistryTest, DeletingAKeyTakesItsSubkeysAndNoNeighbours) {
  ASSERT_EQ(failure_of(reg::create_key(RegRoot::CurrentUser, "Software\\A\\B")), std::nullopt);
  // AB begins with the same text as A but is no subkey of it. Matching by bare prefix, without the
  // separator, would delete it too.
  ASSERT_EQ(failure_of(reg::create_key(RegRoot::CurrentUser, "Software\\AB")), std::nullopt);
  ASSERT_EQ(failure_of(reg::delete_key(RegRoot::CurrentUser, "Software\\A")), std::nullopt);
  EXPECT_FALSE(reg::check_key(RegRoot::CurrentUser, "Software\\A\\B").ok());
  EXPECT_EQ(failure_of(reg::check_key(RegRoot::CurrentUser, "Software\\AB")), std::nullopt);
  EXPECT_EQ(reg::delete_key(RegRoot::CurrentUser, "Software\\A").code(), kErrorFileNotFound);
}

TEST_F(PosixRegistryTest, DeleteValue) {
  auto w = open(kInternetSettings, RegAccess::Write);
  ASSERT_TRUE(w);
  ASSERT_EQ(failure_of(w->set_value("ProxyEnable", kRegDword, reg_dword_bytes(1))), std::nullopt);
  EXPECT_EQ(failure_of(w->delete_value("PROXYENABLE")), std::nullopt);
  // Deleting a value that is already gone is an error, so a caller that only wants it absent has
  // to accept this code.
  auto again = w->delete_value("ProxyEnable");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.code(), kErrorFileNotFound);
}

TEST_F(PosixRegistryTest, ADamagedStoreIsReportedAndNotOverwritten) {
  host_support::write_file(fs::path(host_root()) / "registry.json", "{not json");
  auto r = registry.open_key(RegRoot::CurrentUser, kInternetSettings, RegAccess::Write);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), kErrorBadDb);
  // Creating a key has to load the store before saving it. If damage were taken for an empty
  // store, this call would replace the file, which the raw comparison below would show.
  auto e = reg::create_key(RegRoot::CurrentUser, "Software\\X");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.code(), kErrorBadDb);
  EXPECT_EQ(host_support::read_file(fs::path(host_root()) / "registry.json"), "{not json");
}

TEST_F(PosixRegistryTest, ConcurrentWritersLoseNothing) {
  // Each thread opens the store on its own descriptor, as separate processes do.
  constexpr int kThreads = 8, kValues = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. Results are
    // ignored here; a failed or lost write shows up in the count below.
    threads.emplace_back([t] {
      for (int i = 0; i < kValues; ++i)
        (void)reg::set_value(RegRoot::CurrentUser, kInternetSettings, "v" + std::to_string(t) + "_" + std::to_string(i),
                             RegValue{kRegDword, reg_dword_bytes(static_cast<std::uint32_t>(t * 100 + i))});
    });
  }
  for (auto& th : threads) th.join();
  auto values = reg::list_values(RegRoot::CurrentUser, kInternetSettings).value();
  // The names are all different, so 8 * 12 = 96 values must remain. If two writers loaded the same
  // state and both saved, the later save would drop the other's value.
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kValues));
  auto v = reg::query_value(RegRoot::CurrentUser, kInternetSettings, "v7_11").value();
  // Thread 7, value 11: 7 * 100 + 11 = 711.
  EXPECT_EQ(reg_dword_value(v.data), 711u);
}

TEST_F(PosixRegistryTest, AnnouncementsAreRecordedInOrder) {
  EXPECT_TRUE(registry.internet_set_option(kInternetOptionSettingsChanged));
  EXPECT_TRUE(registry.internet_set_option(kInternetOptionRefresh));
  // The whole log is compared, so a missing, extra or swapped announcement fails.
  EXPECT_EQ(host_support::read_file(posix::wininet_log_path()), "InternetSetOptionW 39\nInternetSetOptionW 37\n");
}

}  // namespace
}  // namespace nimbolane::os
