#include "platform/machine.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
//
#include <shellapi.h>
#endif

#include <string>
#include <vector>

using tulvex::platform::windows_argument;

// Every argument comes back from the command line whole, whatever blanks, quotes and
// backslashes it holds; on Windows the system's own parser reads the line back.
TEST(WindowsArgument, ReadBackWhole) {
  // Plain pointers: GCC 12's array-bounds check misreads a table of std::wstring literals.
  const struct {
    const wchar_t* arg;
    const wchar_t* quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"C:\\Music\\a.mp3", L"C:\\Music\\a.mp3"},  // backslashes alone stand
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\My Music\\", L"\"C:\\My Music\\\\\""},  // doubled before the closing quote
      {L"a\\\"b", L"\"a\\\\\\\"b\""},                // doubled before an escaped quote
      {L"x\" & calc.exe & \"", L"\"x\\\" & calc.exe & \\\"\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << n++);
    EXPECT_EQ(windows_argument(c.arg), std::wstring(c.quoted));
#if defined(_WIN32)
    const std::wstring line = L"program.exe " + windows_argument(c.arg) + L" next";
    int count = 0;
    wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(args, nullptr);
    const std::vector<std::wstring> got(args, args + count);
    LocalFree(args);
    EXPECT_EQ(got, (std::vector<std::wstring>{L"program.exe", std::wstring(c.arg), L"next"}));
#endif
  }
}
