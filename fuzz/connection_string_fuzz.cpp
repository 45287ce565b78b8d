// Fuzzes the split of the backup database's connection string
// (host/port:database) into connection parameters and the address built from
// them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "clients/backup_task_question.h"
#include "clients/fb_connection.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  cvb::FbConnection connection;
  cvb::SetBackupConnectionParams(connection, text, "SYSDBA", "secret");

  // Every parameter holds a value; none is set twice.
  for (const auto& [name, value] : connection.Params()) Require(!value.empty());
  Require(connection.Params().size() <= 7);

  // The parts come from the text in order: server, port and database.
  const std::string server = connection.Param("Server").value_or("");
  const std::string port = connection.Param("Port").value_or("");
  const std::string database = connection.Param("Database").value_or("");
  Require(text.rfind(server, 0) == 0);
  Require(database.empty() || text.size() >= database.size());
  Require(database.empty() ||
          text.compare(text.size() - database.size(), database.size(), database) == 0);
  const int number = cvb::FbPortNumber(port);
  Require(number >= 0 && number <= 65535);

  try {
    const std::string address = cvb::FbAddress(connection);
    Require(!server.empty() && !database.empty());
    Require(address.rfind(server, 0) == 0);
  } catch (const std::runtime_error&) {
    Require(server.empty() || database.empty());
  }
  return 0;
}
