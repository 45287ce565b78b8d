// The backup-task probe: asks the backup service's Firebird database whether
// a backup task is running, for the update-folder watch and the restart
// requests, which must not stop the backup service in the middle of a task.

#include "clients/backup_task_question.h"

#include <exception>
#include <stdexcept>

#include "clients/fb_connection.h"
#include "clients/firebird_client.h"

namespace cvb {

void SetBackupConnectionParams(FbConnection& connection, const std::string& connection_string,
                               const std::string& user, const std::string& password) {
  connection.SetParam("User_name", user);
  connection.SetParam("Password", password);

  const auto slash = connection_string.find('/');
  const std::size_t port_start = slash == std::string::npos ? 0 : slash + 1;
  connection.SetParam(
      "Server", slash == std::string::npos ? std::string() : connection_string.substr(0, slash));
  // The port runs up to the colon that ends it, however many digits it has.
  const auto port_end = connection_string.find(':', port_start);
  connection.SetParam("Port", connection_string.substr(port_start, port_end == std::string::npos
                                                                       ? std::string::npos
                                                                       : port_end - port_start));

  // The database is everything after the first colon, so the drive colon of
  // a Windows path stays in it.
  const auto colon = connection_string.find(':');
  connection.SetParam("Database", colon == std::string::npos ? connection_string
                                                             : connection_string.substr(colon + 1));
  connection.SetParam("DriverID", "FB");
  connection.SetParam("Protocol", "TCPIP");
}

BackupTaskAnswer AskBackupTask(FirebirdClient* client, const FbConnection& connection,
                               int connect_timeout_s) {
  BackupTaskAnswer answer;
  try {
    if (client == nullptr) throw std::runtime_error("No Firebird client is configured");
    FirebirdAttachment attachment;
    attachment.address = FbAddress(connection);
    attachment.user = connection.Param("User_name").value_or("");
    attachment.password = connection.Param("Password").value_or("");
    attachment.connect_timeout_s = connect_timeout_s;
    const auto value = client->QueryFirstValue(attachment, kBackupTaskStatement);
    // A result without a row reads as empty text; only an exact "S" counts.
    answer.in_progress = value.value_or("") == "S";
  } catch (const std::exception& e) {
    answer.in_progress = false;
    answer.error = e.what();
  }
  return answer;
}

}  // namespace cvb
