// Checks of the Windows tool chain under wine64: the process, the locale Wine
// derives from LANG, and the MariaDB client library loaded the safe way.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#ifdef CVB_HAVE_MARIADB_HEADERS
#include <mysql.h>
#endif

namespace {

TEST(WindowsSelftest, RunsAsAWindowsProcess) {
  // The zeroed buffer keeps the path terminated, and a return of 0 means the call failed, so the
  // test stops there.
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  EXPECT_NE(std::wstring(path).find(L"selftest.exe"), std::wstring::npos);
}

TEST(WindowsSelftest, AnsiCodePageFollowsTheLinuxLocale) {
  const char* lang = std::getenv("LANG");
  // An exact match: any other spelling, such as pt_BR.utf8, skips the test, because the values
  // expected below belong to this locale.
  if (lang == nullptr || std::string(lang) != "pt_BR.UTF-8") {
    GTEST_SKIP() << "LANG is not pt_BR.UTF-8";
  }
  EXPECT_EQ(GetACP(), 1252u);
  SYSTEMTIME t = {};
  // Day 17 cannot be a month, so a swapped order would show; the one-digit hour, minute and second
  // show whether leading zeros are written.
  t.wYear = 2026;
  t.wMonth = 12;
  t.wDay = 17;
  t.wHour = 4;
  t.wMinute = 5;
  t.wSecond = 6;
  wchar_t date[64] = {};
  wchar_t time[64] = {};
  ASSERT_GT(
      GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, date, 64, nullptr), 0);
  ASSERT_GT(GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &t, nullptr, time, 64), 0);
  EXPECT_EQ(std::wstring(date), L"17/12/2026");
  EXPECT_EQ(std::wstring(time), L"04:05:06");
}

#ifdef CVB_HAVE_MARIADB_HEADERS
template <typename F>
F Symbol(HMODULE lib, const char* name) {
  // A missing export comes back as null, which the caller must check before calling through it. F
  // must match the export's real signature, since the casts check nothing.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
}

TEST(WindowsSelftest, MariadbClientReportsAWrongPassword) {
  const char* host = std::getenv("CVB_MYSQL_HOST");
  const char* port = std::getenv("CVB_MYSQL_PORT");
  const char* user = std::getenv("CVB_MYSQL_USER");
  if (host == nullptr || port == nullptr || user == nullptr) {
    GTEST_SKIP() << "no MariaDB test server (CVB_MYSQL_HOST/PORT/USER)";
  }
  // The program's own folder and the system folders only.
  HMODULE lib = LoadLibraryExW(L"libmariadb.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(lib, nullptr) << "LoadLibraryExW failed: " << GetLastError();
  // decltype only takes the signature from the header, so the test needs no import library to
  // link.
  auto init = Symbol<decltype(&mysql_init)>(lib, "mysql_init");
  auto connect = Symbol<decltype(&mysql_real_connect)>(lib, "mysql_real_connect");
  auto error = Symbol<decltype(&mysql_error)>(lib, "mysql_error");
  auto close = Symbol<decltype(&mysql_close)>(lib, "mysql_close");
  ASSERT_TRUE(init && connect && error && close);
  // Given null, mysql_init allocates the handle itself, and mysql_close must free it.
  MYSQL* db = init(nullptr);
  ASSERT_NE(db, nullptr);
  MYSQL* linked = connect(db, host, user, "not-the-password", "backup",
                          static_cast<unsigned>(std::atoi(port)), nullptr, 0);
  // EXPECT rather than ASSERT from here on, so a failed check still reaches the cleanup. After a
  // failed connect, db stays valid and holds the error text.
  EXPECT_EQ(linked, nullptr);
  // This text comes from a server that answered and refused the login; an unreachable host would
  // give a different error.
  EXPECT_NE(std::string(error(db)).find("Access denied"), std::string::npos) << error(db);
  // Must precede FreeLibrary, as the function's code lives in the library.
  close(db);
  FreeLibrary(lib);
}
#endif

}  // namespace
