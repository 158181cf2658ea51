#include "platform/audio_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/log.h"
#include "platform/threads.h"

extern char** environ;

namespace tulvex::platform::audio {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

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

void report_once(const std::string& line) {
  static std::mutex mu;
  static std::vector<std::string> said;
  std::lock_guard<std::mutex> lock(mu);
  if (std::find(said.begin(), said.end(), line) != said.end()) return;
  said.push_back(line);
  print_line(line);
}

bool executable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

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

  Child(Child&& o) noexcept
      : pid_(o.pid_), fd_(o.fd_), in_(std::move(o.in_)), out_(std::move(o.out_)) {
    o.pid_ = -1;
    o.fd_ = -1;
  }
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child() { end(false); }

  void queue(const Request& r) {
    out_ += encode(r);
    out_ += '\n';
  }

  enum class Wait { kLine, kTimeout, kGone };
  // Sends what is queued and waits until `until` for one whole answer line.
  Wait next_line(Clock::time_point until, std::string& line) {
    for (;;) {
      if (take_line(line)) return Wait::kLine;
      if (in_.size() > kMaxLineBytes) return Wait::kGone;
      const auto now = Clock::now();
      if (now >= until) return Wait::kTimeout;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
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
        in_.append(buf, static_cast<size_t>(got));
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

  bool take_line(std::string& line) {
    const size_t nl = in_.find('\n');
    if (nl == std::string::npos) return false;
    line.assign(in_, 0, nl);
    in_.erase(0, nl + 1);
    return true;
  }

  bool flush() {
    while (!out_.empty()) {
      const ssize_t sent = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) return errno == EAGAIN || errno == EINTR;
      out_.erase(0, static_cast<size_t>(sent));
    }
    return true;
  }

  pid_t pid_;
  int fd_;
  std::string in_;
  std::string out_;
};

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
            report_once("the audio reader " + program_.string() +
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

fs::path self_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

}  // namespace

std::optional<fs::path> reader_program() {
  if (const char* env = std::getenv("TULVEX_AUDIO_READER"); env != nullptr && *env != '\0')
    return executable(env) ? std::optional<fs::path>(env) : std::nullopt;
  const fs::path dir = self_dir();
  std::vector<fs::path> candidates;
  if (!dir.empty()) {
    candidates.push_back(dir / kReaderProgram);
    candidates.push_back(dir.parent_path() / "lib" / "tulvex" / kReaderProgram);
  }
#ifdef TULVEX_AUDIO_READER_BUILT_AT
  candidates.emplace_back(TULVEX_AUDIO_READER_BUILT_AT);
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
