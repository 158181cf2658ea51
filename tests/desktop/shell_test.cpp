// The shell's flow with a recording Ui and a real service on a small Serato library: the
// window following the boot, the tray states, the quit (once, asking about a waiting update),
// startup errors and the update entries.
#include "desktop/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/net.h"
#include "service/service_support.h"
#include "tulvex/version.h"

namespace tulvex::desktop {
namespace {

using testing::eventually;
using testing::SeratoLibraryFixture;
using testing::ServiceScratch;

// Records what the shell shows; its loop runs posted work on the thread that calls run.
class RecordingUi : public Ui {
 public:
  // Starts true, so start_tray throws and the shell runs without a tray; Running flips it when a
  // test asks for one.
  bool tray_fails = true;
  // What notify reports back to the shell; the event is recorded either way.
  bool notify_works = true;
  // The reply given to every question the shell asks.
  bool answer = false;

  // Queues the work under mu_ and wakes run, but never runs it here, so posts from any thread end
  // up on the thread inside run.
  void post(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    posted_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Runs fn at once under ui_mu_, so work reaching the Ui from several threads is serialized as if
  // on one main thread. The mutex is recursive, so fn may call back into call on the same thread
  // without deadlocking.
  void call(const std::function<void()>& fn) override {
    std::lock_guard<std::recursive_mutex> lock(ui_mu_);
    fn();
  }
  // Keeps the close handler for may_close. The window is recorded by its url, or as loading when
  // the url is empty and the page is LOADING_HTML.
  void create_window(const std::string& url, const std::string& html,
                     std::function<bool()> on_close) override {
    on_close_ = std::move(on_close);
    window_ = true;
    note("window " + (url.empty() ? (html == LOADING_HTML ? "loading" : "html") : url));
  }
  bool has_window() const override { return window_; }
  void show_window() override { note("show"); }
  void load_url(const std::string& url) override { note("load " + url); }
  void destroy_window() override {
    window_ = false;
    note("destroy");
  }
  void start_tray(const std::vector<MenuItem>& menu, TrayState state,
                  std::function<void(Action)>) override {
    // Throws before recording anything, so a failed tray leaves no tray event.
    if (tray_fails) throw std::runtime_error("no host");
    note("tray up with " + std::to_string(menu.size()) + " items, " + tray_state_name(state));
  }
  void set_tray_state(TrayState state) override {
    note(std::string("tray ") + tray_state_name(state));
  }
  void stop_tray() override { note("stop tray"); }
  bool notify(const std::string& title, const std::string& message) override {
    note("notify " + title + " | " + message);
    return notify_works;
  }
  // The timeout is cut to whole seconds for the record, so 30.0 appears as (30s).
  void message_box(const std::string& text, bool error, double timeout_s) override {
    note(std::string(error ? "error box " : "box ") + text + " (" + std::to_string(int(timeout_s)) +
         "s)");
  }
  bool ask(const Question& q) override {
    note("ask " + q.caption);
    return answer;
  }
  void open_in_browser(const std::string& url) override { note("browse " + url); }
  // Runs on_start first, then drains the queue. mu_ is released while each job runs, so the job
  // can post more work or record events without deadlocking.
  void run(const std::function<void()>& on_start) override {
    call(on_start);
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return quit_ || !posted_.empty(); });
      // The loop ends only when quit_ is set and the queue is empty, so work posted before
      // quit_loop still runs.
      if (posted_.empty() && quit_) break;
      auto fn = std::move(posted_.front());
      posted_.pop_front();
      lock.unlock();
      call(fn);
      lock.lock();
    }
  }
  // Sets quit_ under the same mutex the loop waits on, so the wake-up cannot be missed.
  void quit_loop() override {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  // Asks the shell's close handler whether the window may close; this is only valid after
  // create_window has stored the handler.
  bool may_close() { return on_close_(); }
  // Returns a copy taken under mu_, so a test can scan it while the shell keeps recording.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  // Both match by prefix, so a test can check an entry without its variable tail, such as a port
  // or a path.
  bool saw(const std::string& prefix) {
    const auto e = events();
    return std::any_of(e.begin(), e.end(),
                       [&](const std::string& s) { return s.starts_with(prefix); });
  }
  size_t count(const std::string& prefix) {
    const auto e = events();
    return std::count_if(e.begin(), e.end(),
                         [&](const std::string& s) { return s.starts_with(prefix); });
  }

 private:
  // Takes mu_, which run releases while a job runs, so jobs can record events too.
  void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(e);
  }
  std::recursive_mutex ui_mu_;  // the "main thread"
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  bool quit_ = false;
  bool window_ = false;
  std::function<bool()> on_close_;
  std::vector<std::string> events_;
};

// The shell on its own "main thread", with the process end recorded instead of done.
struct Running {
  ServiceScratch scratch;
  RecordingUi ui;
  service::Service service;
  std::mutex mu;
  std::vector<double> ends;  // guarded by mu
  UpdateLinks updates;
  // Declared after ui, service and updates, which it is built from. The destructor still resets it
  // explicitly, after the main thread is joined.
  std::unique_ptr<Shell> shell;
  std::thread main;
  // Exit code of run_windowed, left at -1 until it returns. It is written by the main thread and
  // read only after that thread is joined.
  int status = -1;

  // Links are taken by value, and their download page is overridden so browse events match a fixed
  // address. The end callback stores the requested value instead of ending the process, e.g. {1.5}
  // after a normal quit.
  explicit Running(UpdateLinks links = {}, bool tray = false) : updates(std::move(links)) {
    ui.tray_fails = !tray;
    updates.download_page_url = "https://tulvex.test/download.php";
    shell = std::make_unique<Shell>(ui, service, updates, [this](double s) {
      std::lock_guard<std::mutex> lock(mu);
      ends.push_back(s);
    });
  }
  // Starts the shell loop on its own thread, standing in for the main thread, and starts the boot
  // only once the loading window is recorded.
  void start(const std::optional<std::string>& path) {
    main = std::thread([this] { status = shell->run_windowed(); });
    // The window opens on the loading page before the boot starts.
    EXPECT_TRUE(eventually([&] { return ui.saw("window loading"); }, 30));
    shell->start_boot(path);
  }
  // Only meaningful after the boot, once the service has its port.
  std::string status_url() const { return desktop::status_url(service.port()); }
  std::vector<double> ended() {
    std::lock_guard<std::mutex> lock(mu);
    return ends;
  }
  // Stops the loop without asking anything, then joins. When a test has already quit and joined,
  // the join is skipped, and the shell is reset while the service it refers to still exists.
  ~Running() {
    shell->quit(false);
    if (main.joinable()) main.join();
    shell.reset();
  }
};

// Without a tray, the window is shown and closing it is allowed. A requested quit then stops the
// service, ends the loop with 0 and asks once for the process end with 1.5.
TEST(Shell, WindowFollowsTheBootAndTheQuitStopsTheService) {
  Running r;
  SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
  r.start(lib.path.string());
  // The port is known once the boot has finished.
  ASSERT_TRUE(eventually([&] { return r.shell->booted(); }, 120));
  ASSERT_TRUE(eventually([&] { return r.ui.saw("load " + r.status_url()); }, 30));
  // The loading window is the first thing recorded, before any load or show.
  EXPECT_EQ(r.ui.events()[0], "window loading");
  // No tray: the window is shown and closing it ends the loop.
  EXPECT_TRUE(r.ui.saw("show"));
  EXPECT_TRUE(r.ui.may_close());
  const int port = r.service.port();
  EXPECT_TRUE(platform::tcp_connects("127.0.0.1", port, 2));

  // true asks about a waiting update before quitting; with none set, no question follows.
  r.shell->quit(true);
  r.main.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(platform::tcp_connects("127.0.0.1", port, 1));
  EXPECT_EQ(r.ended(), std::vector<double>{1.5});
  EXPECT_FALSE(r.ui.saw("ask"));  // nothing waiting
  EXPECT_TRUE(r.ui.saw("destroy"));
}

// With a tray, the state is waiting before any boot, and while the icon is up closing the window
// is refused.
TEST(Shell, TrayFollowsTheStateAndHidesTheWindowOnClose) {
  Running r({}, true);
  EXPECT_EQ(r.shell->current_tray_state(), TrayState::waiting);
  SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
  r.start(lib.path.string());
  ASSERT_TRUE(eventually([&] { return r.ui.saw("tray up with 6 items"); }, 60));
  EXPECT_FALSE(r.ui.may_close());  // hidden instead, while the icon is up
  ASSERT_TRUE(eventually([&] { return r.shell->current_brain() != nullptr; }, 120));
  // A brain with nothing playing stays waiting, as the tray_state table expects.
  EXPECT_EQ(r.shell->current_tray_state(), TrayState::waiting);  // nothing playing
  r.shell->quit(false);
  r.main.join();
  EXPECT_TRUE(r.ui.saw("stop tray"));
}

// A library path under a missing folder still lets the boot finish, but with no brain, so the tray
// moves to attention.
TEST(Shell, BrokenLibraryNeedsAttention) {
  Running r({}, true);
  r.start((r.scratch.dir.path() / "missing" / "master.sqlite").string());
  ASSERT_TRUE(eventually([&] { return r.shell->booted(); }, 120));
  EXPECT_EQ(r.shell->current_brain(), nullptr);
  EXPECT_EQ(r.shell->current_tray_state(), TrayState::attention);
  EXPECT_TRUE(eventually([&] { return r.ui.saw("tray attention"); }, 30));
  // The status page still opens, to choose a library.
  EXPECT_TRUE(eventually([&] { return r.ui.saw("load " + r.status_url()); }, 30));
}

// Each case gives the answer to the question, the ask flag passed to quit, and whether the
// question and the download page are expected. With ask false the question is skipped even though
// the answer would be yes.
TEST(Shell, QuitAsksOnceAboutAWaitingUpdate) {
  struct Case {
    bool answer;
    bool ask;
    bool asked;
    bool browsed;
  };
  const Case cases[] = {
      {true, true, true, true},
      {false, true, true, false},
      {true, false, false, false},  // a signal or the session's end: no question
  };
  for (const auto& c : cases) {
    Running r;
    r.ui.answer = c.answer;
    SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
    r.start(lib.path.string());
    // With a valid library, the status page is loaded only after the boot, so the brain used on
    // the next line is in place.
    ASSERT_TRUE(eventually([&] { return r.ui.saw("load "); }, 120));
    // Gives quit a waiting version to ask about.
    r.shell->current_brain()->set_pending_update_version("0.4.0");
    // Two quits at once: the flow runs once.
    std::thread other([&] { r.shell->quit(c.ask); });
    r.shell->quit(c.ask);
    other.join();
    r.main.join();
    // Two concurrent quits give at most one question and exactly one window destruction.
    EXPECT_EQ(r.ui.count("ask Tulvex - Update available"), c.asked ? 1u : 0u);
    EXPECT_EQ(r.ui.saw("browse https://tulvex.test/download.php"), c.browsed);
    EXPECT_EQ(r.ui.count("destroy"), 1u);
  }
}

TEST(Shell, SecondCopyShowsTheStartupErrorAndEnds) {
  Running r;
  // Cast to uint16_t for the listener. Occupying that port on loopback makes the service's start
  // fail the way a second running copy would.
  uint16_t port = static_cast<uint16_t>(service::config::settings().port);
  const int listener = testing::tcp_listen("127.0.0.1", port);
  // Writes the listener's port back into the settings, so the service tries that same port.
  service::config::settings().port = port;
  r.start(std::nullopt);
  ASSERT_TRUE(eventually(
      [&] {
        return r.ui.saw(
            "error box Tulvex is already running - it's in your menu bar / system tray. (30s)");
      },
      60));
  // The shell ends its loop by itself after the error, so the join returns without any quit call.
  r.main.join();
  const auto ends = r.ended();
  // The process end is requested with 1.0 somewhere among the recorded values.
  EXPECT_NE(std::find(ends.begin(), ends.end(), 1.0), ends.end());
  ::close(listener);
}

// Each case is a check function, the notification it should produce and the waiting version
// expected afterwards. The third case throws, and its message becomes the notice's text.
TEST(Shell, UpdateEntries) {
  struct Case {
    std::function<UpdateLinks::Status()> check;
    std::string notice;
    std::optional<std::string> pending;
  };
  // The current version comes from kVersion, so the expected texts follow the built version.
  const std::string you_have = std::string("(you have ") + kVersion + ").";
  const Case cases[] = {
      {[] {
         return UpdateLinks::Status{"available", "0.4.0"};
       },
       "notify Update available | Tulvex 0.4.0 is available " + you_have +
           " You'll be asked about downloading it next time you quit Tulvex.",
       "0.4.0"},
      {[] {
         return UpdateLinks::Status{"current", std::nullopt};
       },
       std::string("notify Tulvex is up to date | You're running v") + kVersion +
           ", the newest version.",
       std::nullopt},
      {[]() -> UpdateLinks::Status { throw std::runtime_error("timed out"); },
       "notify Update check failed | timed out", std::nullopt},
  };
  for (const auto& c : cases) {
    UpdateLinks links;
    links.check_status = c.check;
    Running r(links);
    // No brain exists yet, so the check only notifies that the app is still starting.
    r.shell->check_for_updates_now();  // before the boot: no Brain yet
    EXPECT_TRUE(r.ui.saw("notify Still starting up"));
    SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
    r.start(lib.path.string());
    ASSERT_TRUE(eventually([&] { return r.shell->current_brain() != nullptr; }, 120));
    // The waiting version is kept process-wide; only an available one changes it.
    const auto before = r.shell->current_brain()->pending_update_version();
    r.shell->check_for_updates_now();
    EXPECT_TRUE(eventually([&] { return r.ui.saw(c.notice); }, 30)) << c.notice;
    // For cases without a version, the waiting version must equal the one read before the check.
    EXPECT_EQ(r.shell->current_brain()->pending_update_version(), c.pending ? c.pending : before);
  }
}

TEST(Shell, SaveDiagnosticsFromTheMenu) {
  Running r;
  // No brain exists yet, so nothing is saved or shown; the box check after the boot confirms that.
  r.shell->save_diagnostics();  // no Brain yet: nothing to save, nothing shown
  SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
  r.start(lib.path.string());
  ASSERT_TRUE(eventually([&] { return r.shell->current_brain() != nullptr; }, 120));
  EXPECT_FALSE(r.ui.saw("box"));
  r.shell->on_menu(Action::save_diagnostics);
  ASSERT_TRUE(eventually([&] { return r.ui.saw("box Diagnostics saved to:\n"); }, 30));
  std::string box;
  for (const auto& e : r.ui.events())
    if (e.starts_with("box ")) box = e;
  // Takes the text between the first newline and the blank line. For "box Diagnostics saved
  // to:\n/d/x.json\n\nAttach..." the first newline is at 25 and the blank line at 35, giving the 9
  // characters /d/x.json.
  const std::string path = box.substr(box.find('\n') + 1, box.find("\n\n") - box.find('\n') - 1);
  EXPECT_TRUE(std::filesystem::exists(path)) << box;
  // The file lands in the .tulvex folder under the scratch directory.
  EXPECT_EQ(std::filesystem::path(path).parent_path(), r.scratch.dir.path() / ".tulvex");
}

// The watch reports 0.5.0 at once and then waits on the stop event, so it keeps running until the
// shell stops it.
TEST(Shell, UpdateWatchMarksTheVersionAndNotifies) {
  UpdateLinks links;
  links.watch = [](const std::function<void(const std::string&)>& on_available,
                   const platform::StopEvent* stop) {
    on_available("0.5.0");
    stop->wait_for(60);
  };
  Running r(links);
  // The shell is told that notification failed; the Ui still records the attempt.
  r.ui.notify_works = false;  // printed instead; still recorded
  SeratoLibraryFixture lib(r.scratch.dir.path() / "_Serato_");
  r.start(lib.path.string());
  ASSERT_TRUE(eventually([&] { return r.ui.saw("notify Update available | Tulvex 0.5.0"); }, 120));
  // The reported version becomes the brain's waiting version.
  EXPECT_EQ(r.shell->current_brain()->pending_update_version(), "0.5.0");
}

}  // namespace
}  // namespace tulvex::desktop
