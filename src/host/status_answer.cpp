/*
 * Separates a usable status answer from an empty one or a refusal.
 */
#include "host/status_server.h"

namespace cvb {

int SettleStatusAnswer(std::string& answer, std::string& error) {
  if (answer.empty()) {
    error = "The service closed the connection without an answer";
    return 1;
  }
  if (answer.compare(0, kStatusRefusal.size(), kStatusRefusal) == 0) {
    // "ERR busy\n" leaves "busy": the prefix and trailing line breaks are dropped.
    std::string reason = answer.substr(kStatusRefusal.size());
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    error = "The service refused the request: " + reason;
    answer.clear();
    return 1;
  }
  return 0;
}

}  // namespace cvb
