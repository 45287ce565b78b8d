#pragma once

// The MySQL C API, resolved at run time from whichever client library the
// machine has, so that a site without one keeps every other function.  The
// function types come from the client's own mysql.h, so that the calling
// convention (__stdcall on 32-bit Windows) is the library's.

#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "base/shared_library.h"
#include "clients/mysql_client.h"
#include "clients/socket_wait.h"

namespace cvb {

// The functions the program uses, from one loaded library.
struct MySqlApi {
  std::shared_ptr<const SharedLibrary> library;

  decltype(&::mysql_server_init) server_init = nullptr;
  decltype(&::mysql_init) init = nullptr;
  decltype(&::mysql_options) options = nullptr;
  decltype(&::mysql_real_connect) real_connect = nullptr;
  decltype(&::mysql_close) close = nullptr;
  decltype(&::mysql_error) error = nullptr;
  decltype(&::mysql_errno) error_number = nullptr;
  decltype(&::mysql_ping) ping = nullptr;
  decltype(&::mysql_get_socket) get_socket = nullptr;
  decltype(&::mysql_real_query) real_query = nullptr;
  decltype(&::mysql_use_result) use_result = nullptr;
  decltype(&::mysql_fetch_row) fetch_row = nullptr;
  decltype(&::mysql_fetch_lengths) fetch_lengths = nullptr;
  decltype(&::mysql_field_count) field_count = nullptr;
  decltype(&::mysql_free_result) free_result = nullptr;
  decltype(&::mysql_real_escape_string) real_escape_string = nullptr;
};

// The login methods every connection may use: both prove knowledge of the
// password without sending it.  A server (or anything answering on its
// address) that asks for another method, such as mysql_clear_password, is
// refused.  The central server's accounts use mysql_native_password.
inline constexpr const char* kMySqlLoginMethods = "mysql_native_password,client_ed25519";

// Loads, through `load`, the first of `libraries` that opens, exports every
// function and can restrict the login methods, and initialises it.  Raises
// std::runtime_error naming each library tried and why it could not be used.
// A library that loaded stays loaded (see SharedLibrary).
std::shared_ptr<const MySqlApi> LoadMySqlApi(const std::vector<std::string>& libraries,
                                             const LibraryLoader& load);

// A MySQL client over the C API of the first of `libraries` that `load`
// loads, waiting for its socket through `sockets` (which outlive the client).
// The library is loaded at the first connect; a library that cannot be loaded
// makes that connect fail, with the libraries' names in the message, and is
// tried again at the next one.
std::unique_ptr<MySqlClient> MakeApiMySqlClient(std::vector<std::string> libraries,
                                                LibraryLoader load, const SocketWaits& sockets);

}  // namespace cvb
