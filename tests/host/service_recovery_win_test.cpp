// The recovery that /install sets.  Wine's service manager does not keep
// failure actions, so what the service asks for is checked here, and
// service_win_test checks what a service manager that keeps them shows.
#include "host/service_recovery_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/wide_win.h"

namespace cvb {
namespace {

TEST(ServiceRecovery, RestartsAfterThirtySecondsAtEveryFailure) {
  const std::vector<SC_ACTION> actions = RestartActions();
  ASSERT_EQ(actions.size(), 3u);
  for (const SC_ACTION& action : actions) {
    EXPECT_EQ(action.Type, SC_ACTION_RESTART);
    EXPECT_EQ(action.Delay, 30000u);
  }
  EXPECT_EQ(kFailureResetSeconds, 86400u);
}

TEST(ServiceRecovery, TheDescriptionIsPortugueseUtf8Text) {
  const std::wstring description = Widen(kServiceDescription);
  EXPECT_EQ(Narrow(description), kServiceDescription) << "valid UTF-8";
  EXPECT_NE(description.find(L"servi\u00e7o de backup"), std::wstring::npos);
}

}  // namespace
}  // namespace cvb
