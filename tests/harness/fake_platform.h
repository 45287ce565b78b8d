#pragma once

// The one fake platform: a fake of every platform interface on one clock,
// a fresh folder, and the Platform that points at them.  The simulated clock
// for timelines, the still clock where nothing waits.

#include <filesystem>
#include <string>
#include <utility>

#include "harness/failing_tool.h"
#include "harness/fakes.h"
#include "harness/log_lines.h"
#include "harness/plain_files.h"
#include "harness/temp_dir.h"
#include "service/platform.h"

namespace cvb::test {

template <class ClockT>
class FakePlatform {
 public:
  // The clock is built from `clock_args`.  The Platform's executable folder
  // (the activity log) and program-files folder are the fresh folder; the
  // service-control tool is the fake system's behind a FailingTool.
  template <class... ClockArgs>
  explicit FakePlatform(ClockArgs&&... clock_args)
      : clock_(std::forward<ClockArgs>(clock_args)...) {
    platform_.clock = &clock_;
    platform_.event_log = &events_;
    platform_.codec = &codec_;
    platform_.regional = &regional_;
    platform_.processes = &system_;
    platform_.services = &tool_;
    platform_.folders = &folders_;
    platform_.files = &files_;
    platform_.firebird = &firebird_;
    platform_.mysql = &mysql_;
    platform_.exe_dir = folder_.Dir();
    // The system's own separator: the folder is a real one of this system.
    platform_.path_separator =
        std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
    platform_.settings.ProgramFilesDir = folder_.path().string();
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  std::string LogPath() const { return platform_.exe_dir + "LOG_CvBackup_upt.txt"; }
  std::string LogText() const { return ReadAll(LogPath()); }

  // Declared first: destroyed last, after every thread that waits on it.
  ClockT clock_;
  TempDir folder_{"cvb-fakes"};
  const std::filesystem::path dir_ = folder_.path();
  test::FakeEventLog events_;
  test::FakeCodec codec_;
  test::FakeRegional regional_;
  test::FakeSystem system_{clock_};
  FailingTool tool_{system_, events_};
  test::FakeFolderWatcher folders_{clock_};
  test::FakeFirebird firebird_{clock_};
  test::FakeMySql mysql_;
  PlainFiles files_;
  Platform platform_;
};

}  // namespace cvb::test
