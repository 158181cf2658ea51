/*
 * Builds and installs a start-at-login item from a Place: a launchd property list under
 * Library/LaunchAgents on macOS, a desktop entry in the XDG autostart folder on Linux, or a value
 * in a RunKey on Windows. Each Place field left empty falls back to the real machine (home folder,
 * launch_command, the registry), so the text builders run on any system. enable writes the item,
 * disable removes it while ignoring errors, and is_enabled checks only that the item is present.
 * refresh rewrites a present macOS or Linux item when its bytes differ from what enable would
 * write now, which works because every builder returns the same text for the same input.
 */
#include "desktop/loginitem.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text_path.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tulvex::desktop::loginitem {

namespace {

fs::path home_of(const Place& place) {
  return place.home.empty() ? platform::home_dir() : place.home;
}

std::vector<std::string> launch_of(const Place& place) {
  return place.launch.empty() ? launch_command(place.system) : place.launch;
}

// The launch agent sends its standard output and standard error here.
fs::path log_file(const fs::path& home) {
  return home / ".tulvex" / "desktop.log";
}

// Only &, < and > are replaced; plist_text uses the result only as element content.
std::string xml_escaped(const std::string& s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The whole file is read as bytes. If it cannot be opened the result is nullopt, which never
// equals a text, so refresh rewrites the file.
std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string agent_text(const Place& place) {
  const fs::path home = home_of(place);
  const fs::path agent = plist_path(LABEL, home);
  // The agent command embeds the agent file's own path, so its shell line can delete that file
  // once the bundle is gone.
  return plist_text(mac_command(launch_of(place), agent), log_file(home));
}

// An Exec argument of a desktop entry: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped.
std::string exec_argument(const std::string& arg) {
  // An empty argument is quoted too, giving "". For example, my file becomes "my file", and a$b
  // becomes "a\$b", which the last pass turns into "a\\$b".
  static const std::string reserved = " \t\"'\\><~|&;$*?#()`";
  std::string out;
  if (!arg.empty() && arg.find_first_of(reserved) == std::string::npos) {
    out = arg;
  } else {
    out = "\"";
    for (const char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Field codes start with '%'; a literal one is doubled.
  std::string field;
  // For example, 50% holds no reserved character and stays unquoted, but comes out as 50%%.
  for (const char c : out)
    field += c == '%' ? std::string("%%") : std::string(1, c);
  // The value as a whole is a string of the entry, where a backslash is escaped once more.
  std::string value;
  for (const char c : field)
    value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return value;
}

#if defined(_WIN32)

std::wstring wide(const std::string& text) {
  // An empty string maps straight to an empty one without calling the API. Otherwise the first
  // call gets the needed length and the second converts; a failed size query (n <= 0) gives an
  // empty result.
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& text) {
  // This mirrors wide: it asks for the size first, then converts, and gives an empty result on
  // failure.
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// The message reads "couldn't <what> HKEY_CURRENT_USER\<RUN_KEY> (<system message>)".
[[noreturn]] void registry_error(const char* what, LSTATUS code) {
  throw std::runtime_error(std::string("couldn't ") + what + " HKEY_CURRENT_USER\\" + RUN_KEY +
                           " (" + std::system_category().message(static_cast<int>(code)) + ")");
}

// The Run key of this user's registry; values are strings (REG_SZ).
class RegistryRunKey : public RunKey {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const std::wstring key = wide(RUN_KEY);
    const std::wstring value = wide(name);
    // Both string types are accepted, and RRF_NOEXPAND returns REG_EXPAND_SZ text with its
    // variables unexpanded.
    constexpr DWORD kTypes = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    std::wstring text(260, L'\0');
    // The read starts with 260 wide characters. On ERROR_MORE_DATA, bytes holds the size needed,
    // so the buffer grows to that many characters plus one and the read is tried again.
    while (true) {
      DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
      const LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, key.c_str(), value.c_str(), kTypes,
                                      nullptr, text.data(), &bytes);
      if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
      if (rc == ERROR_MORE_DATA) {
        text.resize(bytes / sizeof(wchar_t) + 1);
        continue;
      }
      if (rc != ERROR_SUCCESS) registry_error("read", rc);
      // bytes counts what was written, including the terminator, so the trailing NULs are trimmed
      // off.
      text.resize(bytes / sizeof(wchar_t));
      while (!text.empty() && text.back() == L'\0')
        text.pop_back();
      return utf8(text);
    }
  }

  void set(const std::string& name, const std::string& value) override {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), 0, nullptr, 0,
                                 KEY_SET_VALUE, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) registry_error("open", rc);
    const std::wstring text = wide(value);
    // The size in bytes includes the terminating null character.
    rc = RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    // The key is closed before the status is checked, so a failed write does not leave it open.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) registry_error("write", rc);
  }

  void remove(const std::string& name) override {
    const LSTATUS rc =
        RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(RUN_KEY).c_str(), wide(name).c_str());
    // Deleting a value that is not there also throws; disable swallows that.
    if (rc != ERROR_SUCCESS) registry_error("change", rc);
  }
};

#endif

// The Place's Run key; on Windows without one, this user's registry.
RunKey* run_key_of(const Place& place) {
  if (place.run_key) return place.run_key;
#if defined(_WIN32)
  // A single function-local instance serves every Place that has no run_key.
  static RegistryRunKey registry;
  return &registry;
#else
  return nullptr;
#endif
}

}  // namespace

System this_system() {
#if defined(__APPLE__)
  return System::mac_os;
#elif defined(_WIN32)
  return System::windows;
#elif defined(__linux__)
  return System::freedesktop;
#else
  return System::other;
#endif
}

std::optional<std::string> MemoryRunKey::get(const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}
void MemoryRunKey::set(const std::string& name, const std::string& value) {
  values[name] = value;
}
void MemoryRunKey::remove(const std::string& name) {
  // A missing name throws instead of passing silently.
  if (!values.erase(name)) throw std::runtime_error("the value " + name + " is not there");
}

std::vector<std::string> launch_command(System system) {
#if defined(_WIN32)
  constexpr const char* kDesktopProgram = "tulvex-desktop.exe";
#else
  constexpr const char* kDesktopProgram = "tulvex-desktop";
#endif
  std::error_code ec;
  fs::path exe = platform::executable_path();
  // If the program's path cannot be found, the working directory plus the program name is used
  // instead.
  if (exe.empty()) exe = fs::current_path() / kDesktopProgram;
#if !defined(_WIN32)
  // Windows names the program by its full path already.
  const fs::path real = fs::weakly_canonical(exe, ec);
  if (!ec) exe = real;
#endif
  if (system == System::mac_os)
    return {"/usr/bin/open", "-a", exe.parent_path().parent_path().parent_path().string()};
  // When the running program is not the desktop program, its sibling of that name is used if it
  // exists; otherwise the running program itself is.
  if (exe.filename() != kDesktopProgram) {
    const fs::path desktop = exe.parent_path() / kDesktopProgram;
    if (fs::exists(desktop, ec)) return {platform::path_text(desktop)};
  }
  return {platform::path_text(exe)};
}

bool supported(const Place& place) {
  return place.system != System::other;
}

fs::path plist_path(const std::string& label, const fs::path& home) {
  return (home.empty() ? platform::home_dir() : home) / "Library" / "LaunchAgents" /
         (label + ".plist");
}

fs::path autostart_path(const Place& place) {
  fs::path config;
  if (place.config_home) {
    config = *place.config_home;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute()) {
    config = x;
  }
  if (config.empty()) config = home_of(place) / ".config";
  return config / "autostart" / "tulvex.desktop";
}

std::vector<std::string> mac_command(const std::vector<std::string>& launch,
                                     const fs::path& agent_file) {
  // Only the exact "/usr/bin/open" "-a" BUNDLE form is wrapped; any other command is returned
  // unchanged. In the sh -c line, LOGIN_SCRIPT_NAME becomes $0, the bundle $1 and the agent file
  // $2.
  if (launch.size() >= 3 && launch[0] == "/usr/bin/open" && launch[1] == "-a") {
    return {"/bin/sh",
            "-c",
            "if [ -d \"$1\" ]; then exec /usr/bin/open -a \"$1\"; else rm -f \"$2\"; fi",
            LOGIN_SCRIPT_NAME,
            launch[2],
            agent_file.string()};
  }
  return launch;
}

std::string plist_text(const std::vector<std::string>& agent_command, const fs::path& log) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  t += "    <key>Label</key>\n    <string>" + xml_escaped(LABEL) + "</string>\n";
  t += "    <key>ProgramArguments</key>\n    <array>\n";
  // Each argument becomes one <string> element, in order.
  for (const auto& arg : agent_command)
    t += "        <string>" + xml_escaped(arg) + "</string>\n";
  t += "    </array>\n";
  t += "    <key>RunAtLoad</key>\n    <true/>\n";
  t += "    <key>KeepAlive</key>\n    <false/>\n";
  t += "    <key>StandardOutPath</key>\n    <string>" + xml_escaped(log.string()) + "</string>\n";
  t += "    <key>StandardErrorPath</key>\n    <string>" + xml_escaped(log.string()) + "</string>\n";
  t += "</dict>\n</plist>\n";
  return t;
}

// Arguments are not escaped. For example, a and b give "a" "b".
std::string run_value(const std::vector<std::string>& launch) {
  std::string v;
  for (const auto& arg : launch) {
    if (!v.empty()) v += ' ';
    v += '"' + arg + '"';
  }
  return v;
}

std::string autostart_text(const std::vector<std::string>& launch) {
  std::string exec;
  for (const auto& arg : launch) {
    // Any CR or LF aborts the whole build; enable lets the exception through, and refresh catches
    // it.
    if (arg.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("a launch argument holds a line break");
    if (!exec.empty()) exec += ' ';
    exec += exec_argument(arg);
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tulvex\n"
         "Comment=Next-track suggestions while you DJ\n"
         "Exec=" +
         exec +
         "\n"
         "Icon=tulvex\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool is_enabled(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::mac_os:
      // This checks only that the file is present, not what it says; refresh compares the
      // contents.
      return fs::exists(plist_path(LABEL, home_of(place)), ec);
    case System::freedesktop:
      return fs::exists(autostart_path(place), ec);
    case System::windows:
      try {
        RunKey* key = run_key_of(place);
        // A missing RunKey, a missing value or a registry error all count as not enabled.
        return key && key->get(RUN_VALUE).has_value();
      } catch (...) {
        return false;
      }
    case System::other:
      return false;
  }
  return false;
}

void enable(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::other:
      throw std::runtime_error(UNSUPPORTED);
    case System::mac_os: {
      const fs::path home = home_of(place);
      // The legacy agent file is removed first, ignoring errors. The .tulvex folder is created
      // because the agent's log path lives in it. create_directories throws on failure.
      fs::remove(plist_path(LEGACY_LABEL, home), ec);
      fs::create_directories(home / ".tulvex");
      fs::create_directories(home / "Library" / "LaunchAgents");
      platform::write_file_whole(plist_path(LABEL, home), agent_text(place));
      return;
    }
    case System::freedesktop: {
      const fs::path entry = autostart_path(place);
      fs::create_directories(entry.parent_path());
      platform::write_file_whole(entry, autostart_text(launch_of(place)));
      return;
    }
    case System::windows: {
      RunKey* key = run_key_of(place);
      // Off Windows with no run_key set, this always throws.
      if (!key) throw std::runtime_error("the registry is not available");
      key->set(RUN_VALUE, run_value(launch_of(place)));
      return;
    }
  }
}

bool refresh(const Place& place) {
  try {
    if (!is_enabled(place)) return false;
    fs::path file;
    std::string text;
    if (place.system == System::mac_os) {
      file = plist_path(LABEL, home_of(place));
      text = agent_text(place);
    } else if (place.system == System::freedesktop) {
      file = autostart_path(place);
      text = autostart_text(launch_of(place));
    } else {
      return false;
    }
    // For example, a missing or unreadable file gives nullopt, which is unequal to the text, so
    // the file is written. Windows never reaches this point because its Run value is not
    // refreshed.
    if (read_text(file) == text) return false;
    platform::write_file_whole(file, text);
    return true;
  } catch (...) {
    return false;
  }
}

void disable(const Place& place) {
  std::error_code ec;
  switch (place.system) {
    case System::mac_os: {
      const fs::path home = home_of(place);
      // Both the current and the legacy agent files are removed, and errors are ignored.
      fs::remove(plist_path(LABEL, home), ec);
      fs::remove(plist_path(LEGACY_LABEL, home), ec);
      return;
    }
    case System::freedesktop:
      fs::remove(autostart_path(place), ec);
      return;
    case System::windows:
      try {
        // An absent value or a registry error is ignored here.
        if (RunKey* key = run_key_of(place)) key->remove(RUN_VALUE);
      } catch (...) {
      }
      return;
    case System::other:
      return;
  }
}

// On Windows this reports the key's path, whichever RunKey the Place holds.
std::string place_text(const Place& place) {
  switch (place.system) {
    case System::mac_os:
      return plist_path(LABEL, home_of(place)).string();
    case System::windows:
      return std::string("HKEY_CURRENT_USER\\") + RUN_KEY;
    case System::freedesktop:
      return autostart_path(place).string();
    case System::other:
      return "";
  }
  return "";
}

}  // namespace tulvex::desktop::loginitem
