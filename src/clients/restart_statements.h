#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "clients/mysql_client.h"

namespace cvb {

class RegionalFormat;

// The two statements of the restart-request poll for one installation.
struct RestartStatements {
  std::string select_open;   // the open requests of this installation
  std::string mark_handled;  // marks every request of this installation
};

// Builds both statements.  The server name reaches the server only as data:
// it is escaped for the live connection by the client library and wrapped in
// single quotes (doubling quotes by hand is not enough, since MySQL also reads
// a backslash as an escape).  Raises when the connection cannot escape.
RestartStatements BuildRestartStatements(MySqlConnection& connection, std::int32_t Entidade_ID,
                                         const std::string& Entidade_HTTP);

// The local date and time as the regional settings show them: the short date,
// a blank and the long time; the time is left out at exactly midnight.
std::string DateTimeText(RegionalFormat& regional, const LocalTime& t);

// The message of the line written when connecting to the central database
// fails.
std::string CentralConnectFailureMessage(RegionalFormat& regional, const LocalTime& t,
                                         const std::string& failure);

}  // namespace cvb
