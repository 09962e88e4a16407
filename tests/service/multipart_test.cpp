/*
 * Pins the exact bytes of an upload's form body and the rules by which a file gets into it. The
 * first tests append parts to a string or derive a boundary, a content type or a file name from
 * given values. The UploadFiles tests create real files in a temporary directory, admit them as
 * picked and read them back. Admission has to come first, since a path that was not picked is
 * refused before its file is looked at.
 */
#include "commands/service/multipart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "picked_files.hpp"
#include "support/basics.hpp"
#include "support/fallible.hpp"

namespace nimbolane::service {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using testing_support::failure_of;
using std::chrono::system_clock;

TEST(Multipart, PartsAreLaidOutByteForByte) {
  std::string body;
  write_text_part(body, "----WebKitFormBoundary1700000000000000000", "message", "two\r\nlines");
  write_text_part(body, "----WebKitFormBoundary1700000000000000000", "subject", "");
  write_file_part(body, "----WebKitFormBoundary1700000000000000000", "attachment", "shot.png", "image/png",
                  std::string("\x89PNG\0\r\n", 7));
  write_closing_delimiter(body, "----WebKitFormBoundary1700000000000000000");
  // The length is given because the bytes hold a NUL, at which the constructor from a C string
  // would stop.
  const std::string png("\x89PNG\0\r\n", 7);
  // Each delimiter is two hyphens and the boundary, so the boundary's own four show as six; the
  // closing one has two more at its end. Values go in unescaped, even with a CRLF inside, and an
  // empty value still makes a whole part.
  EXPECT_EQ(body,
            "------WebKitFormBoundary1700000000000000000\r\n"
            "Content-Disposition: form-data; name=\"message\"\r\n"
            "\r\n"
            "two\r\nlines\r\n"
            "------WebKitFormBoundary1700000000000000000\r\n"
            "Content-Disposition: form-data; name=\"subject\"\r\n"
            "\r\n"
            "\r\n"
            "------WebKitFormBoundary1700000000000000000\r\n"
            "Content-Disposition: form-data; name=\"attachment\"; filename=\"shot.png\"\r\n"
            "Content-Type: image/png\r\n"
            "\r\n" +
                png +
                "\r\n"
                "------WebKitFormBoundary1700000000000000000--\r\n");
}

TEST(Multipart, ANameCannotEndItsQuotesOrItsLine) {
  std::string body;
  // In a name the quote becomes %22, CR %0D and LF %0A, while colons, slashes and spaces stay.
  // Left raw, this name would close its quotes, add a second Content-Type line and start the
  // content early.
  write_file_part(body, "B", "file", "a\"b\r\nContent-Type: text/html\r\n\r\n.png", "image/png", "x");
  EXPECT_EQ(body,
            "--B\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a%22b%0D%0AContent-Type: text/html%0D%0A%0D%0A.png\"\r\n"
            "Content-Type: image/png\r\n\r\nx\r\n");
}

TEST(Multipart, TheBoundaryIsTheClockInNanoseconds) {
  EXPECT_EQ(make_boundary(system_clock::time_point(nanoseconds(1700000000123456700))), "1700000000123456700");
  EXPECT_EQ(make_boundary(system_clock::time_point(nanoseconds(0))), "0");
  // A time before 1970 gives 0 rather than a minus sign, so the boundary's tail stays all digits.
  EXPECT_EQ(make_boundary(system_clock::time_point(nanoseconds(-5))), "0");

  FormBody a;
  // Each form takes its boundary from the clock when it is made; the pause keeps a coarse clock
  // from giving both the same reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  FormBody b;
  EXPECT_NE(a.boundary, b.boundary);
  std::string digits = a.boundary.substr(kBoundaryPrefix.size());
  EXPECT_EQ(a.boundary.substr(0, kBoundaryPrefix.size()), "----WebKitFormBoundary");
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(digits[0], '0');
  EXPECT_EQ(a.content_type(), (Header{"Content-Type", "multipart/form-data; boundary=" + a.boundary}));
}

TEST(Multipart, ContentTypeByTheLowerCasedLastExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  // A name without a dot counts as its own extension, so "png" is an image while "readme" is
  // unknown. "backup.tar.gz" goes by "gz" alone, and "dot." has an empty extension; both fall back
  // to application/octet-stream.
  const Case cases[] = {
      {"Report.PDF", "application/pdf"},  {"backup.tar.gz", "application/octet-stream"},
      {"png", "image/png"},               {"readme", "application/octet-stream"},
      {"IMG_0001.JPG", "image/jpeg"},     {"photo.JpEg", "image/jpeg"},
      {"anim.gif", "image/gif"},          {"notes.txt", "text/plain"},
      {"nimbolane.LOG", "text/plain"},    {"logs.zip", "application/zip"},
      {"dot.", "application/octet-stream"}, {"\xC3\x89t\xC3\xA9.PNG", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_for_file(c.name), c.type) << c.name;
}

TEST(Multipart, TheFileNameIsTheLastComponentOfThePath) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both kinds of slash separate, even mixed in one path, and a trailing one is dropped. A path
  // with no usable last component, be it empty, a root or "..", gives "attachment".
  const Case cases[] = {
      {"C:\\Users\\me\\Pictures\\shot.png", "shot.png"},
      {"/home/me/notes.txt", "notes.txt"},
      {"C:\\mixed/forms\\of/it.zip", "it.zip"},
      {"plain.log", "plain.log"},
      {"/tmp/dir/", "dir"},
      {"", "attachment"},
      {"/", "attachment"},
      {"a/..", "attachment"},
  };
  for (const Case& c : cases) EXPECT_EQ(upload_file_name(c.path), c.name) << c.path;
}

class UploadFiles : public ::testing::Test {
 protected:
  testing_support::TempDir temp;
  const fs::path& dir = temp.path();
  // A file the user picked in a dialog: the only kind an upload reads.
  std::string make(const std::string& name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    picked::picked_files().admit((dir / name).string());
    return (dir / name).string();
  }
};

TEST_F(UploadFiles, ReadWholeUpToTheLimit) {
  // Five bytes against a limit of 5: the limit itself is allowed, 6 bytes are not. The literal is
  // split so that "abc" is not taken as more hex digits of \xff.
  auto f = read_upload_file(make("a.bin", std::string("\0\xff" "abc", 5)), 5);
  ASSERT_TRUE(f && *f) << failure_of(f).value_or("missing");
  EXPECT_EQ(**f, std::string("\0\xff" "abc", 5));

  auto big = read_upload_file(make("b.bin", "123456"), 5);
  EXPECT_EQ(failure_of(big), "Failed to read file: the file is larger than 5 bytes");
}

TEST_F(UploadFiles, WhatIsNotAPlainFileIsNotRead) {
  // Picked, then gone: left out as missing.
  std::string gone = make("gone.png", "x");
  fs::remove(gone);
  auto missing = read_upload_file(gone);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, std::nullopt);

  // Never picked (a folder, a device, a root-only file): not even looked at.
  for (const std::string& path : {dir.string(), std::string("/dev/zero"), std::string("/etc/shadow"),
                                  (dir / "missing" / "deeper.png").string()}) {
    EXPECT_EQ(failure_of(read_upload_file(path)), "Failed to open file: forbidden path: " + path);
  }

  // Picked as a file, then swapped for a pipe (which would hold the read for
  // ever), a link to another file, or another file: refused.
  std::string secret = (dir / "secret").string();
  std::ofstream(secret) << "root only";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> swap;
    std::string expected_end;
  } cases[] = {
      {"pipe",
       [](const std::string& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       },
       " is not a regular file"},
      {"link",
       [&](const std::string& p) {
         fs::remove(p);
         fs::create_symlink(secret, p);
       },
       " is a link"},
      {"other file",
       [](const std::string& p) {
         // The replacement is made beside the picked file and renamed over it, so both exist at
         // once and cannot share an inode number. Writing to the path itself would only change the
         // bytes of the picked file.
         std::ofstream(p + ".new") << "another";
         fs::rename(p + ".new", p);
       },
       " is not the file that was picked"},
  };
  for (const auto& c : cases) {
    std::string path = make(std::string("swapped-") + c.name, "picked");
    c.swap(path);
    // A read that succeeds turns into "read", which does not match the expected message and so
    // fails the check.
    std::string why = failure_of(read_upload_file(path)).value_or("read");
    EXPECT_TRUE(why.starts_with("Failed to open file: ") && why.ends_with(c.expected_end)) << c.name << ": " << why;
  }
}

TEST_F(UploadFiles, AFileThatCannotBeOpenedSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  std::string path = make("locked.txt", "secret");
  ::chmod(path.c_str(), 0);
  EXPECT_EQ(failure_of(read_upload_file(path)), "Failed to open file: Permission denied");
}

}  // namespace
}  // namespace nimbolane::service
