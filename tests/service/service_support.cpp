#include "service/service_support.h"

#include <httplib.h>

#if defined(_WIN32)
#include <windows.h>
//
#include <io.h>
#else
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/machine.h"
#include "platform/socket_sys.h"
#include "platform/text_path.h"

namespace tulvex::testing {

namespace sys = platform::sys;

int free_port() {
  const sys::Handle fd = sys::open_socket(AF_INET, SOCK_STREAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(sys::native(fd), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  sys::AddrLen len = sizeof addr;
  ::getsockname(sys::native(fd), reinterpret_cast<sockaddr*>(&addr), &len);
  sys::close_socket(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::vector<std::string> home_environment(const std::filesystem::path& home) {
  std::vector<std::string> out = {std::string(home_variable()) + "=" + native(home)};
#if defined(_WIN32)
  out.push_back("APPDATA=" + native(home / "AppData" / "Roaming"));
  out.push_back("LOCALAPPDATA=" + native(home / "AppData" / "Local"));
#endif
  return out;
}

}  // namespace

std::vector<std::string> child_environment(const std::filesystem::path& home,
                                           std::vector<std::string> entries) {
  for (std::string& entry : home_environment(home))
    entries.push_back(std::move(entry));
  return entries;
}

ServiceScratch::ServiceScratch() {
  for (const std::string& entry : home_environment(dir.path())) {
    const size_t eq = entry.find('=');
    env.set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  auto& s = service::config::settings();
  s.config_path = dir.path() / ".tulvex" / "config.json";
  s.active_plan_path = dir.path() / ".tulvex" / "active_plan.json";
  s.port = free_port();
  s.poll_seconds = 0.02;
  s.watcher_retry_s = 0.2;
  s.serato_settle_s = 0.4;
  s.host_url.clear();
  s.host_secret.clear();
  s.host_machine_id = "test-machine";
  s.library_kind.clear();
  // Small pages of the test's own: the real ones are tested in a browser.
  s.ui_dir = dir.path() / "ui";
  for (const char* page : {"phone", "status", "overlay", "deck", "tempo"})
    dir.write(std::string("ui/") + page + ".html", std::string("<!doctype html><title>") + page +
                                                       "</title><p class=\"__TULVEX_ANIM__\">" +
                                                       page + " __TULVEX_ANIM__</p>");
}

ServiceScratch::~ServiceScratch() {
  service::config::settings() = saved;
}

SeratoLibraryFixture::SeratoLibraryFixture(const std::filesystem::path& folder, int count)
    : path(folder / "master.sqlite") {
  std::filesystem::create_directories(folder / "usb" / "_Serato_");
  f = std::make_unique<SeratoFixture>(path, SeratoFixture::Options{.wal = true});
  f->location(1, platform::path_text(folder / "usb" / "_Serato_" / "database V2"));
  f->space(1, "Serato Library");
  for (int i = 0; i < count; ++i) {
    ids.push_back(f->asset({.artist = "Artist " + std::to_string(i),
                            .title = "Title " + std::to_string(i),
                            .bpm = 122.0 + i % 5,
                            .key = i % 2 ? "9A" : "8A",
                            .genre = "House",
                            .length_sec = 300,
                            .location_id = 1,
                            .play_count = i % 3}));
  }
  const int64_t crate = f->container("Warm Up");
  for (int i = 0; i < count && i < 6; ++i)
    f->member(crate, ids[i]);
  session = f->session("Tonight", 1.7e9, std::nullopt);
}

int64_t SeratoLibraryFixture::load(int index, const std::string& deck, double start) {
  return f->play({.session = session,
                  .artist = "Artist " + std::to_string(index),
                  .title = "Title " + std::to_string(index),
                  .start = start,
                  .end = std::nullopt,
                  .played = true,
                  .deck = deck,
                  .bpm = 122.0 + index % 5,
                  .key = index % 2 ? "9A" : "8A",
                  .length_sec = 300});
}

#if defined(_WIN32)

namespace {

std::wstring wide(const std::string& text) {
  return platform::u8path(text).wstring();
}

// Environment names are compared without regard to case, and the block is sorted so.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return _wcsicmp(a.c_str(), b.c_str()) < 0;
  }
};

// This process's environment with `entries` set over it; an entry with an empty value
// removes the variable, as on Windows an empty variable is none. UTF-16, as CreateProcessW
// takes it.
std::wstring environment_block(const std::vector<std::string>& entries) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += wcslen(e) + 1) {
      const std::wstring entry(e);
      const size_t eq = entry.find(L'=', 1);  // names of the drives' folders start with '='
      if (eq != std::wstring::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& entry : entries) {
    const size_t eq = entry.find('=');
    const std::wstring name = wide(entry.substr(0, eq));
    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (value.empty())
      vars.erase(name);
    else
      vars[name] = wide(value);
  }
  std::wstring out;
  for (const auto& [name, value] : vars) {
    out += name + L"=" + value;
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Ignores the Ctrl-C this process sends the child's console while it is attached to it. It
// stays in place: the event reaches this process on a thread of its own, at a moment nothing
// tells.
BOOL WINAPI ignore_ctrl_c(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

}  // namespace

TulvexProcess::TulvexProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  out_ = read_end;
  // Its errors go where this process's go (or nowhere).
  HANDLE error = nullptr;
  const auto own_error = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr)));
  if (own_error == INVALID_HANDLE_VALUE || own_error == nullptr ||
      !DuplicateHandle(GetCurrentProcess(), own_error, GetCurrentProcess(), &error, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    error = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                        OPEN_EXISTING, 0, nullptr);
  if (error == INVALID_HANDLE_VALUE) error = nullptr;

  const std::wstring program = std::filesystem::absolute(platform::u8path(TULVEX_BINARY)).wstring();
  std::wstring command_line = platform::windows_argument(program);
  for (const auto& a : args)
    command_line += L" " + platform::windows_argument(wide(a));
  std::wstring block = environment_block(env);

  // The child inherits the pipe's end and its error handle, and nothing else of this process.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  std::vector<HANDLE> inherited = {write_end};
  if (error) inherited.push_back(error);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nullptr;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = error;
  si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi{};
  // A console of its own without a window, which interrupt_and_wait sends the Ctrl-C to.
  const bool started =
      InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr) &&
      CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                     CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     block.data(), nullptr, &si.StartupInfo, &pi);
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(write_end);  // the pipe ends when the child's copy closes
  if (error) CloseHandle(error);
  if (!started) return;
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
}

TulvexProcess::~TulvexProcess() {
  if (process_) interrupt_and_wait();
  if (out_) CloseHandle(out_);
}

bool TulvexProcess::read_some(int ms) {
  if (!out_) return false;
  // An anonymous pipe has no waits with a time-out: it is looked at every few milliseconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(out_, nullptr, 0, nullptr, &available, nullptr)) return false;  // ended
    if (available > 0) break;
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(5);
  }
  char buf[4096];
  DWORD n = 0;
  if (!ReadFile(out_, buf, sizeof buf, &n, nullptr) || n == 0) return false;
  raw_.append(buf, n);
  // The C runtime writes "\n" as "\r\n": read as text. A "\r" at the end stays until what
  // follows it is read.
  text_.clear();
  for (size_t i = 0; i < raw_.size(); ++i)
    if (raw_[i] != '\r' || i + 1 >= raw_.size() || raw_[i + 1] != '\n') text_ += raw_[i];
  return true;
}

int TulvexProcess::interrupt_and_wait() {
  if (!process_) return -1;
  // Ctrl-C goes to every process of a console: this one joins the child's for the moment
  // (leaving its own, which has no window here) and ignores the event itself.
  static const bool installed = SetConsoleCtrlHandler(ignore_ctrl_c, TRUE);
  (void)installed;
  // Where this process writes to a console of its own, it attaches to it again afterwards.
  DWORD mode = 0;
  const bool had_console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
  FreeConsole();
  bool sent = false;
  if (AttachConsole(GetProcessId(process_))) {
    sent = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  if (had_console) AttachConsole(ATTACH_PARENT_PROCESS);
  if (!sent) TerminateProcess(process_, 1);
  // The child may take a while to end: its output is read meanwhile, so it never blocks on a
  // full pipe.
  while (read_some(100) || WaitForSingleObject(process_, 10) == WAIT_TIMEOUT) {
  }
  while (read_some(0)) {
  }
  WaitForSingleObject(process_, INFINITE);
  DWORD code = 0;
  const bool exited = GetExitCodeProcess(process_, &code);
  CloseHandle(process_);
  process_ = nullptr;
  return sent && exited ? static_cast<int>(code) : -1;
}

#else

TulvexProcess::TulvexProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env) {
  int out[2];
  if (::pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv = {const_cast<char*>(TULVEX_BINARY)};
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, TULVEX_BINARY, &actions, nullptr, argv.data(), envp.data()) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  out_ = out[0];
}

TulvexProcess::~TulvexProcess() {
  if (pid_ > 0) interrupt_and_wait();
  if (out_ >= 0) ::close(out_);
}

bool TulvexProcess::read_some(int ms) {
  if (out_ < 0) return false;
  if (ms >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
  }
  char buf[4096];
  const ssize_t n = ::read(out_, buf, sizeof buf);
  if (n <= 0) return false;
  raw_.append(buf, static_cast<size_t>(n));
  text_ = raw_;
  return true;
}

int TulvexProcess::interrupt_and_wait() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGINT);
  while (read_some(-1)) {  // to the end of the output
  }
  int status = 0;
  const bool reaped = ::waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

bool TulvexProcess::read_until(const std::string& marker, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (text_.find(marker) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!read_some(static_cast<int>(left.count()))) break;
  }
  return text_.find(marker) != std::string::npos;
}

nlohmann::json get_json(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  auto res = client.Get(path.c_str());
  if (!res || res->status != 200) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

}  // namespace tulvex::testing
