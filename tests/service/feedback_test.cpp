/*
 * Sends feedback through a real curl client to a local server and checks the exact bytes that
 * arrive, the result handed back and the lines printed. The fixture installs an accepting route, a
 * test calls api_send_feedback with base(), and server.received() then yields the recorded
 * requests. Since the multipart boundary is not known beforehand, boundary_of() reads it from the
 * request's header and the expected body is built around it. An attachment's path has to be
 * admitted to the shared picked files before the call, or the upload is refused as a forbidden
 * path.
 */
#include "commands/service/feedback.hpp"
#include "picked_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/service/multipart.hpp"
#include "os/posix/http_curl.hpp"
#include "service/local_server.hpp"
#include "service/upload_support.hpp"
#include "support/basics.hpp"

namespace nimbolane::service {
namespace {

namespace fs = std::filesystem;
using nimbolane::testing::LocalServer;
using nimbolane::testing::Received;
using nimbolane::testing::route;
using nimbolane::testing::stdout_of;

// The boundary a request announced in its Content-Type.
std::string boundary_of(const Received& r) {
  // A missing header becomes an empty text, so the prefix check below reports it. That check does
  // not stop the function, and substr then throws if the value is shorter than the prefix.
  std::string type = r.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  EXPECT_EQ(type.substr(0, prefix.size()), prefix);
  return type.substr(prefix.size());
}

// Keeps the order of r.headers, including repeats, so that tests can compare positions.
std::vector<std::string> header_names(const Received& r) {
  std::vector<std::string> out;
  for (auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

class FeedbackUpload : public ::testing::Test {
 protected:
  LocalServer server;
  os::posix::CurlHttpClient http;
  testing_support::TempDir temp;
  // Refers to temp's path, so temp has to be declared first.
  const fs::path& dir = temp.path();

  void SetUp() override {
    server.routes({route({{"path", "/api/v1/feedback"}, {"method", "POST"}}, {{"body", R"({"status":"ok"})"}})});
  }
  // The API root without a trailing slash; "/feedback" is added to it by the call, as the URL in
  // the refusal test shows.
  std::string base() const { return server.url("/api/v1"); }
};

TEST_F(FeedbackUpload, AMessageAloneIsOnePartBetweenTwoDelimiterLines) {
  // A placeholder, so that the lambda can assign the real result while its output is being
  // captured.
  Result r = Result::none();
  std::string out = stdout_of([&] { r = api_send_feedback(http, Feedback{"", "", "", "", ""}, base()); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), R"({"status":"ok"})");
  EXPECT_EQ(out, "[Nimbolane] Feedback response: {\"status\":\"ok\"}\n");

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  std::string b = boundary_of(got[0]);
  // An empty message still goes; an empty subject, address, path or token adds nothing.
  EXPECT_EQ(got[0].body, "--" + b + "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\n\r\n--" + b + "--\r\n");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(got[0].body.size()));
  EXPECT_FALSE(got[0].header("Authorization"));
  EXPECT_FALSE(got[0].header("X-HWID"));
  std::vector<std::string> names = header_names(got[0]);
  auto type = std::find(names.begin(), names.end(), "Content-Type");
  auto agent = std::find(names.begin(), names.end(), "User-Agent");
  ASSERT_NE(type, names.end());
  ASSERT_NE(agent, names.end());
  // Compares positions in the received list: Content-Type has to come before User-Agent. The two
  // checks above make sure both were found, since a missing one would give the end position.
  EXPECT_LT(type, agent);
}

TEST_F(FeedbackUpload, EveryFieldAndTheFileInOrderWithTheTokenLast) {
  // The length is given explicitly because the content holds a zero byte, where a plain literal
  // would end: four characters, the zero and ff make 6. Finding all six in the body shows that the
  // file is sent as binary.
  std::ofstream(dir / "Report.PDF", std::ios::binary) << std::string("%PDF\0\xff", 6);
  picked::picked_files().admit((dir / "Report.PDF").string());
  Feedback f{"It \"broke\"\nagain", "Crash", "me@example.com", (dir / "Report.PDF").string(), "tok"};
  ASSERT_TRUE(api_send_feedback(http, f, base()).ok());

  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  std::string b = boundary_of(got[0]);
  // Quotes and the line break in the message are expected unescaped. The file part carries the
  // bare file name, not its path, and the upper-case extension still maps to application/pdf.
  EXPECT_EQ(got[0].body, "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nIt \"broke\"\nagain\r\n"
                             "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"subject\"\r\n\r\nCrash\r\n"
                             "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\nme@example.com\r\n"
                             "--" + b +
                             "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"Report.PDF\"\r\n"
                             "Content-Type: application/pdf\r\n\r\n" +
                             std::string("%PDF\0\xff", 6) + "\r\n--" + b + "--\r\n");
  // Filters the headers in arrival order, so the comparison fixes their order and also fails if
  // one of the three is sent twice.
  std::vector<std::string> own;
  for (auto& [k, v] : got[0].headers)
    if (k == "Content-Type" || k == "User-Agent" || k == "Authorization") own.push_back(k + ": " + v);
  EXPECT_EQ(own, (std::vector<std::string>{"Content-Type: multipart/form-data; boundary=" + b,
                                           "User-Agent: Nimbolane/1.0", "Authorization: Bearer tok"}));
}

TEST_F(FeedbackUpload, AFileThatIsNotThereIsLeftOut) {
  // Admitted although it was never created, so what is tested is the missing file and not the
  // forbidden-path refusal. The message still goes out, without an attachment part.
  picked::picked_files().admit((dir / "gone.log").string());
  ASSERT_TRUE(api_send_feedback(http, Feedback{"hi", {}, {}, (dir / "gone.log").string(), {}}, base()).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body.find("attachment"), std::string::npos);
  EXPECT_NE(got[0].body.find("name=\"message\"\r\n\r\nhi\r\n"), std::string::npos);
}

TEST_F(FeedbackUpload, AFileThatCannotBeReadStopsTheFeedbackBeforeAnyRequest) {
  // One byte over the limit of 10485760, which is 10 * 1024 * 1024, so this is the smallest size
  // that is refused.
  std::ofstream(dir / "huge.zip", std::ios::binary) << std::string(kMaxUploadFile + 1, 'z');
  picked::picked_files().admit((dir / "huge.zip").string());
  struct Case {
    fs::path path;
    std::string error;
  };
  // The directory and /etc/shadow were not admitted, so they fail on the path alone. The large
  // file was admitted and therefore gets as far as the size check.
  for (const Case& c : {Case{dir, "Failed to open file: forbidden path: " + dir.string()},
                        Case{"/etc/shadow", "Failed to open file: forbidden path: /etc/shadow"},
                        Case{dir / "huge.zip", "Failed to read file: the file is larger than 10485760 bytes"}}) {
    Result r = Result::none();
    std::string out = stdout_of([&] { r = api_send_feedback(http, Feedback{"hi", {}, {}, c.path.string(), {}}, base()); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(server.received().empty());
}

TEST_F(FeedbackUpload, ARefusalIsLoggedAndReported) {
  // Replaces the route from SetUp. The exact comparisons below also show that the body's text
  // reaches neither the error nor the log.
  server.routes({route({{"path", "/api/v1/feedback"}}, {{"status", 500}, {"body", "secret details"}})});
  Result r = Result::none();
  std::string out = stdout_of([&] { r = api_send_feedback(http, Feedback{"hi", {}, {}, {}, {}}, base()); });
  std::string error = server.url("/api/v1/feedback") + ": status code 500";
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to send feedback: " + error);
  EXPECT_EQ(out, "[Nimbolane] Feedback error: " + error + "\n");
}

TEST_F(FeedbackUpload, TwoUploadsCarryTwoBoundaries) {
  ASSERT_TRUE(api_send_feedback(http, Feedback{"one", {}, {}, {}, {}}, base()).ok());
  ASSERT_TRUE(api_send_feedback(http, Feedback{"two", {}, {}, {}, {}}, base()).ok());
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  std::string first = boundary_of(got[0]), second = boundary_of(got[1]);
  EXPECT_NE(first, second);
  // The two extra characters are the dashes before the boundary, so each body must open with the
  // boundary its own header announced.
  EXPECT_EQ(got[0].body.substr(0, first.size() + 2), "--" + first);
  EXPECT_EQ(got[1].body.substr(0, second.size() + 2), "--" + second);
}

}  // namespace
}  // namespace nimbolane::service
