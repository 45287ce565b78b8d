// The attach given up at its bound, with a client library whose attach
// waits until the test lets it return.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "base/real_clock_latch.h"
#include "clients/attach_runner.h"

namespace cvb {
namespace {

using std::chrono::milliseconds;

// The fake library: the attach waits for `release` (when `stall`), then
// gives the handle 7; detaches are counted.
std::atomic<bool> stall{false};
RealClockLatch* release = nullptr;
std::atomic<int> attaches{0};
std::atomic<int> detaches{0};

// The handle the fake gives: isc_db_handle is an integer on 64-bit targets
// and a pointer on 32-bit ones.
template <typename H = isc_db_handle>
H HandleOf(std::uintptr_t value) {
  if constexpr (std::is_pointer_v<H>) {
    return reinterpret_cast<H>(value);
  } else {
    return static_cast<H>(value);
  }
}

ISC_STATUS ISC_EXPORT FakeAttach(ISC_STATUS* status, short, const ISC_SCHAR*, isc_db_handle* db,
                                 short, const ISC_SCHAR*) {
  ++attaches;
  if (stall) (void)release->WaitFor(milliseconds(20000));
  *db = HandleOf(7);
  status[0] = isc_arg_gds;
  status[1] = 0;
  status[2] = isc_arg_end;
  return 0;
}

ISC_STATUS ISC_EXPORT FakeDetach(ISC_STATUS* status, isc_db_handle* db) {
  ++detaches;
  *db = HandleOf(0);
  status[0] = isc_arg_gds;
  status[1] = 0;
  return 0;
}

class AttachRunnerTest : public testing::Test {
 protected:
  AttachRunnerTest() {
    api_.isc_attach_database = FakeAttach;
    api_.isc_detach_database = FakeDetach;
    release = &latch_;
    stall = false;
    attaches = 0;
    detaches = 0;
  }
  ~AttachRunnerTest() override {
    latch_.Open();
    // A given-up attach ends on its own thread: wait for it to let go.
    for (int i = 0; i < 2000 && runner_.Outstanding(); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    release = nullptr;
  }

  isc_db_handle Attach(milliseconds limit) {
    ISC_STATUS_ARRAY status = {};
    const char dpb[] = {isc_dpb_version1};
    return runner_.Attach(api_, "srv/3050:x.fdb", dpb, 1, status, limit);
  }

  FbClientApi api_;
  RealClockLatch latch_;
  AttachRunner runner_;
};

TEST_F(AttachRunnerTest, AnAttachThatReturnsInTimeGivesItsHandle) {
  EXPECT_EQ(Attach(milliseconds(20000)), HandleOf(7));
  EXPECT_FALSE(runner_.Outstanding());
  EXPECT_EQ(detaches, 0);
}

// Given up at the bound; the next attach fails at once without reaching
// the library while the first still waits; once the library returns, its
// attachment is detached and attaching works again.
TEST_F(AttachRunnerTest, GivenUpAttachBlocksTheNextUntilItEndsAndDetaches) {
  stall = true;
  EXPECT_THROW(Attach(milliseconds(100)), AttachGivenUp);
  EXPECT_TRUE(runner_.Outstanding());
  try {
    (void)Attach(milliseconds(20000));
    ADD_FAILURE() << "a second attach was started";
  } catch (const AttachGivenUp&) {
    ADD_FAILURE() << "the second attach waited for the library";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is still waiting for the server"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(attaches, 1);

  stall = false;
  latch_.Open();
  for (int i = 0; i < 2000 && runner_.Outstanding(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_FALSE(runner_.Outstanding());
  EXPECT_EQ(detaches, 1);
  EXPECT_EQ(Attach(milliseconds(20000)), HandleOf(7));
  EXPECT_EQ(attaches, 2);
}

}  // namespace
}  // namespace cvb
