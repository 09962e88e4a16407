// Running a program hidden to completion: CreateProcessW with CREATE_NO_WINDOW,
// standard input on NUL, standard output and standard error on pipes that are
// read with overlapped I/O in one wait loop, the child in a job object so that
// a time-out ends whatever it started as well. A tool's output is decoded
// from the OEM code page its console writes in, unless the caller says the
// child prints UTF-8.
#include <algorithm>
#include <atomic>
#include <chrono>

#include "os/win32/win32.hpp"

namespace nimbolane::os::win32 {
namespace {

std::atomic<unsigned> g_pipe_serial{0};

struct Pipe {
  UniqueHandle read;   // ours: overlapped, not inheritable
  UniqueHandle write;  // the child's: inheritable
};

// Anonymous pipes cannot be read with overlapped I/O, so each stream gets a
// named pipe of its own with a single instance that only we connect to.
std::optional<Pipe> make_pipe(DWORD& error) {
  std::wstring name = L"\\\\.\\pipe\\nimbolane-run-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(++g_pipe_serial) + L"-" + std::to_wstring(::GetTickCount64());
  HANDLE r = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
                                64 * 1024, 0, nullptr);
  if (r == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return std::nullopt;
  }
  Pipe p;
  p.read.reset(r);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE w = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    error = ::GetLastError();
    return std::nullopt;
  }
  p.write.reset(w);
  return p;
}

// One stream being read: at most one read is outstanding at a time, and its
// event is signalled when it completes, synchronously or not.
struct Reader {
  HANDLE pipe = nullptr;
  UniqueHandle event;
  OVERLAPPED ov{};
  std::string* sink = nullptr;
  bool open = true;
  bool pending = false;
  char buf[16384];

  void issue() {
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    if (!::ReadFile(pipe, buf, sizeof buf, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING) {
      open = false;  // broken pipe: the child and everything it started have let go
      return;
    }
    pending = true;
  }

  void complete() {
    DWORD got = 0;
    if (!::GetOverlappedResult(pipe, &ov, &got, FALSE)) {
      if (::GetLastError() == ERROR_IO_INCOMPLETE) return;
      pending = false;
      open = false;
      return;
    }
    pending = false;
    sink->append(buf, got);
    issue();
  }

  // The buffer and the OVERLAPPED must outlive the read, so a cancelled read
  // is waited for before the reader goes.
  void cancel() {
    if (pending) {
      ::CancelIoEx(pipe, &ov);
      DWORD got = 0;
      if (::GetOverlappedResult(pipe, &ov, &got, TRUE)) sink->append(buf, got);
      pending = false;
    }
    open = false;
  }
};

DWORD wait_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1));
}

RunResult not_started(std::string error, int code = 0) {
  RunResult r;
  r.status = RunResult::Status::NotStarted;
  r.error = std::move(error);
  r.error_code = code;
  return r;
}

// The system's refusal `code` as both the text and the code.
RunResult not_started_code(DWORD code) { return not_started(error_text(code), static_cast<int>(code)); }

// The last call's refusal; read before anything else can overwrite it.
RunResult not_started_last_error() { return not_started_code(::GetLastError()); }

}  // namespace

RunResult Win32Runner::run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return not_started("no program given");
  auto launch = prepare_launch(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), options.extra_env,
                               options.working_dir);
  if (!launch) return not_started(launch.error(), static_cast<int>(launch.code()));

  DWORD pipe_error = 0;
  auto out_pipe = make_pipe(pipe_error);
  if (!out_pipe) return not_started_code(pipe_error);
  auto err_pipe = make_pipe(pipe_error);
  if (!err_pipe) return not_started_code(pipe_error);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  UniqueHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                 nullptr));
  if (nul.get() == INVALID_HANDLE_VALUE) return not_started_last_error();

  // Only these three handles reach the child: another thread starting its own
  // child at the same moment must not inherit our pipe ends, or our reads
  // would wait for its child to end.
  InheritList attrs;
  if (!attrs.init({nul.get(), out_pipe->write.get(), err_pipe->write.get()})) return not_started_last_error();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out_pipe->write.get();
  si.StartupInfo.hStdError = err_pipe->write.get();
  si.lpAttributeList = attrs.get();
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
  if (!::CreateProcessW(launch->path.c_str(), launch->command_line.data(), nullptr, nullptr, TRUE, flags,
                        launch->environment.data(),
                        launch->working_dir.empty() ? nullptr : launch->working_dir.c_str(), &si.StartupInfo, &pi))
    return not_started_last_error();
  UniqueHandle process(pi.hProcess);
  UniqueHandle thread(pi.hThread);
  // Our copies of the child's ends go at once, so that the pipes break when
  // the child (and whatever inherited them from it) is gone.
  out_pipe->write.reset();
  err_pipe->write.reset();
  nul.reset();

  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  bool in_job = job && ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  thread.reset();

  RunResult r;
  Reader readers[2];
  readers[0].pipe = out_pipe->read.get();
  readers[0].sink = &r.out;
  readers[1].pipe = err_pipe->read.get();
  readers[1].sink = &r.err;
  for (auto& rd : readers) {
    rd.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!rd.event) {
      rd.open = false;
      continue;
    }
    rd.issue();
  }

  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool exited = false, timed_out = false;
  while (true) {
    HANDLE waits[3];
    int who[3];
    DWORD n = 0;
    if (!exited) {
      waits[n] = process.get();
      who[n++] = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (!readers[i].open) continue;
      waits[n] = readers[i].event.get();
      who[n++] = i;
    }
    if (n == 0) break;
    DWORD ms = wait_ms(deadline);
    DWORD w = ms == 0 ? WAIT_TIMEOUT : ::WaitForMultipleObjects(n, waits, FALSE, ms);
    if (w == WAIT_TIMEOUT || w >= WAIT_OBJECT_0 + n) {
      if (w != WAIT_TIMEOUT) r.error = "wait failed: " + last_error_text();
      timed_out = true;
      break;
    }
    int k = who[w - WAIT_OBJECT_0];
    if (k < 0) {
      exited = true;
    } else {
      readers[k].complete();
    }
  }

  if (timed_out) {
    if (in_job) ::TerminateJobObject(job.get(), 1);
    ::TerminateProcess(process.get(), 1);
    ::WaitForSingleObject(process.get(), 5000);
  }
  for (auto& rd : readers) rd.cancel();
  DWORD code = 0;
  bool have_code = ::GetExitCodeProcess(process.get(), &code) && (!timed_out || code != STILL_ACTIVE);
  // Exit codes are DWORDs; crash codes (NTSTATUS with the high bit) read as negative.
  r.exit_code = have_code ? static_cast<int>(static_cast<std::int32_t>(code)) : -1;
  if (options.output == OutputEncoding::ConsoleCodePage) {
    UINT oem = ::GetOEMCP();
    r.out = from_code_page(r.out, oem);
    r.err = from_code_page(r.err, oem);
  }
  if (timed_out) {
    r.status = RunResult::Status::TimedOut;
    if (r.error.empty()) r.error = "timed out";
  } else {
    r.status = RunResult::Status::Exited;
  }
  return r;
}

}  // namespace nimbolane::os::win32
