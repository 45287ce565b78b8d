#include <gtest/gtest.h>

#include "sim/service_on_fakes.h"

namespace cvb {
namespace {

using StillService = test::ServiceOn<test::StillClock>;

TEST(GetPastaWindows, OnlyProgramFilesDirHasAFolder) {
  Settings settings;
  settings.ProgramFilesDir = "/srv/Program Files";
  StillService f;
  f.UseSettings(settings);
  for (int i = 0; i <= static_cast<int>(TWF_Folders::WF_ProgramFilesPath); ++i) {
    const auto folder = static_cast<TWF_Folders>(i);
    EXPECT_EQ(f.svc_->GetPastaWindows(folder),
              folder == TWF_Folders::WF_ProgramFilesDir ? "/srv/Program Files" : "")
        << i;
  }
}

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
    StillService f;
    f.platform_.path_separator = c.separator;
    f.UseSettings(settings);
    EXPECT_EQ(f.svc_->GetIniServidor(), c.path);
  }
}

}  // namespace
}  // namespace cvb
