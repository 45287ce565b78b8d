// Windows: the Firebird client (fbclient.dll) is not loaded by this build yet.
// Every question fails with a clear message, which the probe logs and answers
// "no task in progress", as for any failed question.
#include <stdexcept>

#include "supervision/system_clients.h"

namespace cvb {

namespace {
class UnavailableFirebirdClient : public FirebirdClient {
 public:
  std::optional<std::string> QueryFirstValue(const FirebirdAttachment&,
                                             const std::string&) override {
    throw std::runtime_error(
        "fbclient.dll: the Firebird client is not available on this build yet");
  }
};
}  // namespace

std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient() {
  return std::make_unique<UnavailableFirebirdClient>();
}

}  // namespace cvb
