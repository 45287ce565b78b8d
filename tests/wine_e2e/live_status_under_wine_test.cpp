// `CvBackup_upt.exe /status` against the real service running under Wine's
// service manager, through its named pipe: the answer for a person and for
// tools while it runs, exit status 3 once it has stopped.  The checks look
// only at what the answer must hold, never at timings.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/owner_win.h"
#include "win/win_fixture.h"
#include "wine_e2e/installation.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

test::RunResult AskStatus(const Installation& box, bool json) {
  const std::wstring exe = (box.ServiceFolder() / "CvBackup_upt.exe").wstring();
  return test::Run(L"\"" + exe + L"\" /status" + (json ? L" /json" : L""));
}

TEST(ServiceStatusUnderWine, AnswersWhileRunningAndExitsThreeOnceStopped) {
  Installation box;
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  Scenario(box).StartAll();
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  DWORD pid = 0;
  ASSERT_EQ(box.State(Installation::kService, &pid), static_cast<DWORD>(SERVICE_RUNNING));

  // The watches are in place, so the answer shows both folders watched.
  const auto text = AskStatus(box, false);
  ASSERT_EQ(text.exit_code, 0u) << text.err;
  EXPECT_TRUE(Holds(text.out, "Vers")) << text.out;
  EXPECT_TRUE(Holds(text.out, "Processo: " + std::to_string(pid) + "\r\n")) << text.out;
  EXPECT_TRUE(Holds(text.out, box.ExeFolder().string() + " - monitorada, ")) << text.out;
  EXPECT_TRUE(Holds(text.out, box.DbFolder().string() + " - monitorada, ")) << text.out;
  EXPECT_TRUE(Holds(
      text.out, "Processo CvBackup.exe: pid " + std::to_string(box.SiblingPid(Sibling::kBackup))))
      << text.out;

  const auto json = AskStatus(box, true);
  ASSERT_EQ(json.exit_code, 0u) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.front(), '{') << json.out;
  EXPECT_TRUE(Holds(json.out, "\"pid\":" + std::to_string(pid) + ",")) << json.out;
  EXPECT_TRUE(Holds(json.out, "\"watched\":true")) << json.out;
  EXPECT_FALSE(Holds(json.out, "\"watched\":false")) << json.out;

  // Once the process has ended, nobody answers on the pipe: exit status 3
  // with a message.
  const UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  ASSERT_TRUE(process);
  ASSERT_EQ(box.Sc(L"stop", Installation::kService), 0u);
  EXPECT_EQ(WaitForSingleObject(process.get(), 60000), static_cast<DWORD>(WAIT_OBJECT_0))
      << "the service's process did not end";
  const auto stopped = AskStatus(box, false);
  EXPECT_EQ(stopped.exit_code, 3u) << stopped.out;
  EXPECT_FALSE(stopped.err.empty());
  EXPECT_TRUE(stopped.out.empty()) << stopped.out;
}

}  // namespace
}  // namespace cvb::test
