#pragma once

#include "clients/mysql_client.h"
#include "config/settings.h"

namespace cvb {

// The central database connection's parameters, from the service settings:
// the restart-request poll and the dry run connect with these.
MySqlParams CentralDatabaseParams(const Settings& settings);

}  // namespace cvb
