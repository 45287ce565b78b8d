#include "clients/attach_runner.h"

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/real_clock_latch.h"
#include "base/wipe.h"

namespace cvb {

namespace {

// One attach, shared by the question and its thread: whoever is last frees
// it.  It holds copies of the address and of the parameter buffer (which
// carries the password, so it is wiped when the attach goes).
struct AttachJob {
  // A copy: the library is pinned for the life of the process, while the
  // table the question got its functions from may go before this thread
  // ends (at the process's exit).
  const FbClientApi api;
  std::string address;
  std::vector<char> dpb;
  std::shared_ptr<std::atomic<bool>> outstanding;

  std::mutex mutex;  // guards what follows
  bool done = false;
  bool given_up = false;
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = 0;
  RealClockLatch finished;

  AttachJob(const FbClientApi& a, const std::string& where, const char* buffer, short size,
            std::shared_ptr<std::atomic<bool>> flag)
      : api(a), address(where), dpb(buffer, buffer + size), outstanding(std::move(flag)) {}
  ~AttachJob() { Wipe(dpb); }
  AttachJob(const AttachJob&) = delete;
  AttachJob& operator=(const AttachJob&) = delete;
};

void RunAttach(const std::shared_ptr<AttachJob>& job) {
  ISC_STATUS_ARRAY status = {};
  isc_db_handle handle = 0;
  job->api.isc_attach_database(status, static_cast<short>(job->address.size()),
                               job->address.c_str(), &handle, static_cast<short>(job->dpb.size()),
                               job->dpb.data());
  std::unique_lock<std::mutex> lock(job->mutex);
  job->done = true;
  if (!job->given_up) {
    std::memcpy(job->status, status, sizeof status);
    job->handle = handle;
    lock.unlock();
    job->finished.Open();
    return;
  }
  lock.unlock();
  // Nobody waits for this attach any more: what it got is let go here.
  if (handle != 0) {
    ISC_STATUS_ARRAY ignored = {};
    (void)job->api.isc_detach_database(ignored, &handle);
  }
  *job->outstanding = false;
}

}  // namespace

isc_db_handle AttachRunner::Attach(const FbClientApi& api, const std::string& address,
                                   const char* dpb, short dpb_size, ISC_STATUS* status,
                                   std::chrono::milliseconds limit) {
  if (*outstanding_) {
    throw std::runtime_error(
        "The backup database's previous login, given up at the question's bound, is still "
        "waiting for the server: no new question is asked until it ends");
  }
  auto job = std::make_shared<AttachJob>(api, address, dpb, dpb_size, outstanding_);
  std::thread([job] { RunAttach(job); }).detach();
  (void)job->finished.WaitFor(limit);
  std::lock_guard<std::mutex> lock(job->mutex);
  if (!job->done) {
    job->given_up = true;
    *outstanding_ = true;
    throw AttachGivenUp("The server did not finish the login");
  }
  std::memcpy(status, job->status, sizeof(ISC_STATUS_ARRAY));
  return job->handle;
}

}  // namespace cvb
