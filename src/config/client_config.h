#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cvb {

class TextCodec;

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

// The failed lines kept (and logged) for one reading of the file: a file of
// many bad lines must not fill the activity log.  The rest are only counted.
inline constexpr std::size_t kMaxKeptLineFailures = 20;

struct ConfigReadResult {
  ClientConfig config;
  std::vector<ConfigLineFailure> failures;  // in line order, the first kMaxKeptLineFailures
  std::size_t failures_left_out = 0;        // failed lines beyond those
};

// The one line that stands for the failed lines left out: "<n> more lines of
// CVNCliente.ini failed; the first ... are listed".
std::string LeftOutFailuresText(std::size_t left_out);

// The largest configuration file that is read.  A real CVNCliente.ini holds a
// few hundred bytes; the limit only keeps a wrong path (a device, a disk
// image) from exhausting memory.
inline constexpr std::size_t kMaxConfigFileSize = 16u * 1024u * 1024u;

// Decodes the file's bytes to UTF-8: a byte-order mark selects UTF-8, UTF-16
// LE or UTF-16 BE, otherwise the ANSI code page of `codec` applies.  What
// cannot be decoded becomes U+FFFD; the text ends at the first NUL character.
std::string DecodeConfigText(std::string_view bytes, TextCodec& codec);

// Splits text at CR LF, a lone CR or a lone LF; the last line needs no
// terminator.
std::vector<std::string_view> SplitConfigLines(std::string_view text);

// The entity code's integer conversion: an optional sign, then decimal digits
// within the signed 32-bit range or a hexadecimal number introduced by "$",
// "x", "X", "0x" or "0X" whose 32-bit pattern is taken as signed.  Raises
// std::runtime_error "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(std::string_view text);

// Decodes and splits the file's bytes, then applies the key rules to every
// line.  `previous` supplies Entidade_ID, which a file without a valid
// ENT_CODIGO= line keeps; `separator` joins the repository folder and S36.
ConfigReadResult ReadClientConfig(std::string_view bytes, TextCodec& codec,
                                  const ClientConfig& previous, const std::string& separator);

}  // namespace cvb
