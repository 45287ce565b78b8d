/*
 * Supplies a client whose every query throws std::runtime_error, so a caller gets an exception and
 * never an empty optional that looks like "no value".
 */
#include <stdexcept>

#include "supervision/system_clients.h"

namespace cvb {
namespace {
class NoFirebird : public FirebirdClient {
 public:
  std::optional<std::string> QueryFirstValue(const FirebirdAttachment&,
                                             const std::string&) override {
    throw std::runtime_error("Firebird client not available");
  }
};
}  // namespace
std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient() { return std::make_unique<NoFirebird>(); }
}  // namespace cvb
