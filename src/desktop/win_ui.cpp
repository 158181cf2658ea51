#include "desktop/win_ui.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"

namespace tulvex::desktop {

namespace {

// UTF-16 text for the system's calls; an invalid sequence becomes U+FFFD.
std::wstring wide_text(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
  return out;
}

// The hidden window a second start looks for, and the message it posts there.
constexpr wchar_t kMainClass[] = L"Tulvex.Desktop.Main";
constexpr wchar_t kShowMessageName[] = L"Tulvex.Desktop.Show";
constexpr wchar_t kWindowClass[] = L"Tulvex.Desktop.Window";
constexpr UINT kWakeMessage = WM_APP + 1;  // work queued by post()
constexpr UINT kTrayMessage = WM_APP + 2;  // the tray icon's callbacks
constexpr UINT kTrayId = 1;
// At login the taskbar may still be starting: the icon is tried this long before giving up.
constexpr DWORD kTrayWaitMs = 10000;

// Copies text into a fixed field of the system's structures, cut short when it does not fit
// (never between the two halves of a surrogate pair).
template <size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  size_t n = std::min(text.size(), N - 1);
  if (n < text.size() && n > 0 && IS_HIGH_SURROGATE(text[n - 1])) --n;
  std::copy_n(text.data(), n, field);
  field[n] = L'\0';
}

// A menu label shows '&' as it is (a single one would underline the next letter).
std::wstring menu_label(const std::string& label) {
  std::wstring out;
  for (const wchar_t c : wide_text(label)) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

// The shell's square RGBA drawing as an icon of `size` pixels: each pixel the average of 8 x 8
// samples of the drawing (weighted by their opacity), so that the circle stays round and smooth
// at the small sizes of the notification area.
HICON make_icon(const RgbaImage& image, int from, int size) {
  constexpr int kSamples = 8;
  std::vector<uint32_t> bgra(static_cast<size_t>(size) * size, 0);
  const size_t mask_stride = static_cast<size_t>((size + 15) / 16) * 2;
  std::vector<uint8_t> mask(mask_stride * size, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        const int iy =
            std::min(from - 1, static_cast<int>((y + (sy + 0.5) / kSamples) * from / size));
        for (int sx = 0; sx < kSamples; ++sx) {
          const int ix =
              std::min(from - 1, static_cast<int>((x + (sx + 0.5) / kSamples) * from / size));
          const uint8_t* p = &image[(static_cast<size_t>(iy) * from + ix) * 4];
          const double alpha = p[3] / 255.0;
          r += p[0] * alpha;
          g += p[1] * alpha;
          b += p[2] * alpha;
          a += alpha;
        }
      }
      const size_t i = static_cast<size_t>(y) * size + x;
      if (a <= 0) {
        mask[static_cast<size_t>(y) * mask_stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        continue;
      }
      // Icons hold their colours unmultiplied by the opacity.
      const auto channel = [a](double sum) {
        return static_cast<uint32_t>(std::clamp(sum / a + 0.5, 0.0, 255.0));
      };
      const auto alpha =
          static_cast<uint32_t>(std::clamp(a / (kSamples * kSamples) * 255.0 + 0.5, 0.0, 255.0));
      bgra[i] = alpha << 24 | channel(r) << 16 | channel(g) << 8 | channel(b);
    }
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  header.bV5Height = -size;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!colour || !bits) throw std::runtime_error("couldn't draw the icon (CreateDIBSection)");
  std::copy(bgra.begin(), bgra.end(), static_cast<uint32_t*>(bits));
  HBITMAP mono = CreateBitmap(size, size, 1, 1, mask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mono;
  info.hbmColor = colour;
  HICON icon = mono ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mono) DeleteObject(mono);
  if (!icon) throw std::runtime_error("couldn't draw the icon (CreateIconIndirect)");
  return icon;
}

size_t state_index(TrayState state) {
  switch (state) {
    case TrayState::live:
      return 0;
    case TrayState::waiting:
      return 1;
    case TrayState::attention:
      return 2;
  }
  return 1;
}

bool is_web_address(const std::string& url) {
  auto starts = [&url](std::string_view prefix) {
    return url.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
             return a == std::tolower(static_cast<unsigned char>(b));
           });
  };
  return starts("http://") || starts("https://");
}

class WinUi;
// The event-loop thread's Ui, for the hook that learns the window of each message box.
thread_local WinUi* t_loop_ui = nullptr;

class WinUi final : public Ui {
 public:
  explicit WinUi(WinUiHooks hooks)
      : hooks_(std::move(hooks)),
        loop_thread_(GetCurrentThreadId()),
        instance_(GetModuleHandleW(nullptr)) {
    // The shell's browser start wants COM on the thread that asks.
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    com_ = SUCCEEDED(hr);
    show_message_ = RegisterWindowMessageW(kShowMessageName);
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    register_class(kMainClass, &WinUi::proc<&WinUi::on_main>, nullptr, nullptr);
    main_ = CreateWindowExW(WS_EX_TOOLWINDOW, kMainClass, L"Tulvex", WS_OVERLAPPED, 0, 0, 0, 0,
                            nullptr, nullptr, instance_, this);
    if (!main_) throw std::runtime_error("couldn't make the program's hidden window");
    t_loop_ui = this;
  }

  ~WinUi() override {
    stop_tray();
    destroy_window();
    if (main_) DestroyWindow(main_);
    for (HICON icon : tray_icons_)
      if (icon) DestroyIcon(icon);
    if (big_icon_) DestroyIcon(big_icon_);
    if (small_icon_) DestroyIcon(small_icon_);
    if (font_) DeleteObject(font_);
    if (t_loop_ui == this) t_loop_ui = nullptr;
    if (com_) CoUninitialize();
  }

  void post(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lock(queue_mu_);
      queue_.push_back(std::move(fn));
    }
    // One wake-up runs everything queued by then; a lost one is made up by the next.
    PostMessageW(main_, kWakeMessage, 0, 0);
  }

  void call(const std::function<void()>& fn) override {
    if (GetCurrentThreadId() == loop_thread_) {
      fn();
      return;
    }
    post_and_wait(*this, fn, [this] { return loop_ == Loop::ended; });
  }

  void create_window(const std::string& url, const std::string&,
                     std::function<bool()> on_close) override {
    destroy_window();
    on_close_ = std::move(on_close);
    url_ = url;
    // The page shows as a window would at start: in the browser once its address is known.
    page_wanted_ = true;
    ensure_window_icons();
    register_class(kWindowClass, &WinUi::proc<&WinUi::on_window>, big_icon_, small_icon_);
    const int dpi = screen_dpi();
    const auto px = [dpi](int n) { return MulDiv(n, dpi, 96); };
    const DWORD style = WS_OVERLAPPEDWINDOW & ~WS_MAXIMIZEBOX;
    RECT frame{0, 0, px(WINDOW_WIDTH), px(150)};
    AdjustWindowRectEx(&frame, style, FALSE, 0);
    window_ = CreateWindowExW(WS_EX_CONTROLPARENT, kWindowClass, L"Tulvex", style, CW_USEDEFAULT,
                              CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                              nullptr, nullptr, instance_, this);
    if (!window_) throw std::runtime_error("couldn't make the window");
    if (!font_) {
      NONCLIENTMETRICSW metrics{};
      metrics.cbSize = sizeof metrics;
      if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        font_ = CreateFontIndirectW(&metrics.lfMessageFont);
    }
    text_ = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX,
                            px(16), px(14), px(WINDOW_WIDTH - 32), px(84), window_, nullptr,
                            instance_, nullptr);
    HWND button = CreateWindowExW(
        0, L"BUTTON", L"Open the status page",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, px(16), px(106), px(200), px(30),
        window_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance_, nullptr);
    for (HWND child : {text_, button})
      if (child && font_) SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    update_window_text();
  }

  bool has_window() const override { return window_ != nullptr; }

  void show_window() override {
    if (!window_) return;
    page_wanted_ = true;
    open_page_if_wanted();
    // Without a tray icon the small window is the way to quit.
    if (!tray_up()) {
      update_window_text();
      ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOWNORMAL);
      SetForegroundWindow(window_);
    }
  }

  void load_url(const std::string& url) override {
    if (!window_) throw std::runtime_error("there is no window");
    url_ = url;
    update_window_text();
    open_page_if_wanted();
  }

  void destroy_window() override {
    page_wanted_ = false;
    if (!window_) return;
    HWND w = window_;
    window_ = nullptr;
    text_ = nullptr;
    DestroyWindow(w);
  }

  void start_tray(const std::vector<MenuItem>& menu, TrayState state,
                  std::function<void(Action)> on_menu) override {
    const int size = GetSystemMetrics(SM_CXSMICON) > 0 ? GetSystemMetrics(SM_CXSMICON) : 16;
    for (const TrayState s : {TrayState::live, TrayState::waiting, TrayState::attention}) {
      HICON& icon = tray_icons_[state_index(s)];
      if (!icon) icon = make_icon(tray_image(s), TRAY_IMAGE_SIZE, size);
    }
    menu_ = menu;
    on_menu_ = std::move(on_menu);
    {
      std::lock_guard<std::mutex> lock(tray_mu_);
      state_ = state;
      const DWORD start = GetTickCount();
      while (!add_icon()) {
        if (GetTickCount() - start > kTrayWaitMs)
          throw std::runtime_error(
              "the taskbar has no notification area (Shell_NotifyIcon failed)");
        Sleep(250);
      }
      tray_ = true;
    }
    update_window_text();
  }

  void set_tray_state(TrayState state) override {
    std::lock_guard<std::mutex> lock(tray_mu_);
    state_ = state;
    if (!tray_) return;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  void stop_tray() override {
    {
      std::lock_guard<std::mutex> lock(tray_mu_);
      if (!tray_) return;
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      tray_ = false;
    }
    update_window_text();
  }

  bool notify(const std::string& title, const std::string& message) override {
    std::lock_guard<std::mutex> lock(tray_mu_);
    if (!tray_) return false;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, wide_text(title));
    copy_field(data.szInfo, wide_text(message));
    data.dwInfoFlags = NIIF_INFO;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
  }

  void message_box(const std::string& text, bool error, double timeout_s) override {
    run_box(text, APP_NAME, MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION), timeout_s);
  }

  bool ask(const Question& q) override {
    // The system's box answers Yes or No: the first answer is Yes.
    return run_box(q.text, q.caption, MB_YESNO | MB_ICONQUESTION, 0) == IDYES;
  }

  void open_in_browser(const std::string& url) override {
    if (!is_web_address(url))
      throw std::invalid_argument("only web addresses open in the browser, not " + url);
    const bool own_com =
        GetCurrentThreadId() != loop_thread_ &&
        SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    const std::wstring address = wide_text(url);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = address.c_str();
    info.nShow = SW_SHOWNORMAL;
    const bool ok = ShellExecuteExW(&info) != FALSE;
    const DWORD error = GetLastError();
    if (own_com) CoUninitialize();
    if (!ok)
      throw std::runtime_error("no browser could be started (ShellExecute error " +
                               std::to_string(error) + ")");
  }

  void run(const std::function<void()>& on_start) override {
    loop_ = Loop::running;
    post(on_start);
    post([this] { open_page_if_wanted(); });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (window_ && IsDialogMessageW(window_, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    loop_ = Loop::ended;
  }

  void quit_loop() override {
    if (GetCurrentThreadId() != loop_thread_) {
      post([this] { quit_loop(); });
      return;
    }
    quitting_ = true;
    // A message box still open runs a loop of its own inside the main one: it is answered
    // first (as closed), innermost first.
    for (auto it = boxes_.rbegin(); it != boxes_.rend(); ++it)
      if ((*it)->window) end_box((*it)->window);
    PostQuitMessage(0);
  }

 private:
  enum class Loop { before, running, ended };
  struct Box {
    HWND window = nullptr;  // learnt as the box is made
  };

  void register_class(const wchar_t* name, WNDPROC proc, HICON big, HICON small) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    if (GetClassInfoExW(instance_, name, &wc)) return;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance_;
    wc.hIcon = big;
    wc.hIconSm = small;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = name;
    if (!RegisterClassExW(&wc)) throw std::runtime_error("couldn't register a window class");
  }

  static int screen_dpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
  }

  void ensure_window_icons() {
    try {
      if (!big_icon_)
        big_icon_ = make_icon(tray_image(TrayState::live), TRAY_IMAGE_SIZE,
                              std::max(16, GetSystemMetrics(SM_CXICON)));
      if (!small_icon_)
        small_icon_ = make_icon(tray_image(TrayState::live), TRAY_IMAGE_SIZE,
                                std::max(16, GetSystemMetrics(SM_CXSMICON)));
    } catch (const std::exception& e) {
      platform::print_line(std::string("  (couldn't draw the icons: ") + e.what() + ")");
    }
  }

  bool tray_up() {
    std::lock_guard<std::mutex> lock(tray_mu_);
    return tray_;
  }

  // The icon's fixed fields with the current state's image and tooltip (tray_mu_ held).
  NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = main_;
    data.uID = kTrayId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = tray_icons_[state_index(state_)];
    copy_field(data.szTip, wide_text(tray_look(state_).tooltip));
    return data;
  }

  // Puts the icon in the notification area (tray_mu_ held); the menu and clicks arrive the
  // version 4 way when the taskbar knows it.
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
    data.uVersion = NOTIFYICON_VERSION_4;
    version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return true;
  }

  void open_page_if_wanted() {
    if (!page_wanted_ || url_.empty()) return;
    page_wanted_ = false;
    try {
      open_in_browser(url_);
    } catch (const std::exception& e) {
      platform::print_line(std::string("  (couldn't open the status page: ") + e.what() + ")");
    }
  }

  void update_window_text() {
    if (!text_) return;
    std::string text = url_.empty()
                           ? std::string(
                                 "Tulvex is starting: your library is loading. Its status "
                                 "page opens in your browser when it is ready.")
                           : "Tulvex is running. Its status page opens in your browser:\n" + url_;
    if (!tray_up())
      text += "\n\nThere is no notification area for its icon: closing this window quits Tulvex.";
    std::wstring wide;
    for (const wchar_t c : wide_text(text)) {
      if (c == L'\n') wide += L'\r';
      wide += c;
    }
    SetWindowTextW(text_, wide.c_str());
  }

  void run_default_action() {
    if (!on_menu_) return;
    for (const auto& item : menu_) {
      if (item.is_default && item.enabled) {
        on_menu_(item.action);
        return;
      }
    }
  }

  void show_menu(POINT at) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    for (size_t i = 0; i < menu_.size(); ++i) {
      const auto& item = menu_[i];
      const UINT id = static_cast<UINT>(i + 1);
      if (item.label.empty()) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        continue;
      }
      AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), id,
                  menu_label(item.label).c_str());
      if (item.is_default) SetMenuDefaultItem(menu, id, FALSE);
    }
    // The menu closes when the user clicks elsewhere only if its owner is in front.
    SetForegroundWindow(main_);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    const int chosen = static_cast<int>(TrackPopupMenuEx(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | align, at.x, at.y,
        main_, nullptr));
    PostMessageW(main_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    if (chosen > 0 && static_cast<size_t>(chosen) <= menu_.size() && on_menu_)
      on_menu_(menu_[static_cast<size_t>(chosen) - 1].action);
  }

  void drain() {
    // Nothing more runs once the loop is told to end.
    while (!quitting_) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(queue_mu_);
        if (queue_.empty()) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        fn();
      } catch (const std::exception& e) {
        platform::print_line(std::string("  (window: ") + e.what() + ")");
      } catch (...) {
        platform::print_line("  (window: an error of unknown type)");
      }
    }
  }

  // A message box on the loop thread; a timer answers it (as closed) after `timeout_s`.
  int run_box(const std::string& text, const std::string& caption, UINT flags, double timeout_s) {
    if (quitting_) return IDCANCEL;
    Box box;
    boxes_.push_back(&box);
    HHOOK hook = SetWindowsHookExW(WH_CBT, &WinUi::box_hook, nullptr, GetCurrentThreadId());
    UINT_PTR timer = 0;
    if (timeout_s > 0) {
      timer = next_timer_++;
      timers_[timer] = &box;
      SetTimer(main_, timer, static_cast<UINT>(std::min(timeout_s * 1000.0, 2.0e9)), nullptr);
    }
    HWND owner = window_ && IsWindowVisible(window_) ? window_ : nullptr;
    const int answer = MessageBoxW(owner, wide_text(text).c_str(), wide_text(caption).c_str(),
                                   flags | MB_SETFOREGROUND | MB_TOPMOST);
    if (timer) {
      KillTimer(main_, timer);
      timers_.erase(timer);
    }
    if (hook) UnhookWindowsHookEx(hook);
    boxes_.erase(std::find(boxes_.begin(), boxes_.end(), &box));
    return answer;
  }

  // Answers a box as closed; its loop ends at the next message it takes, sent at once.
  static void end_box(HWND box) {
    EndDialog(box, IDCANCEL);
    PostMessageW(box, WM_NULL, 0, 0);
  }

  static LRESULT CALLBACK box_hook(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND && t_loop_ui) {
      HWND made = reinterpret_cast<HWND>(wparam);
      wchar_t name[16] = {};
      GetClassNameW(made, name, 16);
      // The dialog class: the newest box that does not know its window yet is this one.
      if (std::wstring_view(name) == L"#32770") {
        auto& boxes = t_loop_ui->boxes_;
        for (auto it = boxes.rbegin(); it != boxes.rend(); ++it) {
          if (!(*it)->window) {
            (*it)->window = made;
            break;
          }
        }
      }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
  }

  static WinUi* self_of(HWND hwnd, UINT msg, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<WinUi*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      return self;
    }
    return reinterpret_cast<WinUi*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }

  // The window procedure of a class whose messages go to `handler`.
  template <LRESULT (WinUi::*handler)(HWND, UINT, WPARAM, LPARAM)>
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    WinUi* self = self_of(hwnd, msg, lparam);
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    // No exception may cross the system's frames on its way out.
    try {
      return (self->*handler)(hwnd, msg, wparam, lparam);
    } catch (const std::exception& e) {
      platform::print_line(std::string("  (window: ") + e.what() + ")");
    } catch (...) {
    }
    return 0;
  }

  LRESULT on_main(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case kWakeMessage:
        drain();
        return 0;
      case kTrayMessage:
        on_tray(wparam, lparam);
        return 0;
      case WM_TIMER: {
        const auto it = timers_.find(wparam);
        if (it != timers_.end()) {
          KillTimer(hwnd, wparam);
          if (it->second->window) end_box(it->second->window);
        }
        return 0;
      }
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        if (wparam && hooks_.end_session) run_hook(hooks_.end_session);
        return 0;
      case WM_CLOSE:
        if (hooks_.quit) run_hook(hooks_.quit);
        return 0;
      default:
        break;
    }
    if (msg == show_message_ && show_message_) {
      show_window();
      return 0;
    }
    if (msg == taskbar_created_ && taskbar_created_) {
      // Explorer started again: its new taskbar knows no icons.
      std::lock_guard<std::mutex> lock(tray_mu_);
      if (tray_) add_icon();
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  void on_tray(WPARAM wparam, LPARAM lparam) {
    if (version4_) {
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
          show_menu({GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
          return;
        case NIN_SELECT:
        case NIN_KEYSELECT:
          run_default_action();
          return;
        default:
          return;
      }
    }
    switch (static_cast<UINT>(lparam)) {
      case WM_RBUTTONUP: {
        POINT at{};
        GetCursorPos(&at);
        show_menu(at);
        return;
      }
      case WM_LBUTTONUP:
        run_default_action();
        return;
      default:
        return;
    }
  }

  static void run_hook(const std::function<void()>& hook) {
    try {
      hook();
    } catch (const std::exception& e) {
      platform::print_line(std::string("  (window: ") + e.what() + ")");
    } catch (...) {
    }
  }

  LRESULT on_window(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
      case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
          page_wanted_ = true;
          open_page_if_wanted();
          return 0;
        }
        break;
      case WM_CTLCOLORSTATIC:
        SetBkMode(reinterpret_cast<HDC>(wparam), TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      case WM_CLOSE:
        if (on_close_ && !on_close_()) {
          ShowWindow(hwnd, SW_HIDE);
          return 0;
        }
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        // Closed by the user (not taken down by a quit): the loop ends with it.
        if (window_ == hwnd) {
          window_ = nullptr;
          text_ = nullptr;
          quit_loop();
        }
        return 0;
      default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
  }

  WinUiHooks hooks_;
  const DWORD loop_thread_;
  HINSTANCE instance_;
  bool com_ = false;
  UINT show_message_ = 0;
  UINT taskbar_created_ = 0;
  HWND main_ = nullptr;
  std::atomic<Loop> loop_{Loop::before};
  bool quitting_ = false;  // loop thread: quit_loop was called

  std::mutex queue_mu_;
  std::deque<std::function<void()>> queue_;  // guarded by queue_mu_

  // The window (loop thread only).
  HWND window_ = nullptr;
  HWND text_ = nullptr;
  HFONT font_ = nullptr;
  HICON big_icon_ = nullptr;
  HICON small_icon_ = nullptr;
  std::function<bool()> on_close_;
  std::string url_;
  bool page_wanted_ = false;  // the page opens in the browser once its address is known

  // The tray icon: the menu on the loop thread, the icon's state from any (notify).
  std::vector<MenuItem> menu_;
  std::function<void(Action)> on_menu_;
  std::array<HICON, 3> tray_icons_{};
  std::mutex tray_mu_;
  bool tray_ = false;                     // guarded by tray_mu_
  TrayState state_ = TrayState::waiting;  // guarded by tray_mu_
  bool version4_ = false;                 // guarded by tray_mu_ (read on the loop thread)

  // Message boxes open on the loop thread, innermost last, and their time-outs.
  std::vector<Box*> boxes_;
  std::map<UINT_PTR, Box*> timers_;
  UINT_PTR next_timer_ = 100;
};

}  // namespace

std::unique_ptr<Ui> make_win_ui(WinUiHooks hooks) {
  return std::make_unique<WinUi>(std::move(hooks));
}

bool show_running_instance(double wait_s) {
  const UINT show = RegisterWindowMessageW(kShowMessageName);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  HWND running = nullptr;
  // The other copy may still be starting: its window comes a moment after its mutex.
  while (!(running = FindWindowW(kMainClass, nullptr))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(200);
  }
  // The browser it starts may come to the front: this program holds that right now.
  DWORD pid = 0;
  GetWindowThreadProcessId(running, &pid);
  if (pid) AllowSetForegroundWindow(pid);
  return show && PostMessageW(running, show, 0, 0);
}

}  // namespace tulvex::desktop
