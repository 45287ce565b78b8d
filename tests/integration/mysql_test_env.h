#pragma once

// The MariaDB test server that scripts/mariadb_server.sh starts, as the
// integration tests reach it, and a helper that works on its request table
// without going through the statements under test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/mysql_client.h"
#include "clients/system_clients.h"

namespace cvb::test {

struct MySqlTestServer {
  MySqlParams params;           // the test account on 127.0.0.1:45392
  std::string restart_command;  // restarts the server, keeping its data
};

// Reads CVB_MYSQL_HOST, _PORT, _USER, _PASSWORD, _SCRIPT and _DIR.  Fails the
// current test with a clear message when one is missing.
inline bool GetMySqlTestServer(MySqlTestServer& out) {
  const char* names[] = {"CVB_MYSQL_HOST",     "CVB_MYSQL_PORT",   "CVB_MYSQL_USER",
                         "CVB_MYSQL_PASSWORD", "CVB_MYSQL_SCRIPT", "CVB_MYSQL_DIR"};
  std::string value[6];
  for (int i = 0; i < 6; ++i) {
    const char* v = std::getenv(names[i]);
    if (v == nullptr) {
      ADD_FAILURE() << names[i]
                    << " is not set: these tests need the MariaDB test server. Run them through "
                       "scripts/test.sh, or eval \"$(scripts/mariadb_server.sh start)\" first.";
      return false;
    }
    value[i] = v;
  }
  out.params.host = value[0];
  out.params.port = static_cast<unsigned>(std::stoul(value[1]));
  out.params.database = "backup";
  out.params.user = value[2];
  out.params.password = value[3];
  out.restart_command = "CVB_MYSQL_DIR='" + value[5] + "' '" + value[4] + "' restart";
  return true;
}

// A text as a MySQL expression that does not depend on escaping: its UTF-8
// bytes as a hexadecimal literal, converted to utf8mb4.
inline std::string HexText(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string hex = "CONVERT(X'";
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex + "' USING utf8mb4)";
}

// Writes and reads rows of bkp_solicita_reinicializacao on a connection of its own.
// `own`: the entity codes whose rows Clear and CountAll keep to, so that tests
// that run at the same time against the one server leave each other's rows
// alone; without, every row.
class RequestTable {
 public:
  explicit RequestTable(const MySqlParams& params, std::vector<std::int32_t> own = {})
      : client_(MakeSystemMySqlClient()),
        connection_(client_->NewConnection()),
        own_(std::move(own)) {
    connection_->Connect(params);
  }

  void Clear() {
    connection_->Execute("delete from bkp_solicita_reinicializacao" + OwnRows(" where "));
  }

  void Add(std::int32_t entidade_id, const std::string& nome_servidor, bool atendida = false) {
    connection_->Execute(
        "insert into bkp_solicita_reinicializacao (entidade_id, nome_servidor, "
        "solicitacao_atendida) values (" +
        std::to_string(entidade_id) + ", " + HexText(nome_servidor) + ", " +
        (atendida ? "1" : "0") + ")");
  }

  // Rows of exactly this entity code and server name in this state.
  std::size_t Count(std::int32_t entidade_id, const std::string& nome_servidor, bool atendida) {
    return connection_->QueryRowCount(
        "select id from bkp_solicita_reinicializacao where entidade_id = " +
        std::to_string(entidade_id) + " and nome_servidor = " + HexText(nome_servidor) +
        " and solicitacao_atendida = " + (atendida ? "1" : "0"));
  }

  std::size_t CountAll(bool atendida) {
    return connection_->QueryRowCount(
        std::string("select id from bkp_solicita_reinicializacao where solicitacao_atendida = ") +
        (atendida ? "1" : "0") + OwnRows(" and "));
  }

  MySqlConnection& connection() { return *connection_; }

 private:
  // "<joint>entidade_id in (...)" for a table with own codes, else nothing.
  std::string OwnRows(const char* joint) const {
    if (own_.empty()) return "";
    std::string in;
    for (std::int32_t code : own_) in += (in.empty() ? "" : ", ") + std::to_string(code);
    return joint + std::string("entidade_id in (") + in + ")";
  }

  std::unique_ptr<MySqlClient> client_;
  std::unique_ptr<MySqlConnection> connection_;
  std::vector<std::int32_t> own_;
};

}  // namespace cvb::test
