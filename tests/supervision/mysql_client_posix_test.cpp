// The MySQL client of Linux (the system's libmariadb) held to the contract of
// mysql_client_contract.h, against fake central servers on POSIX sockets.

#include <chrono>

#include "supervision/fake_server_posix.h"
#include "supervision/mysql_client_contract.h"

namespace cvb::test {
namespace {

using namespace std::chrono_literals;

const MySqlClientPlatform kPosixClient{
    .name = "LibMariaDb",
    .skip = nullptr,
    .serve = ServeWith<PosixSockets>,
    .conversation_ends_within = 8s,
    .stop_ends_within = 5s,
    .tick_ends_within = 10s,
    .spent_budget_fails_within = 500ms,
};

CVB_MYSQL_CLIENT_CONTRACT(Posix, kPosixClient);

}  // namespace
}  // namespace cvb::test
