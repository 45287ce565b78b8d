#pragma once

// The local status channel of the running service: the server that answers
// `CvBackup_upt /status`, and that command's client.  Linux: a Unix socket;
// Windows: a named pipe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace cvb {

// The requests a client may send, each one line ending in "\n".
inline constexpr std::string_view kStatusTextRequest = "status";
inline constexpr std::string_view kStatusJsonRequest = "status json";
// The first bytes of an answer that is a refusal (not allowed, unknown
// request), followed by its reason and a line break.
inline constexpr std::string_view kStatusRefusal = "ERR ";

// The environment variable that names the socket (tests); otherwise the
// platform's fixed place.
inline constexpr const char* kStatusSocketEnvironment = "CVBACKUP_UPT_STATUS_SOCKET";

struct StatusServerLimits {
  // Longest request, line break included; a longer one is cut off.
  std::size_t max_request = 64;
  // From the connection to the last byte of the answer.
  std::chrono::milliseconds timeout{1000};
  // Connections served at once; one more is refused at once.  Linux: one of
  // them is kept for root, so that root is answered whatever the others hold.
  std::size_t max_connections = 8;
  // Linux: the connections one user other than root may hold at once.
  std::size_t max_per_user = 2;
  // Linux: the connections of users other than root taken in within one
  // `accept_window`, answered or refused alike.  Once they are used up the
  // server takes in nothing more until the window ends (callers wait in the
  // socket's queue, root's among them), which bounds what a flood of
  // connections costs the service.
  std::size_t max_accepts = 32;
  std::chrono::milliseconds accept_window{100};
};

// Answers a request line (without its line break); empty text: unknown
// request.  Runs on the server's thread.
using StatusAnswer = std::function<std::string(std::string_view request)>;

class StatusServer {
 public:
  virtual ~StatusServer() = default;
  // Ends the server's thread and waits for it; closes every connection.
  virtual void Stop() = 0;
};

// Where the status socket or pipe is: the environment's, or the platform's.
std::string StatusChannelPath();

// Starts the server at `path` on a thread of its own.  `allowed_group`
// (Linux) names a group whose members may ask besides root (empty: root
// only).  Raises std::runtime_error with the reason when it cannot listen.
std::unique_ptr<StatusServer> StartStatusServer(const std::string& path,
                                                const std::string& allowed_group,
                                                StatusAnswer answer,
                                                StatusServerLimits limits = {});

// The client of `/status`: sends `request` and returns the answer in
// `answer`.  Returns 0 when the service answered, 3 when nothing listens (the
// service is not running), 1 on another failure; `error` then says why.
// The end of AskStatus on both platforms, once the whole answer was read:
// an empty answer or a refusal becomes `error` (the answer is then cleared)
// and status 1; anything else status 0.
int SettleStatusAnswer(std::string& answer, std::string& error);

int AskStatus(const std::string& path, std::string_view request, std::string& answer,
              std::string& error, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace cvb
