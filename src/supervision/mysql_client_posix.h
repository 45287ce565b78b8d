#pragma once

#include <memory>
#include <string>
#include <vector>

#include "supervision/mysql_client.h"

namespace cvb {

// A MySQL client over the C API of the first of `libraries` that loads.  The
// library is loaded at the first connect; a library that cannot be loaded
// makes that connect fail, with the libraries' names in the message, and is
// tried again at the next one.
std::unique_ptr<MySqlClient> MakeMySqlClient(std::vector<std::string> libraries);

}  // namespace cvb
