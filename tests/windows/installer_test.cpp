// The Windows installer end to end, in a Wine prefix of its own: a silent per-user install,
// the installed programs run from where they were put, and the uninstaller takes them away
// again while the user's data stays.
#include <windows.h>
//
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/text_path.h"
#include "support/serato_fixture.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using tulvex::platform::env_text;
using tulvex::platform::path_text;
using tulvex::platform::u8path;

namespace {

struct Outcome {
  DWORD exit_code = 0;
  std::string output;  // standard output and error together
  bool finished = false;
};

// Runs a program with its arguments (already quoted) and waits up to `timeout_s`.
Outcome run(const fs::path& program, const std::wstring& arguments, double timeout_s = 300) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return {};
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdOutput = write_end;
  start.hStdError = write_end;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION process{};
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &start, &process);
  CloseHandle(write_end);
  Outcome result;
  if (!started) {
    CloseHandle(read_end);
    result.output = "couldn't start " + path_text(program);
    return result;
  }
  // The output is read on a thread of its own so that a full pipe never stalls the program.
  std::thread reader([&] {
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end, buf, sizeof buf, &n, nullptr) && n > 0)
      result.output.append(buf, n);
  });
  const DWORD waited = WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeout_s * 1000));
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  result.finished = waited == WAIT_OBJECT_0;
  reader.join();
  CloseHandle(read_end);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return result;
}

std::wstring quoted(const fs::path& p) {
  return L"\"" + p.wstring() + L"\"";
}

std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* value) {
  wchar_t text[512] = {};
  DWORD bytes = sizeof text;
  if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, nullptr, text, &bytes) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(text);
}

constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tulvex";

}  // namespace

TEST(WindowsInstaller, InstallsRunsAndUninstallsForOneUser) {
  const auto local = env_text("LOCALAPPDATA");
  const auto roaming = env_text("APPDATA");
  const auto profile = env_text("USERPROFILE");
  ASSERT_TRUE(local && roaming && profile);
  const fs::path home = u8path(*local) / "Programs" / "Tulvex";
  const fs::path shortcut =
      u8path(*roaming) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tulvex.lnk";
  const fs::path data = u8path(*profile) / ".tulvex";
  ASSERT_FALSE(fs::exists(home)) << "the prefix must be a fresh one";

  // A small Serato library in a folder whose name is not ASCII.
  tulvex::testing::TempDir tmp;
  const fs::path db = tmp.path() / u8path("Música ♫") / "_Serato_" / "master.sqlite";
  {
    tulvex::testing::SeratoFixture serato(db);
    serato.location(1, std::nullopt);
    serato.asset({.artist = "Kerri Chandler", .title = "Rain", .portable_id = "Music/rain.mp3"});
    serato.asset({.artist = "Moodymann", .title = "Shades", .portable_id = "Music/shades.mp3"});
    serato.asset(
        {.artist = "Larry Heard", .title = "Can You Feel It", .portable_id = "Music/feel.mp3"});
    serato.close();
  }

  const Outcome install = run(u8path(TULVEX_INSTALLER), L"/S");
  ASSERT_TRUE(install.finished) << install.output;
  EXPECT_EQ(install.exit_code, 0u) << install.output;
  for (const char* file : {"tulvex.exe", "tulvex-desktop.exe", "tulvex-audio-reader.exe",
                           "ui/status.html", "ui/phone.html", "Uninstall Tulvex.exe"})
    EXPECT_TRUE(fs::is_regular_file(home / u8path(file))) << file;
  EXPECT_TRUE(fs::is_regular_file(shortcut));
  EXPECT_EQ(registry_text(kUninstallKey, L"DisplayVersion"), u8path(TULVEX_VERSION).wstring());
  EXPECT_EQ(registry_text(kUninstallKey, L"InstallLocation"), home.wstring());

  const Outcome version = run(home / "tulvex.exe", L"--version");
  EXPECT_EQ(version.exit_code, 0u) << version.output;
  EXPECT_NE(version.output.find(std::string("tulvex ") + TULVEX_VERSION), std::string::npos)
      << version.output;

  const Outcome probe = run(home / "tulvex.exe", L"probe serato --db " + quoted(db) + L" Rain");
  EXPECT_EQ(probe.exit_code, 0u) << probe.output;
  EXPECT_NE(probe.output.find("Kerri Chandler"), std::string::npos) << probe.output;

  const Outcome selftest = run(home / "tulvex-desktop.exe", L"--selftest");
  EXPECT_EQ(selftest.exit_code, 0u) << selftest.output;

  // What the user made stays; the uninstaller runs from a copy of itself and returns at once,
  // so its work is waited for.
  fs::create_directories(data);
  std::ofstream(data / "keep.txt") << "mine";
  const Outcome uninstall = run(home / "Uninstall Tulvex.exe", L"/S");
  EXPECT_EQ(uninstall.exit_code, 0u) << uninstall.output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (fs::exists(home) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(fs::exists(home));
  EXPECT_FALSE(fs::exists(shortcut));
  EXPECT_FALSE(registry_text(kUninstallKey, L"DisplayVersion"));
  EXPECT_TRUE(fs::is_regular_file(data / "keep.txt"));
}
