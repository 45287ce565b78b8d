#pragma once

#include <memory>

#include "supervision/firebird_client.h"
#include "supervision/mysql_client.h"

namespace cvb {

// The platform's Firebird and MySQL clients (libraries loaded at first use).
std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient();
std::unique_ptr<MySqlClient> MakeSystemMySqlClient();

}  // namespace cvb
