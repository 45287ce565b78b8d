#pragma once

#include "config/settings.h"
#include "supervision/mysql_client.h"

namespace cvb {

// The central database connection's parameters, from the service settings:
// the restart-request poll and the dry run connect with these.
MySqlParams CentralDatabaseParams(const Settings& settings);

}  // namespace cvb
