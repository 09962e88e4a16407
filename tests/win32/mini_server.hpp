/*
 * Answers real HTTP requests from a background thread so that tests can see exactly what a client
 * sent and control when each byte comes back. The thread takes one connection at a time, reads the
 * request into a Seen, stores it, and then writes the Answer the handler returns, with its pauses.
 * A long stall therefore also holds up the next connection. Handlers run on that thread, so
 * whatever they share with the test must be atomic or left unchanged, and must outlive the server.
 */
#pragma once
// A small HTTP/1.1 server on loopback inside the test process, on Winsock:
// each connection carries one request, which is recorded, and the test's
// handler says what goes back, byte for byte.
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbolane::os::win32::testing {

struct Seen {
  std::string head;  // request line and headers, as received
  std::string body;

  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // The headers in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    // pos stands at the line break before the next header. For "GET / HTTP/1.1\r\nHost: a" it is
    // 14, so the line starts at 16. The head is stored without its final line break, so no end is
    // found; the rest, "Host: a", is taken as the last line and the loop stops.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        out.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = end;
    }
    return out;
  }
  std::optional<std::string> header(const std::string& name) const {
    for (auto& [k, v] : headers())
      if (_stricmp(k.c_str(), name.c_str()) == 0) return v;
    return std::nullopt;
  }
};

struct Answer {
  std::string bytes;            // written as they are
  int stall_before_ms = 0;      // before anything is written
  // The default is cut down to the length of the answer, so everything goes out in the first part
  // and the second is empty.
  size_t split = std::string::npos;  // write this much, wait, then the rest
  int stall_mid_ms = 0;
  bool close_early = false;     // end the connection after the first part
};

class MiniServer {
 public:
  using Handler = std::function<Answer(const Seen&)>;

  explicit MiniServer(Handler handler) : handler_(std::move(handler)) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 16);
    int len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ::ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MiniServer() {
    // Closing the listener makes a waiting accept fail, which ends the loop. If an answer is being
    // stalled, the join waits until that pause is over.
    stopping_ = true;
    ::closesocket(listener_);
    thread_.join();
  }
  MiniServer(const MiniServer&) = delete;
  MiniServer& operator=(const MiniServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  // A whole response with a length, in the server's usual form.
  static std::string response(int status, const std::string& body, const std::string& extra_headers = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  }

 private:
  void serve() {
    while (!stopping_) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      handle(c);
      ::shutdown(c, SD_SEND);
      ::closesocket(c);
    }
  }

  void handle(SOCKET c) {
    std::string in;
    char buf[8192];
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Seen s;
    s.head = in.substr(0, head_end);
    // The bytes after the blank line may already hold part of the body, so they are kept, and the
    // loop below reads only what is still missing.
    s.body = in.substr(head_end + 4);
    size_t length = 0;
    if (auto cl = s.header("Content-Length")) length = std::stoul(*cl);
    while (s.body.size() < length) {
      int n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      s.body.append(buf, static_cast<size_t>(n));
    }
    {
      // The lock covers the store alone. Held during the handler and its stalls, it would block a
      // test calling seen().
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(s);
    }
    Answer a = handler_(s);
    if (a.stall_before_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.stall_before_ms));
    size_t first = std::min(a.split, a.bytes.size());
    send_all(c, a.bytes.substr(0, first));
    if (a.close_early) return;
    if (a.stall_mid_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.stall_mid_ms));
    send_all(c, a.bytes.substr(first));
  }

  static void send_all(SOCKET c, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // send may take fewer bytes than offered, so the offset moves by what it reports. The cap
      // keeps the length within int.
      int n = ::send(c, data.data() + off, static_cast<int>(std::min<size_t>(data.size() - off, 65536)), 0);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // The thread uses members declared after it. This works because it starts in the constructor's
  // body, when all members exist, and is joined in the destructor's body, before any is destroyed.
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

}  // namespace nimbolane::os::win32::testing
