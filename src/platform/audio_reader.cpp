#include "platform/audio_reader.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "platform/text_path.h"
#include "platform/threads.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace tulvex::platform::audio {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(_WIN32)

// A killed Windows process leaves nothing to collect once its handles are closed.
void reap_finished() {}

#else

// Children killed while the kernel still held them (a reader stuck on a dead network mount
// dies only when the mount answers): reaped later, never waited for.
std::mutex g_reap_mu;
std::vector<pid_t> g_unreaped;  // guarded by g_reap_mu

void reap_later(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_reap_mu);
  g_unreaped.push_back(pid);
}

void reap_finished() {
  std::lock_guard<std::mutex> lock(g_reap_mu);
  std::erase_if(g_unreaped, [](pid_t pid) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

#endif

void report_once(const std::string& line) {
  static std::mutex mu;
  static std::vector<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  if (std::find(said.begin(), said.end(), line) != said.end()) return;
  said.push_back(line);
  print_line(line);
}

#if defined(_WIN32)

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

#else

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

#endif

// The text between us and a reader, whichever way it travels: requests queued to send and
// answers received but not yet taken.
struct Lines {
  std::string in;
  std::string out;

  void queue(const Request& r) {
    out += encode(r);
    out += '\n';
  }
  // The next whole answer line, when one is there.
  bool take(std::string& line) {
    const size_t nl = in.find('\n');
    if (nl == std::string::npos) return false;
    line.assign(in, 0, nl);
    in.erase(0, nl + 1);
    return true;
  }
  // A reader that sends this much without ending a line is out of order.
  bool overlong() const { return in.size() > kMaxLineBytes; }
};

#if defined(_WIN32)

// What a reader may commit of memory (the POSIX reader sets the same ceiling on itself).
constexpr SIZE_T kReaderMemoryBytes = SIZE_T{1} << 30;
// Each direction of a reader's pipe buffers this much.
constexpr DWORD kPipeBytes = 64 << 10;
// How long a reader that has exited is given to let its last answers arrive.
constexpr auto kExitGrace = std::chrono::milliseconds(200);

// Readers are started one at a time: while one is started its end of the pipe is inheritable,
// and no other reader must be handed it too.
std::mutex g_start_mu;
std::atomic<unsigned> g_pipe_serial{0};

// Closes its handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset(HANDLE h = nullptr) {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Our end of a reader's pipe and the state of the reads and writes under way on it. It stays
// in one place while the system may write into it.
struct Io {
  Io() {
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~Io() {
    pipe.reset();
    if (read.hEvent != nullptr) CloseHandle(read.hEvent);
    if (write.hEvent != nullptr) CloseHandle(write.hEvent);
  }
  Io(const Io&) = delete;
  Io& operator=(const Io&) = delete;

  Handle pipe;
  OVERLAPPED read{};
  OVERLAPPED write{};
  bool reading = false;
  bool writing = false;
  char buf[16384];
  std::string sending;  // the bytes of the write under way
};

// An OVERLAPPED made ready for the next operation: zero but for its event.
void renew(OVERLAPPED& o) {
  const HANDLE event = o.hEvent;
  o = OVERLAPPED{};
  o.hEvent = event;
}

// A pipe of ours under a name nobody else holds (the first instance, one instance only, local
// clients only); `name` gets its name.
Handle create_pipe(std::wstring& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    LARGE_INTEGER ticks{};
    QueryPerformanceCounter(&ticks);
    name = L"\\\\.\\pipe\\tulvex-audio-reader-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(g_pipe_serial.fetch_add(1)) + L"-" + std::to_wstring(ticks.QuadPart);
    Handle pipe(CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kPipeBytes,
        kPipeBytes, 0, nullptr));
    if (pipe) return pipe;
  }
  return {};
}

// A job that holds one reader: its memory limited, ended when the job's last handle closes,
// no crash dialogue, no processes of its own.
Handle reader_job() {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
      JOB_OBJECT_LIMIT_ACTIVE_PROCESS | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  limits.ProcessMemoryLimit = kReaderMemoryBytes;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return {};
  return job;
}

// One reader process in a job of its own, spoken to through a named pipe on its standard input
// and output. Its end of the pipe is an ordinary one; ours is overlapped, so that every wait
// has a time-out.
class Child {
 public:
  static std::optional<Child> start(const fs::path& program) {
    auto io = std::make_unique<Io>();
    Handle job = reader_job();
    if (io->read.hEvent == nullptr || io->write.hEvent == nullptr || !job) return std::nullopt;
    const std::wstring app = program.wstring();
    // The program's name alone, in quotes (Windows file names hold none).
    std::wstring command_line = L"\"" + app + L"\"";
    PROCESS_INFORMATION pi{};
    {
      std::lock_guard<std::mutex> lock(g_start_mu);
      std::wstring name;
      io->pipe = create_pipe(name);
      if (!io->pipe) return std::nullopt;
      SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      const Handle client(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherit,
                                      OPEN_EXISTING, 0, nullptr));
      const Handle null(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
      if (!client || !null) return std::nullopt;
      // The reader inherits these two handles and no other.
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      std::vector<unsigned char> storage(size);
      auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
      if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return std::nullopt;
      HANDLE inherited[] = {client.get(), null.get()};
      STARTUPINFOEXW si{};
      si.StartupInfo.cb = sizeof si;
      si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      si.StartupInfo.hStdInput = client.get();
      si.StartupInfo.hStdOutput = client.get();
      si.StartupInfo.hStdError = null.get();
      si.lpAttributeList = attributes;
      // Suspended until it is in its job, so that it never runs unlimited.
      const bool started =
          UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    sizeof inherited, nullptr, nullptr) &&
          CreateProcessW(app.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                         CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, nullptr, &si.StartupInfo, &pi);
      DeleteProcThreadAttributeList(attributes);
      if (!started) return std::nullopt;
    }
    Handle process(pi.hProcess);
    const Handle thread(pi.hThread);
    if (!AssignProcessToJobObject(job.get(), process.get()) ||
        ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      TerminateProcess(process.get(), 1);
      return std::nullopt;
    }
    return Child(std::move(process), std::move(job), std::move(io));
  }

  Child(Child&& o) noexcept
      : process_(std::move(o.process_)),
        job_(std::move(o.job_)),
        io_(std::move(o.io_)),
        exited_(o.exited_),
        lines_(std::move(o.lines_)) {}
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() { end(false); }

  void queue(const Request& r) { lines_.queue(r); }

  enum class Wait { kLine, kTimeout, kGone };
  // Sends what is queued and waits until `until` for one whole answer line.
  Wait next_line(Clock::time_point until, std::string& line) {
    for (;;) {
      if (lines_.take(line)) return Wait::kLine;
      if (lines_.overlong()) return Wait::kGone;
      if (!send() || !receive()) return Wait::kGone;
      const auto now = Clock::now();
      if (exited_ && now - *exited_ >= kExitGrace) return Wait::kGone;
      if (now >= until) return Wait::kTimeout;
      auto left = until - now;
      if (exited_) left = std::min<Clock::duration>(left, *exited_ + kExitGrace - now);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
      HANDLE waits[3];
      DWORD n = 0;
      waits[n++] = io_->read.hEvent;
      if (io_->writing) waits[n++] = io_->write.hEvent;
      // A reader that has exited wrote all it will: its answers are in the pipe already (the
      // pipe itself breaks only once every copy of the reader's end is closed).
      if (!exited_) waits[n++] = process_.get();
      const DWORD r = WaitForMultipleObjects(
          n, waits, FALSE, static_cast<DWORD>(std::clamp<int64_t>(ms + 1, 1, 1000)));
      if (r == WAIT_TIMEOUT) continue;
      if (r >= WAIT_OBJECT_0 + n) return Wait::kGone;
      const HANDLE signalled = waits[r - WAIT_OBJECT_0];
      if (signalled == io_->read.hEvent) {
        if (!finish_read()) return Wait::kGone;
      } else if (signalled == io_->write.hEvent) {
        if (!finish_write()) return Wait::kGone;
      } else {
        exited_ = Clock::now();
      }
    }
  }

  // Ends the reader: asked to stop when `politely` (its input ends), else killed; never waits
  // for long.
  void end(bool politely) {
    if (!process_) return;
    if (!politely) TerminateJobObject(job_.get(), 1);
    close_pipe();
    if (politely && WaitForSingleObject(process_.get(), 500) != WAIT_OBJECT_0)
      TerminateJobObject(job_.get(), 1);
    // A reader held up in the system (on a file of a dead network share) ends when that
    // answers; nobody waits for it, and closing its job's handle leaves it nothing to run.
    WaitForSingleObject(process_.get(), 100);
    process_.reset();
    job_.reset();
  }

 private:
  Child(Handle process, Handle job, std::unique_ptr<Io> io)
      : process_(std::move(process)), job_(std::move(job)), io_(std::move(io)) {}

  // Starts writing what is queued, unless a write is under way.
  bool send() {
    if (io_->writing || lines_.out.empty()) return true;
    io_->sending = std::move(lines_.out);
    lines_.out.clear();
    renew(io_->write);
    if (!WriteFile(io_->pipe.get(), io_->sending.data(), static_cast<DWORD>(io_->sending.size()),
                   nullptr, &io_->write) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;
    io_->writing = true;
    return true;
  }

  bool finish_write() {
    DWORD sent = 0;
    const BOOL ok = GetOverlappedResult(io_->pipe.get(), &io_->write, &sent, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return true;
    io_->writing = false;
    if (!ok) return false;
    lines_.out.insert(0, io_->sending, std::min<size_t>(sent, io_->sending.size()));
    io_->sending.clear();
    return true;
  }

  // Starts a read, unless one is under way.
  bool receive() {
    if (io_->reading) return true;
    renew(io_->read);
    if (!ReadFile(io_->pipe.get(), io_->buf, sizeof io_->buf, nullptr, &io_->read) &&
        GetLastError() != ERROR_IO_PENDING)
      return false;  // the pipe is broken and empty: the reader is gone
    io_->reading = true;
    return true;
  }

  bool finish_read() {
    DWORD got = 0;
    const BOOL ok = GetOverlappedResult(io_->pipe.get(), &io_->read, &got, FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return true;
    io_->reading = false;
    if (!ok) return false;
    lines_.in.append(io_->buf, std::min<size_t>(got, sizeof io_->buf));
    return true;
  }

  // Closes our end of the pipe once the system is done with the reads and writes under way;
  // one that won't end leaves its buffers behind rather than holding up the caller.
  void close_pipe() {
    if (!io_) return;
    if (io_->reading || io_->writing) {
      CancelIoEx(io_->pipe.get(), nullptr);
      for (const auto& [pending, event] :
           {std::pair{io_->reading, io_->read.hEvent}, std::pair{io_->writing, io_->write.hEvent}})
        if (pending && WaitForSingleObject(event, 5000) != WAIT_OBJECT_0) {
          static_cast<void>(io_.release());
          return;
        }
    }
    io_.reset();
  }

  Handle process_;
  Handle job_;
  std::unique_ptr<Io> io_;
  std::optional<Clock::time_point> exited_;  // when the reader was seen to have exited
  Lines lines_;
};

#else

// One reader process, spoken to through a socket pair on its standard input and output.
class Child {
 public:
  static std::optional<Child> start(const fs::path& program) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 0);
    posix_spawn_file_actions_adddup2(&actions, sv[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The service blocks its stop signals in every thread; the reader starts with none
    // blocked and every signal at its default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      return std::nullopt;
    }
    return Child(pid, sv[0]);
  }

  Child(Child&& o) noexcept : pid_(o.pid_), fd_(o.fd_), lines_(std::move(o.lines_)) {
    o.pid_ = -1;
    o.fd_ = -1;
  }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() { end(false); }

  void queue(const Request& r) { lines_.queue(r); }

  enum class Wait { kLine, kTimeout, kGone };
  // Sends what is queued and waits until `until` for one whole answer line.
  Wait next_line(Clock::time_point until, std::string& line) {
    for (;;) {
      if (lines_.take(line)) return Wait::kLine;
      if (lines_.overlong()) return Wait::kGone;
      const auto now = Clock::now();
      if (now >= until) return Wait::kTimeout;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd_, static_cast<short>(POLLIN | (lines_.out.empty() ? 0 : POLLOUT)), 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms + 1, 1, 1000)));
      if (n < 0 && errno != EINTR) return Wait::kGone;
      if (n <= 0) continue;
      if ((p.revents & POLLOUT) != 0 && !flush()) return Wait::kGone;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buf[16384];
        const ssize_t got = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (got == 0) return Wait::kGone;
        if (got < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return Wait::kGone;
        }
        lines_.in.append(buf, static_cast<size_t>(got));
      }
    }
  }

  // Ends the reader: asked to stop when `politely`, else killed; never waits for long.
  void end(bool politely) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return;
    if (politely) {
      for (int i = 0; i < 50; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ::kill(pid_, SIGKILL);
    const pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == 0) reap_later(pid_);
    pid_ = -1;
  }

 private:
  Child(pid_t pid, int fd) : pid_(pid), fd_(fd) {}

  bool flush() {
    while (!lines_.out.empty()) {
      const ssize_t sent =
          ::send(fd_, lines_.out.data(), lines_.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) return errno == EAGAIN || errno == EINTR;
      lines_.out.erase(0, static_cast<size_t>(sent));
    }
    return true;
  }

  pid_t pid_;
  int fd_;
  Lines lines_;
};

#endif

// The requests of one read_files call, handed out to its readers.
class Work {
 public:
  Work(const std::vector<Request>& requests, Clock::time_point deadline, const Options& options,
       fs::path program)
      : requests_(requests),
        deadline_(deadline),
        options_(options),
        program_(std::move(program)),
        outcomes_(requests.size()) {}

  // One reader's loop: it takes requests until none are left or the deadline comes.
  void run() {
    std::optional<Child> child;
    std::deque<size_t> sent;   // requests sent to `child`, oldest first
    std::deque<size_t> again;  // requests to send again (their reader died before them)
    auto head_started = Clock::now();
    const size_t window = static_cast<size_t>(std::max(options_.window, 1));
    std::string line;
    for (;;) {
      // Fill the window.
      while (sent.size() < window && Clock::now() < deadline_) {
        std::optional<size_t> i;
        if (!again.empty()) {
          i = again.front();
          again.pop_front();
        } else {
          i = take();
        }
        if (!i) break;
        if (!child) {
          reap_finished();
          if (auto started = Child::start(program_)) child.emplace(std::move(*started));
          if (!child) {
            report_once("the audio reader " + path_text(program_) +
                        " could not be started: audio files' tags are not read");
            return;  // the rest stay not tried
          }
        }
        if (sent.empty()) head_started = Clock::now();
        child->queue(requests_[*i]);
        sent.push_back(*i);
      }
      if (sent.empty()) break;

      const auto file_until =
          head_started + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(options_.file_timeout_s));
      const auto until = std::min(deadline_, file_until);
      const Child::Wait w = child->next_line(until, line);
      if (w == Child::Wait::kLine) {
        if (const auto answer = parse_answer(line)) {
          if (settle(sent.front(), *answer)) {
            sent.pop_front();
            head_started = Clock::now();
          }
          continue;
        }
      }
      // The reader broke the protocol, died, or ran out of time.
      const bool at_deadline =
          w == Child::Wait::kTimeout && Clock::now() >= deadline_ && deadline_ <= file_until;
      child->end(false);
      child.reset();
      if (at_deadline) {
        for (size_t i : sent)
          outcomes_[i].kind = Outcome::Kind::kNotTried;
        return;
      }
      outcomes_[sent.front()].kind = Outcome::Kind::kFailed;
      sent.pop_front();
      again.insert(again.begin(), sent.begin(), sent.end());
      sent.clear();
    }
    if (child) child->end(true);
  }

  std::vector<Outcome> take_outcomes() { return std::move(outcomes_); }

 private:
  std::optional<size_t> take() {
    const size_t i = next_.fetch_add(1);
    if (i >= requests_.size()) return std::nullopt;
    return i;
  }

  // Applies one answer to request i; true when it is the request's last.
  bool settle(size_t i, const Answer& answer) {
    Outcome& o = outcomes_[i];
    switch (answer.kind) {
      case Answer::Kind::kNotAFile:
        o.kind = Outcome::Kind::kNotAFile;
        return true;
      case Answer::Kind::kUnchanged:
        o.kind = Outcome::Kind::kUnchanged;
        return true;
      case Answer::Kind::kStamp:
        o.stamp = answer.stamp;
        return false;
      case Answer::Kind::kNoTags:
        o.kind = Outcome::Kind::kNoTags;
        return true;
      case Answer::Kind::kTags:
        o.kind = Outcome::Kind::kRead;
        o.tags = answer.tags;
        return true;
    }
    return true;
  }

  const std::vector<Request>& requests_;
  const Clock::time_point deadline_;
  const Options options_;
  const fs::path program_;
  std::atomic<size_t> next_{0};
  // Each outcome is written by the one reader thread that took its request, and read by the
  // caller after every reader thread has been joined.
  std::vector<Outcome> outcomes_;
};

#if defined(_WIN32)

fs::path self_dir() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return {};
    if (n < exe.size()) {
      exe.resize(n);
      return fs::path(exe).parent_path();
    }
    if (exe.size() >= 32768) return {};
    exe.resize(exe.size() * 2);
  }
}

#else

fs::path self_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

#endif

}  // namespace

std::optional<fs::path> reader_program() {
#if defined(_WIN32)
  if (const auto env = env_text("TULVEX_AUDIO_READER")) {
    const fs::path p = u8path(*env);
    return executable(p) ? std::optional<fs::path>(p) : std::nullopt;
  }
  const fs::path name = std::string(kReaderProgram) + ".exe";
#else
  if (const char* env = std::getenv("TULVEX_AUDIO_READER"); env != nullptr && *env != '\0')
    return executable(env) ? std::optional<fs::path>(env) : std::nullopt;
  const fs::path name = kReaderProgram;
#endif
  const fs::path dir = self_dir();
  std::vector<fs::path> candidates;
  if (!dir.empty()) {
    candidates.push_back(dir / name);
    candidates.push_back(dir.parent_path() / "lib" / "tulvex" / name);
  }
#ifdef TULVEX_AUDIO_READER_BUILT_AT
  candidates.push_back(u8path(TULVEX_AUDIO_READER_BUILT_AT));
#endif
  for (const fs::path& p : candidates)
    if (executable(p)) return p;
  return std::nullopt;
}

std::vector<Outcome> read_files(const std::vector<Request>& requests, Clock::time_point deadline,
                                const Options& options) {
  if (requests.empty()) return {};
  const auto program = options.program ? options.program : reader_program();
  if (!program) {
    report_once(std::string("the audio reader ") + kReaderProgram +
                " is missing: audio files' tags are not read (reinstall Tulvex)");
    return std::vector<Outcome>(requests.size());
  }
  Work work(requests, deadline, options, *program);
  const size_t n =
      std::min<size_t>(static_cast<size_t>(std::max(options.readers, 1)), requests.size());
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    try {
      threads.emplace_back([&work] {
        name_this_thread("audio-reader");
        work.run();
      });
    } catch (const std::system_error&) {
      break;  // fewer readers; the ones started share the work
    }
  }
  if (threads.empty()) work.run();
  for (std::thread& t : threads)
    t.join();
  reap_finished();
  return work.take_outcomes();
}

Outcome read_file(const Request& request, double timeout_s, Options options) {
  options.readers = 1;
  options.file_timeout_s = std::min(options.file_timeout_s, timeout_s);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_s));
  return read_files({request}, deadline, options).front();
}

}  // namespace tulvex::platform::audio
