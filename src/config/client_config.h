#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvb {

class TextCodec;

// Well-known folders; the service itself uses only WF_ProgramFilesDir.
enum class TWF_Folders : std::uint8_t {
  WF_DeskTop,
  WF_Favorites,
  WF_Personal,
  WF_ProgramFilesDir,
  WF_CommonFilesDir,
  WF_WallPaperDir,
  WF_ConfigPath,
  WF_SystemRoot,
  WF_ProgramFilesPath,
};

// The five configuration fields read from CVNCliente.ini.
struct ClientConfig {
  std::int32_t Entidade_ID = 0;
  std::string Entidade_HTTP;
  std::string Patch_BD_Backup;
  std::string Str_Caminho_Pasta_Monitorar_EXE;
  std::string Str_Caminho_Pasta_Monitorar_DB;
};

// A configuration line whose handling failed.
struct ConfigLineFailure {
  int line = 0;  // counted from 1
  std::string message;
};

struct ConfigReadResult {
  ClientConfig config;
  std::vector<ConfigLineFailure> failures;  // in line order
};

// Reads the whole file; raises std::runtime_error whose message names the
// full path and the system's reason.
std::string ReadConfigFile(const std::string& path);

// Decodes and splits the file's bytes, then applies the key rules to every
// line.  `previous` supplies Entidade_ID, which a file without a valid
// ENT_CODIGO= line keeps; `separator` joins the repository folder and S36.
ConfigReadResult ReadClientConfig(std::string_view bytes, TextCodec& codec,
                                  const ClientConfig& previous, const std::string& separator);

}  // namespace cvb
