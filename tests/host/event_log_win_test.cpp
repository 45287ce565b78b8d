// The message table that CvBackup_upt.exe carries: Event Viewer loads the
// executable as a data file and formats each event's text from it, as this
// test does for every id the program reports with.
#include "host/event_log_win.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/owner_win.h"
#include "base/wide_win.h"
#include "win/win_fixture.h"

namespace cvb {
namespace {

class MessageTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::wstring exe = Widen(test::ProgramDir() + CVB_EXE_NAME);
    module_.reset(LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
    ASSERT_TRUE(module_) << GetLastError();
  }

  // The event's text as Event Viewer shows it, with `insertion` as %1;
  // empty when the table has no such message.
  std::string Render(DWORD id, const std::wstring& insertion) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insertion.c_str())};
    wchar_t text[2048];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                   module_.get(), id, 0, text, static_cast<DWORD>(std::size(text)),
                                   reinterpret_cast<va_list*>(args));
    return n == 0 ? std::string() : Narrow(std::wstring(text, n));
  }

  UniqueModule module_;
};

TEST_F(MessageTable, RendersTheTextOfEveryEvent) {
  const std::wstring insertion = L"Service failed on start: Servi\u00e7o \u00e9 \u03a9";
  const std::string report = Narrow(insertion);
  struct Case {
    EventKind kind;
    std::string text;
  };
  const Case cases[] = {
      {EventKind::kStartFailed,
       report +
           "\r\n\r\nThe service stopped without starting its work. Windows starts it again after "
           "30 seconds (the recovery settings of the service).\r\n"},
      {EventKind::kFailure, report + "\r\n"},
      {EventKind::kNotRunAsService,
       report +
           "\r\n\r\nThe program runs as the Windows service CorvaneSistemasBackup_upt, started by "
           "the service control manager (sc start CorvaneSistemasBackup_upt). Run by hand it "
           "takes /install, /uninstall, /check or /version.\r\n"},
  };
  ASSERT_EQ(EventIds().size(), std::size(cases)) << "a case for every id of the table";
  for (const Case& c : cases) {
    const DWORD id = EventId(c.kind);
    const std::string rendered = Render(id, insertion);
    EXPECT_EQ(rendered, c.text) << "event id " << (id & 0xFFFF);
    // Event Viewer shows the low 16 bits; the severity bits say "error".
    EXPECT_EQ(id >> 30, 3u) << id;
    std::printf("event id %lu (0x%08lX): %s", static_cast<unsigned long>(id & 0xFFFF),
                static_cast<unsigned long>(id), rendered.c_str());
  }
}

TEST_F(MessageTable, TheIdsAreDistinctAndEveryOneIsInTheTable) {
  const std::vector<DWORD> ids = EventIds();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(Render(ids[i], L"x"), "") << "id " << (ids[i] & 0xFFFF) << ": " << GetLastError();
    for (std::size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i] & 0xFFFF, ids[j] & 0xFFFF);
  }
  // The id 0 of the reports of before has no text.
  EXPECT_EQ(Render(0, L"x"), "");
}

TEST(EventSources, AreTheServiceNameAndTheExecutableName) {
  const std::vector<std::string> sources = EventSources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0], "CorvaneSistemasBackup_upt");
  // The running executable's name, here the test program's.
  EXPECT_EQ(ExecutableEventSource(), "win_tests");
  EXPECT_EQ(sources[1], "win_tests");
}

}  // namespace
}  // namespace cvb
