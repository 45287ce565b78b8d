/*
 * Drives RunInstallSwitch with a fake action and a recording message callback, so no real service
 * is touched. The callback sorts each message by kind into one of two lists, which are compared
 * whole with the expected ones, so an extra or missing message fails as well. The table covers
 * success and ordinary failures; the last test covers an action that throws
 * ServiceManagerUnavailable.
 */
#include "host/install_report.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace cvb {
namespace {

struct SwitchCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  bool install;
  bool silent;
  const char* failure;  // null: the action succeeds
  int status;
  std::vector<std::string> errors;
  std::vector<std::string> informations;
};

class InstallSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(InstallSwitch, ShowsTheSentenceOfItsOutcome) {
  const SwitchCase& c = GetParam();
  std::vector<std::string> errors;
  std::vector<std::string> informations;
  const int status = RunInstallSwitch(
      c.install, c.silent,
      [&c] {
        // Thrown inside the action, so RunInstallSwitch itself must catch it and turn it into
        // status 1 and a message.
        if (c.failure != nullptr) throw std::runtime_error(c.failure);
      },
      [&](MessageKind kind, const std::string& text) {
        (kind == MessageKind::kError ? errors : informations).push_back(text);
      });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(informations, c.informations);
}

const char* const kExists = "The specified service already exists.";

// The silent flag drops only the success sentence: InstalledSilently expects both lists empty,
// while InstallFailsEvenSilently still expects its error.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallSwitch,
    ::testing::Values(
        SwitchCase{"Installed", true, false, nullptr, 0, {}, {"Service installed successfully"}},
        SwitchCase{"InstalledSilently", true, true, nullptr, 0, {}, {}},
        SwitchCase{
            "Uninstalled", false, false, nullptr, 0, {}, {"Service uninstalled successfully"}},
        SwitchCase{"InstallFailsEvenSilently",
                   true,
                   true,
                   kExists,
                   1,
                   {"Service \"Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup\" "
                    "failed to install with error: \"The specified service already exists.\""},
                   {}},
        SwitchCase{"UninstallFails",
                   false,
                   false,
                   "The specified service does not exist as an installed service.",
                   1,
                   {"Service \"Atualizador do Serviço de Backup da Corvane Sistemas - CvBackup\" "
                    "failed to uninstall with error: \"The specified service does not exist as an "
                    "installed service.\""},
                   {}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

// The service manager itself cannot be opened (no administrator rights): not
// a failure of the service, so neither sentence is shown, only the error as
// it stands, also with /silent.
TEST(InstallSwitchWithoutServiceManager, ShowsTheErrorWithoutTheServiceSentence) {
  const std::string denied =
      "The service control manager cannot be opened (system error 5): Access is denied.";
  for (const bool install : {true, false}) {
    for (const bool silent : {true, false}) {
      // Fresh lists for each of the four flag combinations, so that exactly one error is required
      // of each.
      std::vector<std::string> errors;
      std::vector<std::string> informations;
      const int status = RunInstallSwitch(
          install, silent, [&] { throw ServiceManagerUnavailable(denied); },
          [&](MessageKind kind, const std::string& text) {
            (kind == MessageKind::kError ? errors : informations).push_back(text);
          });
      EXPECT_EQ(status, 1);
      // On a mismatch the two flags are printed run together: truefalse is an install without
      // silent.
      EXPECT_EQ(errors, std::vector<std::string>{denied}) << install << silent;
      EXPECT_TRUE(informations.empty());
    }
  }
}

}  // namespace
}  // namespace cvb
