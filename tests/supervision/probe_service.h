/*
 * Builds one TCorvaneSistemasBackup_upt on a Platform whose pointers lead to members of the same
 * object, publishes a configuration to it and hands it to the test through svc(). Both log readers
 * open LOG_CvBackup_upt.txt in the folder that was given to the service as exe_dir. On destruction
 * the service ends first and its folder is deleted after it.
 */
#pragma once

// A service object whose backup database is the Firebird client a test hands
// in; everything else is a fake.  The activity log goes to a fresh folder.

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/main_loop.h"
#include "service/UMain.h"
#include "sim/fakes.h"

namespace cvb::test {

// The probe never waits; the log needs a date.  Time stands still.
class StillClock : public Clock {
 public:
  MonoTime Now() override { return MonoTime{}; }
  LocalTime LocalNow() override { return LocalTime{2024, 5, 17, 10, 30, 0, 0, 5}; }
  void Sleep(Millis) override {}
  // Tests the predicate once and ignores the deadline, so false means "not true yet" and not that
  // time has passed.
  bool WaitUntil(const std::function<bool()>& pred, std::optional<MonoTime>) override {
    return pred();
  }
  void Update(const std::function<void()>& change) override { change(); }
};

class ProbeService {
 public:
  ProbeService(FirebirdClient* firebird, const std::string& patch_bd_backup,
               const std::string& user, const std::string& password)
      : dir_(MakeDir()) {
    platform_.clock = &clock_;
    platform_.event_log = &events_;
    platform_.codec = &codec_;
    platform_.regional = &regional_;
    platform_.processes = &system_;
    platform_.services = &system_;
    platform_.folders = &folders_;
    // Borrowed, not owned: the caller's client must outlive this object.
    platform_.firebird = firebird;
    // The log readers append the file name directly, so the slash must stay.
    platform_.exe_dir = dir_.string() + "/";
    platform_.settings.Usuario_BD_Backup = user;
    platform_.settings.Senha_BD_Backup = password;
    svc_ = std::make_unique<TCorvaneSistemasBackup_upt>(platform_, loop_);
    ClientConfig config;
    config.Patch_BD_Backup = patch_bd_backup;
    svc_->PublishConfig(config);
  }
  ~ProbeService() {
    // The service must be gone before the folder it logs to; the error_code overload then keeps a
    // failed deletion from throwing out of the destructor.
    svc_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // platform_ holds addresses of sibling members, which a copy would still point at in the source
  // object.
  ProbeService(const ProbeService&) = delete;
  ProbeService& operator=(const ProbeService&) = delete;

  TCorvaneSistemasBackup_upt& svc() { return *svc_; }

  // The activity log's lines that name `operation`.
  int LogLines(const std::string& operation) const {
    std::ifstream in(platform_.exe_dir + "LOG_CvBackup_upt.txt");
    int count = 0;
    for (std::string line; std::getline(in, line);) {
      // A line counts once however often it names the operation; a missing file gives 0.
      if (line.find(operation) != std::string::npos) ++count;
    }
    return count;
  }
  std::string LogText() const {
    std::ifstream in(platform_.exe_dir + "LOG_CvBackup_upt.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  static std::filesystem::path MakeDir() {
    std::random_device random;
    auto dir = std::filesystem::temp_directory_path() /
               ("cvb-probe-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  StillClock clock_;
  sim::FakeEventLog events_;
  sim::FakeCodec codec_;
  sim::FakeRegional regional_;
  sim::FakeSystem system_{clock_};
  sim::FakeFolderWatcher folders_{clock_};
  Platform platform_;
  MainLoop loop_{clock_, [](const std::string&) {}};
  // Declared last, so it is built after everything it uses and destroyed before it.
  std::unique_ptr<TCorvaneSistemasBackup_upt> svc_;
};

}  // namespace cvb::test
