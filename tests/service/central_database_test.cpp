#include "service/central_database.h"

#include <gtest/gtest.h>

namespace cvb {
namespace {

TEST(CentralDatabaseParams, FromTheSettings) {
  Settings settings;
  settings.Servidor_BD_MySql = "10.1.2.3";
  settings.Usuario_BD_MySql = "u";
  settings.Senha_BD_MySql = "p";
  const MySqlParams p = CentralDatabaseParams(settings);
  EXPECT_EQ(p.host, "10.1.2.3");
  EXPECT_EQ(p.port, 45392u);
  EXPECT_EQ(p.database, "backup");
  EXPECT_EQ(p.user, "u");
  EXPECT_EQ(p.password, "p");
  EXPECT_EQ(p.connect_timeout_s, 60);
  EXPECT_EQ(p.read_timeout_s, 60);
  EXPECT_EQ(p.write_timeout_s, 60);
  // A poll's whole conversation holds the main thread, and so the watchdog
  // (every 10 s at its shortest), for at most half its period.
  EXPECT_EQ(p.conversation_limit, std::chrono::seconds(5));
  EXPECT_FALSE(p.tls);

  settings.TLS_BD_MySql = true;
  settings.CA_TLS_BD_MySql = "/etc/cvbackup_upt/central-ca.pem";
  const MySqlParams with_tls = CentralDatabaseParams(settings);
  EXPECT_TRUE(with_tls.tls);
  EXPECT_EQ(with_tls.tls_ca, "/etc/cvbackup_upt/central-ca.pem");
}

}  // namespace
}  // namespace cvb
