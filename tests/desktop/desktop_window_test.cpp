// tulvex-desktop run for real: under a virtual X server (CTest starts this program through
// xvfb-run), with a small Serato library, a temporary home and ports of its own. Each test
// leaves its screenshots and the program's output in its artefacts folder.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/net.h"
#include "service/service_support.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace tulvex::testing {
namespace {

namespace fs = std::filesystem;
using njson = nlohmann::json;

const fs::path kProgram = TULVEX_DESKTOP_BINARY;
const fs::path kArtefacts = TULVEX_DESKTOP_ARTEFACTS;

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, which the
// tests treat the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A shell command's standard output (empty when it fails to start).
std::string run(const std::string& command) {
  // Runs the command through popen's shell and collects its output in 4 KiB reads until fread
  // returns 0. The exit status is dropped, and standard error is only captured when the command
  // redirects it.
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0)
      out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

bool have_tool(const std::string& name) {
  // `command -v` prints a path only when the tool is found, so any output at all means it is
  // present.
  return !run("command -v " + name + " 2>/dev/null").empty();
}

// Why this machine can't show the window, or empty.
std::string missing_display() {
  // Returns the first missing piece it finds: an unset or empty DISPLAY, then each of the three X
  // tools in the order listed.
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return "no X display (CTest runs this through xvfb-run, not found)";
  for (const char* tool : {"xdotool", "import", "convert"})
    if (!have_tool(tool)) return std::string(tool) + " is not installed";
  return "";
}

std::string test_name() {
  // Only valid while a test is running; the result, "Suite.Name", names that test's artefacts
  // folder.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

fs::path artefacts() {
  // Creates the folder on each call, so callers can write into it straight away even after SetUp
  // has removed it.
  const fs::path dir = kArtefacts / test_name();
  fs::create_directories(dir);
  return dir;
}

// tulvex-desktop as a child process with a home and ports of its own; its standard output
// and standard error go to a file (or nowhere, so that it writes its log file).
class Desktop {
 public:
  Desktop(const fs::path& home, int port, const std::vector<std::string>& args,
          bool output_to_file = true, const std::vector<std::string>& extra_env = {})
      : port_(port), out_(artefacts() / "output.txt") {
    // The child's environment is built from scratch rather than inherited, so it sees only the
    // temporary home, its own ports and config folders, and the few variables copied in below.
    std::vector<std::string> env = extra_env;
    env.insert(env.end(), {
                              "HOME=" + home.string(),
                              "TULVEX_PORT=" + std::to_string(port),
                              "TULVEX_LINK_PORT=" + std::to_string(free_udp_port()),
                              "TULVEX_HOST_URL=",
                              "XDG_RUNTIME_DIR=" + (home / "run").string(),
                              "XDG_CONFIG_HOME=" + (home / "config").string(),
                              "NO_AT_BRIDGE=1",
                              "PATH=/usr/bin:/bin",
                          });
    // XDG_RUNTIME_DIR points here, so the folder has to exist before the program starts.
    fs::create_directories(home / "run");
    // Copied from the test's own environment when set: the display and X authority let the child
    // reach the virtual X server, and the sanitizer options keep their settings in the child.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "LSAN_OPTIONS", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both output streams end up in the same place: fd 1 is opened on the target (truncated, so
    // each run starts with an empty file), then fd 2 is made a copy of it. With output_to_file
    // false the target is /dev/null.
    const std::string target = output_to_file ? out_.string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // argv[0] is the program's own path; the pointers refer to strings in `args` and `env`, which
    // outlive the posix_spawn call.
    std::vector<char*> argv = {const_cast<char*>(kProgram.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    // When the spawn fails pid_ stays -1, so started() reports false and the destructor has
    // nothing to kill.
    if (posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
      pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and then reaps whatever is still running so no child outlives the test; after a
  // successful wait() pid_ is -1 and nothing is signalled.
  ~Desktop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  // Re-reads the whole output file on every call, so it always reflects what the child has written
  // so far.
  std::string output() const { return slurp(out_); }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally within `seconds`.
  int wait(double seconds) {
    int status = 0;
    // Polls with WNOHANG until the child is reaped or `seconds` pass. A child killed by a signal
    // is reaped but WIFEXITED is false, so it also yields -1, as does a timeout.
    const bool ended =
        eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool wait_for_output(const std::string& text, double seconds) {
    // Polls the output file until the text appears anywhere in it.
    return eventually([&] { return output().find(text) != std::string::npos; }, seconds);
  }
  // The tests treat a null result as the service not answering yet and poll until it is not null.
  njson status() const { return get_json(port_, "/api/status"); }
  njson post(const std::string& path, const njson& body) const {
    httplib::Client client("127.0.0.1", port_);
    // Requests such as /api/quit may take a while to answer, hence the 30-second read timeout.
    client.set_read_timeout(30);
    const auto res = client.Post(path, body.dump(), "application/json");
    // No response (connection refused or timed out) gives null; a body that is not JSON gives a
    // discarded value instead of throwing, because exceptions are switched off in parse.
    if (!res) return nullptr;
    return njson::parse(res->body, nullptr, false);
  }

 private:
  // Port of the program's HTTP service, used by status() and post().
  int port_;
  // Output file in this test's artefacts folder; written by the child and read by output().
  fs::path out_;
  // Child's pid while it may still be running; -1 once it has been reaped or when the spawn
  // failed.
  pid_t pid_ = -1;
};

// The X windows named exactly "Tulvex".
std::vector<std::string> tulvex_windows() {
  std::vector<std::string> ids;
  // The anchored pattern matches only titles that are exactly "Tulvex", so other windows whose
  // titles merely contain the word are not counted.
  const std::string out = run("xdotool search --name '^Tulvex$' 2>/dev/null");
  size_t at = 0;
  // xdotool prints one window id per line; splitting on newlines and skipping empty lines turns
  // "123\n456\n" into {"123", "456"}.
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string line =
        out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) ids.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

fs::path screenshot(const std::string& name) {
  // Captures the whole root window (every window on the virtual screen) into the artefacts folder,
  // replacing any earlier file with the same name.
  const fs::path file = artefacts() / (name + ".png");
  run("import -window root '" + file.string() + "' 2>/dev/null");
  return file;
}

// The number of colours in the window's top band: the loading page is plain there; the status
// page has its heading and buttons.
int top_band_colours(const fs::path& shot) {
  // Crops a 420x60 band from the top-left corner of the shot and asks for %k, the count of
  // distinct colours; a failed command gives 0, which reads as "still plain".
  const std::string out =
      run("convert '" + shot.string() + "' -crop 420x60+0+0 +repage -format %k info: 2>/dev/null");
  return out.empty() ? 0 : std::atoi(out.c_str());
}

// The text between the first `start` and the next `end` after it; empty when not there.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  // For example, between("(<'/tmp/icons'>,)", "<'", "'>") gives "/tmp/icons"; the search for `end`
  // starts after `start`, so the two markers never overlap.
  const size_t from = text.find(start);
  if (from == std::string::npos) return "";
  const size_t to = text.find(end, from + start.size());
  if (to == std::string::npos) return "";
  return text.substr(from + start.size(), to - from - start.size());
}

// The colour of one pixel, as ImageMagick names it ("srgb(20,18,16)").
std::string pixel(const fs::path& shot, int x, int y) {
  // The returned text is compared verbatim with strings such as "srgb(20,18,16)", so it has to
  // stay in ImageMagick's own wording.
  return run("convert '" + shot.string() + "' -format '%[pixel:p{" + std::to_string(x) + "," +
             std::to_string(y) + "}]' info: 2>/dev/null");
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before anything is created, then clears the previous run's artefacts so the folder
    // only holds this run's screenshots and output.
    if (const std::string why = missing_display(); !why.empty()) GTEST_SKIP() << why;
    fs::remove_all(artefacts());
    // Each test gets a fresh temporary home and a free port, so runs never share a library,
    // settings or a listening socket.
    home_ = std::make_unique<TempDir>();
    port_ = free_port();
  }
  fs::path home() const { return home_->path(); }

  // Held by pointer so the temporary home is only created once SetUp has passed the skip check.
  std::unique_ptr<TempDir> home_;
  int port_ = 0;
};

TEST_F(DesktopWindow, ShowsTheStatusPageAndQuitsInOrderOnSigterm) {
  SeratoLibraryFixture lib(home() / "Music" / "_Serato_");
  Desktop app(home(), port_, {lib.path.string()});
  ASSERT_TRUE(app.started());
  // Up to 180 seconds for the service to start answering; the output is shown when it never does.
  ASSERT_TRUE(eventually([&] { return !app.status().is_null(); }, 180)) << app.output();
  const njson status = app.status();
  EXPECT_EQ(status["library_kind"], "serato");
  EXPECT_EQ(status["tracks"], 16);
  EXPECT_EQ(status["version"], "0.3.79");
  EXPECT_EQ(status["quit"], "Quit Tulvex");  // the status page's quit works here
  EXPECT_EQ(status["login_item"], (njson{{"supported", true}, {"enabled", false}}));

  std::vector<std::string> windows;
  // Exactly one window must appear; a second one would mean another window titled "Tulvex", such
  // as an error dialog.
  ASSERT_TRUE(eventually([&] { return (windows = tulvex_windows()).size() == 1; }, 60));
  const std::string geometry = run("xdotool getwindowgeometry " + windows[0]);
  // The geometry text from xdotool must contain the window's expected 420x760 size.
  EXPECT_NE(geometry.find("Geometry: 420x760"), std::string::npos) << geometry;

  // The page loads in the window once the service is up.
  fs::path shot;
  // The screenshots cycle through three file names (shots++ % 3), so polling leaves at most three
  // files behind; the fifth attempt, for example, writes status-page-1.png.
  int shots = 0;
  EXPECT_TRUE(eventually(
      [&] {
        shot = screenshot("status-page-" + std::to_string(shots++ % 3));
        return top_band_colours(shot) > 8;
      },
      90))
      << "the window still shows a plain page; see " << shot;
  // The last shot taken is kept under a fixed name as the record of the loaded page.
  fs::copy_file(shot, artefacts() / "status-page.png", fs::copy_options::overwrite_existing);

  // The page's "Browse…" (shown only when the window offers its file dialog) opens the
  // library dialog.
  run("xdotool mousemove --window " + windows[0] + " 70 477 click 1");
  // A window with the dialog's exact title shows that the click reached the page's button.
  EXPECT_TRUE(eventually(
      [] { return !run("xdotool search --name '^Choose your library$' 2>/dev/null").empty(); }, 60))
      << "no file dialog; see " << screenshot("browse");
  // Keeps a picture of the open dialog in the artefacts folder.
  screenshot("library-dialog");
  // Without a tray host (none under Xvfb) the window is the way in.
  EXPECT_NE(app.output().find("(no tray icon: "), std::string::npos);

  // A clean exit on SIGTERM must be status 0, with the service's stop line printed before the
  // program's own final line.
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60), 0) << app.output();
  const std::string out = app.output();
  const size_t stopped = out.find("  service stopped");
  const size_t closed = out.find("Tulvex stopped");
  EXPECT_NE(stopped, std::string::npos) << out;
  EXPECT_NE(closed, std::string::npos) << out;
  EXPECT_LT(stopped, closed);
  // After the program has ended, nothing is accepting connections on its port any more.
  EXPECT_FALSE(platform::tcp_connects("127.0.0.1", port_, 1.0));
}

TEST_F(DesktopWindow, QuitAndStartAtLoginFromTheStatusPage) {
  SeratoLibraryFixture lib(home() / "Music" / "_Serato_");
  Desktop app(home(), port_, {lib.path.string()});
  ASSERT_TRUE(eventually([&] { return !app.status().is_null(); }, 180)) << app.output();

  // The Desktop class sets XDG_CONFIG_HOME to home/config, so that is where the autostart entry
  // has to land.
  const fs::path entry = home() / "config" / "autostart" / "tulvex.desktop";
  EXPECT_EQ(app.post("/api/login_item", {{"enabled", true}}),
            (njson{{"ok", true}, {"supported", true}, {"enabled", true}}));
  // The Exec line must hold the program's path on a line by itself, exactly as the test started
  // it.
  EXPECT_NE(slurp(entry).find("\nExec=" + kProgram.string() + "\n"), std::string::npos)
      << slurp(entry);
  // The status page reports the same state as the API call just returned.
  EXPECT_EQ(app.status()["login_item"]["enabled"], true);
  EXPECT_EQ(app.post("/api/login_item", {{"enabled", false}}),
            (njson{{"ok", true}, {"supported", true}, {"enabled", false}}));
  EXPECT_FALSE(fs::exists(entry));

  // Quitting through the API must end the process with status 0 and stop the service in the same
  // order as SIGTERM does.
  EXPECT_EQ(app.post("/api/quit", njson::object()), (njson{{"ok", true}}));
  EXPECT_EQ(app.wait(60), 0) << app.output();
  EXPECT_NE(app.output().find("  service stopped"), std::string::npos) << app.output();
}

TEST_F(DesktopWindow, SecondCopyShowsTheStartupErrorAndEnds) {
  // The port is taken before the program starts, and the listener is closed only after the program
  // has ended, so the program sees it busy for its whole run.
  uint16_t port = static_cast<uint16_t>(port_);
  const int listener = tcp_listen("127.0.0.1", port);  // "another copy" holds the port
  ASSERT_GE(listener, 0);
  Desktop app(home(), port, {});
  ASSERT_TRUE(app.started());
  EXPECT_TRUE(
      app.wait_for_output("Tulvex is already running - it's in your menu bar / system tray.", 120))
      << app.output();
  // The error dialog (titled like the window) comes up over the loading page.
  EXPECT_TRUE(eventually([] { return tulvex_windows().size() == 2; }, 60));
  // Behind it the window shows the loading page (its background is #141210).
  fs::path shot;
  // The loading page's background colour at one point in the shot shows that the window behind the
  // dialog has loaded that page; the last pixel read is printed when it never matches.
  EXPECT_TRUE(eventually(
      [&] { return pixel(shot = screenshot("startup-error"), 210, 100) == "srgb(20,18,16)"; }, 60))
      << pixel(shot, 210, 100);
  // Return goes to the focused window, which dismisses the dialog.
  run("xdotool key Return 2>/dev/null");
  // Dismissed, or given up after 30 seconds: either way the program ends.
  EXPECT_EQ(app.wait(90), 0) << app.output();
  ::close(listener);
}

TEST_F(DesktopWindow, BrokenLibraryPathLeavesTheStatusPageToChooseOne) {
  // The library path names a file in a folder that does not exist, so loading fails, yet the
  // service and window still come up.
  Desktop app(home(), port_, {(home() / "nowhere" / "master.sqlite").string()});
  ASSERT_TRUE(eventually([&] { return !app.status().is_null(); }, 180)) << app.output();
  const njson status = app.status();
  EXPECT_EQ(status["no_library"], true) << status.dump();
  // The boot error must be non-empty so the status page has something to show.
  EXPECT_NE(status.value("boot_error", ""), "") << status.dump();
  EXPECT_EQ(status["quit"], "Quit Tulvex");
  ASSERT_TRUE(eventually([] { return tulvex_windows().size() == 1; }, 60));
  // The colour count in the top band shows that the status page, and not the plain loading page,
  // is drawn.
  EXPECT_TRUE(eventually([&] { return top_band_colours(screenshot("no-library")) > 8; }, 90));
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60), 0) << app.output();
}

// A session bus of the test's own with a tray host on it: the StatusNotifierWatcher that
// desktops run, recording the icons that register. The icon's properties and menu are then
// read and clicked over the bus like a desktop's panel does.
class TrayHost {
 public:
  TrayHost() {
    // dbus-daemon writes its address to fd 1, which is made the write end of this pipe; the parent
    // closes its own write end so that a read returns 0 if the daemon exits without printing.
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) ==
        0)
      daemon_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buf[512];
    std::string line;
    // Reads until the first newline, which ends the address line; end of input or an error stops
    // early with whatever arrived.
    while (line.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    address_ = line.substr(0, line.find('\n'));
    // Without an address nothing else is set up, so up() reports false.
    if (address_.empty()) return;
    // The new context is the thread default while the connection is made and the object
    // registered, so calls to the watcher object are dispatched on this context, which the
    // background thread then runs.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    // Authenticates as a client and registers with the bus daemon, which gives the connection a
    // unique name and lets it own the watcher name below.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) {
      // The XML declares one interface, hence interfaces[0]; the parsed info can be released once
      // the object is registered.
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      // Static so the table outlives the registration; there is no set-property handler because
      // every property is read-only.
      static const GDBusInterfaceVTable vtable = {
          &TrayHost::on_call, &TrayHost::on_get, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // Owning the well-known watcher name is what lets the program find a tray host on this bus.
      owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher",
                                            G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                            nullptr);
    }
    g_main_context_pop_thread_default(context_);
    // Runs the loop on its own thread, so calls from the program are answered while the test
    // blocks in polling and in `gdbus` commands.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~TrayHost() {
    // Asks the loop to quit from inside its own context, so the quit runs on the loop's thread,
    // then joins the thread before releasing the objects it used.
    if (loop_) {
      g_main_context_invoke(
          context_,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (owner_) g_bus_unown_name(owner_);
    if (bus_) g_object_unref(bus_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
    // The bus daemon is stopped last, after the connection to it has been released.
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  bool up() const { return bus_ != nullptr; }
  const std::string& address() const { return address_; }
  // The bus name and object path of the first icon that registered, once one did.
  std::optional<std::pair<std::string, std::string>> item() {
    // Copied under the lock because on_call writes item_ from the loop's thread.
    std::lock_guard<std::mutex> lock(mu_);
    return item_;
  }
  // `gdbus call` on the test's bus.
  std::string call(const std::string& dest, const std::string& path, const std::string& method,
                   const std::string& args) const {
    // `--address` points gdbus at this private bus rather than a session bus; standard error is
    // merged so failures come back as text for the test's messages.
    return run("gdbus call --address '" + address_ + "' --dest " + dest + " --object-path " + path +
               " --method " + method + " " + args + " 2>&1");
  }
  // Empty until an icon has registered; otherwise gdbus's printed form of the property's value,
  // such as a quoted string inside <...>.
  std::string property(const std::string& name) {
    const auto i = item();
    if (!i) return "";
    return call(i->first, i->second, "org.freedesktop.DBus.Properties.Get",
                "org.kde.StatusNotifierItem " + name);
  }

 private:
  // Introspection data for the watcher object: two registration methods, three read-only
  // properties and two signals.
  static constexpr const char* kWatcherXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    // Only item registration is recorded; every other method is answered with an empty reply as
    // well.
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* what = nullptr;
      g_variant_get(params, "(&s)", &what);
      // An item names its object path, or its bus name (then the path is the usual one).
      std::string path = what ? what : "";
      std::string name = sender;
      // A registration of "/StatusNotifierItem" from sender ":1.7" gives (":1.7",
      // "/StatusNotifierItem"); one naming "org.x.Item" gives ("org.x.Item",
      // "/StatusNotifierItem").
      if (!path.empty() && path[0] != '/') {
        name = path;
        path = "/StatusNotifierItem";
      }
      std::lock_guard<std::mutex> lock(host->mu_);
      // Later registrations are ignored, so item() always returns the first icon.
      if (!host->item_) host->item_ = std::make_pair(name, path);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer self) {
    auto* host = static_cast<TrayHost*>(self);
    const std::string p = property;
    // The host always reports itself as registered, with protocol version 0.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // Any other property name gets the registered-items list: empty, or the first item's bus name
    // and path joined into one string.
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard<std::mutex> lock(host->mu_);
    if (host->item_)
      g_variant_builder_add(&items, "s", (host->item_->first + host->item_->second).c_str());
    return g_variant_builder_end(&items);
  }

  pid_t daemon_ = -1;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint owner_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::pair<std::string, std::string>> item_;  // guarded by mu_
};

TEST_F(DesktopWindow, TrayIconShowsTheStateAndItsMenuQuits) {
  if (!have_tool("dbus-daemon") || !have_tool("gdbus"))
    GTEST_SKIP() << "dbus-daemon or gdbus is not installed";
  // Up to 120 seconds for the icon to register; the program's output is shown when it never does.
  TrayHost host;
  ASSERT_TRUE(host.up()) << "no private session bus";
  // A library that fails to load: the icon asks for attention.
  Desktop app(home(), port_, {(home() / "nowhere" / "master.sqlite").string()}, true,
              {"DBUS_SESSION_BUS_ADDRESS=" + host.address()});
  // The icon must register with the private host, and the fallback message must not appear.
  ASSERT_TRUE(eventually([&] { return host.item().has_value(); }, 120)) << app.output();
  EXPECT_EQ(app.output().find("(no tray icon"), std::string::npos) << app.output();
  // A failed library load puts the icon in its attention state, so the attention icon name must
  // show up.
  EXPECT_TRUE(eventually(
      [&] { return host.property("IconName").find("'tulvex-attention'") != std::string::npos; },
      60))
      << host.property("IconName");
  EXPECT_NE(host.property("IconAccessibleDesc").find("Tulvex needs attention - see /status"),
            std::string::npos);
  EXPECT_NE(host.property("Title").find("'Tulvex'"), std::string::npos);
  // The icon's image: the state's colour in the middle, transparent in the corner.
  const std::string theme = host.property("IconThemePath");
  // The theme path comes back as gdbus's printed variant, so the folder is cut out from between <'
  // and '>.
  ASSERT_FALSE(between(theme, "<'", "'>").empty()) << theme;
  const fs::path icon = fs::path(between(theme, "<'", "'>")) / "tulvex-attention.png";
  // The pixel colours are read from the PNG the program wrote into that theme folder.
  EXPECT_EQ(pixel(icon, 32, 32), "srgba(217,138,127,1)");
  EXPECT_EQ(pixel(icon, 0, 0), "srgba(0,0,0,0)");

  // The menu, as the panel reads it; "Quit" clicked there quits in order.
  const std::string menu_path = between(host.property("Menu"), "objectpath '", "'");
  ASSERT_FALSE(menu_path.empty()) << host.property("Menu");
  const auto item = host.item();
  // The arguments are the root entry 0, a depth of -1 for the whole tree, and an empty list of
  // properties.
  const std::string layout = host.call(item->first, menu_path, "com.canonical.dbusmenu.GetLayout",
                                       "0 'int32 -1' '@as []'");  // a bare -1 reads as an option
  for (const char* label :
       {"'Open Tulvex'", "'Check for updates'", "'Save diagnostics'", "'Quit'", "'Tulvex v0.3.79'"})
    EXPECT_NE(layout.find(label), std::string::npos) << label << "\n" << layout;
  // Each entry reads "<(ID, {... 'label': <'Quit'> ...}, [...])>".
  const size_t quit = layout.find("'label': <'Quit'>");
  ASSERT_NE(quit, std::string::npos) << layout;
  const size_t open = layout.rfind("<(", quit);
  ASSERT_NE(open, std::string::npos) << layout;
  const std::string id = layout.substr(open + 2, layout.find(',', open) - open - 2);
  // The event carries the entry id, "clicked", an empty string as data and a timestamp of 0.
  host.call(item->first, menu_path, "com.canonical.dbusmenu.Event", id + " clicked '<\"\">' 0");
  EXPECT_EQ(app.wait(60), 0) << app.output();
  EXPECT_NE(app.output().find("  service stopped"), std::string::npos) << app.output();
}

// The command-line options need no display.
class DesktopCommands : public ::testing::Test {
 protected:
  // Clears the previous run's artefacts; no display is needed because these options end without
  // showing a window.
  void SetUp() override { fs::remove_all(artefacts()); }
  TempDir home_;
  // Each test gets its own free port.
  int port_ = free_port();
};

TEST_F(DesktopCommands, SelftestPassesAndWritesItsReport) {
  Desktop app(home_.path(), port_, {"--selftest"});
  // The self-test ends the program by itself, with status 0 when it passes.
  EXPECT_EQ(app.wait(180), 0) << app.output();
  // The report is written under .tulvex in the temporary home and must end with the pass line and
  // contain no FAIL.
  const std::string report = slurp(home_.path() / ".tulvex" / "selftest.txt");
  EXPECT_TRUE(report.ends_with("\nSELFTEST PASSED\n")) << report;
  EXPECT_EQ(report.find("FAIL"), std::string::npos) << report;
  for (const char* line :
       {"ok GET /api/status", "ok GET / ", "ok GET /overlay", "ok GET /status", "ok CA bundle",
        "ok rekordbox reader", "ok audio reader", "ok libqrencode"})
    EXPECT_NE(report.find(line), std::string::npos) << line;
}

TEST_F(DesktopCommands, InstallAndUninstallTheLoginItem) {
  const fs::path entry = home_.path() / "config" / "autostart" / "tulvex.desktop";
  Desktop install(home_.path(), port_, {"--install-login-item"});
  EXPECT_EQ(install.wait(60), 0);
  // The combined output must be exactly the two lines, with the entry path under the config home
  // the Desktop class sets.
  EXPECT_EQ(install.output(),
            "Installed: " + entry.string() + "\nTulvex will now start automatically at login.\n");
  EXPECT_NE(slurp(entry).find("\nExec=" + kProgram.string() + "\n"), std::string::npos);
  Desktop uninstall(home_.path(), port_, {"--uninstall-login-item"});
  EXPECT_EQ(uninstall.wait(60), 0);
  // Uninstalling must leave no autostart entry behind.
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(DesktopCommands, OvergrownLogIsMovedAsideAtStart) {
  const fs::path log = home_.path() / ".tulvex" / "desktop.log";
  fs::create_directories(log.parent_path());
  // Writes a 6,000,000-byte log before the program starts.
  std::ofstream(log) << std::string(6'000'000, 'x');
  // With its output going nowhere, the program writes its log file.
  Desktop app(home_.path(), port_, {"--install-login-item"}, false);
  EXPECT_EQ(app.wait(60), 0);
  // The old log is moved aside unchanged, byte for byte, and a new log is started whose first line
  // is the install message.
  EXPECT_EQ(fs::file_size(home_.path() / ".tulvex" / "desktop.log.1"), 6'000'000u);
  EXPECT_EQ(slurp(log).substr(0, 11), "Installed: ");
}

}  // namespace
}  // namespace tulvex::testing
