/*
 * Checks that GetIniServidor builds its path by plain joining of the configured folder, the
 * platform's separator and fixed names. A folder ending in a slash therefore gives a double one.
 */
#include <gtest/gtest.h>

#include "harness/service_on_fakes.h"

namespace cvb {
namespace {

using StillService = test::ServiceOn<test::StillClock>;

TEST(GetIniServidor, JoinsWithoutAddingOrRemovingASeparator) {
  const struct {
    const char* separator;
    const char* folder;
    const char* path;
  } cases[] = {
      {"/", "/opt", "/opt/Corvane/ServidorApl/CVNCliente.ini"},
      {"/", "/opt/", "/opt//Corvane/ServidorApl/CVNCliente.ini"},
      {"/", "", "/Corvane/ServidorApl/CVNCliente.ini"},
      {"\\", "C:\\Program Files (x86)",
       "C:\\Program Files (x86)\\Corvane\\ServidorApl\\CVNCliente.ini"},
      {"\\", "", "\\Corvane\\ServidorApl\\CVNCliente.ini"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.ProgramFilesDir = c.folder;
    // A fresh service for each case, so neither separator nor settings carry over.
    StillService f;
    f.platform_.path_separator = c.separator;
    f.UseSettings(settings);
    EXPECT_EQ(f.svc_->GetIniServidor(), c.path);
  }
}

}  // namespace
}  // namespace cvb
