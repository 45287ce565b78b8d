#pragma once

// The report of this installation's state that every poll writes into a
// central table, when the setting FleetReportTable names one: one row per
// installation (entity code and server name, as the restart requests are
// keyed), written over at every poll.

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "clients/mysql_client.h"

namespace cvb {

// What one report says.  Moments are given as how long ago they were, on the
// service's monotonic clock: the statement turns them into the central
// server's time (its NOW() less the age), so no installation's wall clock,
// right or wrong, reaches the table.
struct FleetReport {
  // The backup service's state as far as it is known ("executando" while its
  // process runs, "parado" otherwise) and its process id (0: none).
  std::string backup_state;
  std::uint32_t backup_pid = 0;
  std::uint32_t app_server_pid = 0;  // 0: not running
  // The last stop of the backup service for an update; none since the start.
  std::optional<Millis> since_update_stop;
  // The last nightly restart of the application server that completed: how
  // long ago it ended, its attempts and the server's new process id.
  std::optional<Millis> since_nightly_restart;
  std::int32_t nightly_attempts = 0;
  std::uint32_t nightly_new_pid = 0;
  // Polls that carried out this installation's restart requests since the
  // service started.
  std::uint64_t requests_carried_out = 0;
  Millis since_start{0};
  // The text of the last failure the service met; empty: none since the start.
  std::string last_failure;
};

// Fills the report at the moment of a poll.  The service hands one in; the
// poll asks it once per report, on the main thread.
class FleetReportSource {
 public:
  virtual ~FleetReportSource() = default;
  virtual FleetReport Current() = 0;
};

// The longest failure text the report carries, in characters.
inline constexpr std::size_t kFleetFailureChars = 500;

// The failure text as the report carries it: the central server's address
// masked as the activity log masks it, line breaks and other control
// characters made printable as in the log, ill-formed UTF-8 replaced, and at
// most kFleetFailureChars characters (cut at a character's boundary).
std::string FleetFailureText(const std::string& failure, const std::string& central_address);

// The upsert of one installation's row into `table`: INSERT ... ON DUPLICATE
// KEY UPDATE, which needs the INSERT and UPDATE rights on that table alone.
// Texts reach the server only as literals escaped by the live connection;
// the table's name only when it is a plain name (raises otherwise), quoted
// with backticks.  Raises when the connection cannot escape.
std::string BuildFleetReportStatement(MySqlConnection& connection, const std::string& table,
                                      std::int32_t Entidade_ID, const std::string& Entidade_HTTP,
                                      const FleetReport& report,
                                      const std::string& central_address);

// The same statement over no row at all (INSERT ... SELECT ... WHERE FALSE):
// the server checks the table, its columns and both rights as for the real
// report, and writes nothing.  The dry run uses it.
std::string BuildFleetReportProbe(const std::string& table);

}  // namespace cvb
