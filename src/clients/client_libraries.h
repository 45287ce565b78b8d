#pragma once

// Which client libraries the program loads, and the clients over them.  The
// Firebird and MySQL code is the same on every platform (fbclient_library.h,
// mysql_api.h); the platform layer, which defines everything declared here
// (client_libraries_posix.cpp, client_libraries_win.cpp), says which library
// files are tried, loads them and bounds a question.

#include <memory>
#include <string>
#include <vector>

#include "clients/firebird_client.h"
#include "clients/mysql_client.h"

namespace cvb {

// The library files tried, in order: the one the setting names (a full
// path), or the platform's usual names when the setting is empty.
std::vector<std::string> FirebirdClientLibraries(const std::string& setting);
std::vector<std::string> MySqlClientLibraries(const std::string& setting);

// A Firebird client over the ISC C API of the first of `libraries` that
// loads (the platform's loader), offering the login methods `login_methods`, with the platform's
// bound on one question.  The library is loaded at
// the first question; one that cannot be loaded or lacks a function makes
// that question fail, with the libraries' names in the message, and is tried
// again at the next one.
std::unique_ptr<FirebirdClient> MakeFirebirdClient(
    std::vector<std::string> libraries, const std::string& login_methods = kFirebirdLoginMethods);

// A MySQL client over the C API of the first of `libraries` that loads (the
// platform's loader).  The
// library is loaded at the first connect; a library that cannot be loaded
// makes that connect fail, with the libraries' names in the message, and is
// tried again at the next one.
std::unique_ptr<MySqlClient> MakeMySqlClient(std::vector<std::string> libraries);

}  // namespace cvb
