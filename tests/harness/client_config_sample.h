#pragma once

// The client's configuration file (CVNCliente.ini) in tests: where it goes
// below a program-files folder, and the one sample text the reader, the
// service and the check switch are all tested with.

#include <filesystem>
#include <string>

#include "harness/temp_dir.h"

namespace cvb::test {

// A file as sites have them: a section line, blanks around keys and values,
// keys in any case, a repository given twice (the last one counts) and an
// entity code that is not a number on line 7 (the first one, 1234, is kept).
inline constexpr const char* kSampleClientConfig =
    "[Geral]\r\n"
    "ENT_CODIGO= 1234\r\n"
    "ip_http=SRVAPL01\r\n"
    "36=srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB\r\n"
    " REPOSITORIO=D:\\Outro\r\n"
    "Repositorio=  D:\\Repositorio\r\n"
    "ENT_CODIGO=12a\r\n";

// <program_files>/Corvane/ServidorApl/CVNCliente.ini
inline std::filesystem::path ClientConfigPath(const std::filesystem::path& program_files) {
  return program_files / "Corvane" / "ServidorApl" / "CVNCliente.ini";
}

// Writes `bytes` as the client configuration below `program_files` (its
// folders created when missing).
inline void WriteClientConfig(const std::filesystem::path& program_files,
                              const std::string& bytes) {
  WriteAll(ClientConfigPath(program_files), bytes);
}

}  // namespace cvb::test
