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
}

}  // namespace
}  // namespace cvb
