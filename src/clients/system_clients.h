#pragma once

#include <memory>
#include <string>

#include "clients/firebird_client.h"
#include "clients/mysql_client.h"

namespace cvb {

// The platform's Firebird and MySQL clients (libraries loaded at first use).
// `library` is the setting that names the library's full path; empty: the
// platform's usual names, searched the platform's safe way.  `login_methods`
// are the Firebird login methods the probe offers, in order.
std::unique_ptr<FirebirdClient> MakeSystemFirebirdClient(
    const std::string& library = {}, const std::string& login_methods = kFirebirdLoginMethods);
std::unique_ptr<MySqlClient> MakeSystemMySqlClient(const std::string& library = {});

}  // namespace cvb
