// The MySQL client of Linux (the system's libmariadb) held to the contract of
// mysql_client_contract.h, against fake central servers on POSIX sockets.

#include <chrono>

#include "clients/fake_server_posix.h"
#include "clients/mysql_client_contract.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

// Bounds: a conversation, a stop, a tick; a spent budget.
const MySqlClientPlatform kPosixClient{
    "LibMariaDb", nullptr, ServeWith<PosixSockets>, {8s, 5s, 10s, 500ms}};

CVB_MYSQL_CLIENT_CONTRACT(Posix, kPosixClient);

}  // namespace
}  // namespace cvb::test
