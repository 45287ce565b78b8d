// Fuzzes the client configuration reader: arbitrary file bytes, decoded in
// several real code pages (a byte-order mark may also select UTF-8 or
// UTF-16), must give fields and line failures that hold the reader's
// promises, and reading the same bytes twice must give the same result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "config/client_config.h"
#include "log/system_text.h"

namespace {

using cvb::ClientConfig;
using cvb::ConfigReadResult;

// UTF-8, two single-byte code pages and a multi-byte one (whose sequences
// can be cut short at the end of the file).
const std::vector<std::unique_ptr<cvb::TextCodec>>& Codecs() {
  static const auto* codecs = [] {
    auto* list = new std::vector<std::unique_ptr<cvb::TextCodec>>;
    for (const char* name : {"UTF-8", "ISO-8859-1", "CP1252", "CP932"}) {
      list->push_back(cvb::MakeSystemCodec(name));
    }
    return list;
  }();
  return *codecs;
}

void Require(bool condition) {
  if (!condition) std::abort();
}

// A field holds one trimmed line of valid UTF-8.
void CheckField(const std::string& field, bool trimmed) {
  Require(cvb::IsValidUtf8(field));
  Require(field.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  if (trimmed && !field.empty()) {
    Require(static_cast<unsigned char>(field.front()) > 0x20);
    Require(static_cast<unsigned char>(field.back()) > 0x20);
  }
}

bool Same(const ConfigReadResult& a, const ConfigReadResult& b) {
  if (a.failures.size() != b.failures.size()) return false;
  for (std::size_t i = 0; i < a.failures.size(); ++i) {
    if (a.failures[i].line != b.failures[i].line) return false;
    if (a.failures[i].message != b.failures[i].message) return false;
  }
  const ClientConfig& x = a.config;
  const ClientConfig& y = b.config;
  return x.Entidade_ID == y.Entidade_ID && x.Entidade_HTTP == y.Entidade_HTTP &&
         x.Patch_BD_Backup == y.Patch_BD_Backup &&
         x.Str_Caminho_Pasta_Monitorar_EXE == y.Str_Caminho_Pasta_Monitorar_EXE &&
         x.Str_Caminho_Pasta_Monitorar_DB == y.Str_Caminho_Pasta_Monitorar_DB;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ClientConfig previous;
  previous.Entidade_ID = 77;
  for (const auto& codec : Codecs()) {
    const std::string text = cvb::DecodeConfigText(bytes, *codec);
    Require(cvb::IsValidUtf8(text));
    Require(text.find('\0') == std::string::npos);
    const std::size_t lines = cvb::SplitConfigLines(text).size();

    const ConfigReadResult first = cvb::ReadClientConfig(bytes, *codec, previous, "/");
    CheckField(first.config.Entidade_HTTP, true);
    CheckField(first.config.Patch_BD_Backup, true);
    CheckField(first.config.Str_Caminho_Pasta_Monitorar_EXE, false);
    CheckField(first.config.Str_Caminho_Pasta_Monitorar_DB, false);
    int last_line = 0;
    for (const auto& failure : first.failures) {
      Require(failure.line > last_line && static_cast<std::size_t>(failure.line) <= lines);
      Require(!failure.message.empty());
      last_line = failure.line;
    }
    // The decoders keep state between calls; none of it may leak into the
    // next file.
    Require(Same(first, cvb::ReadClientConfig(bytes, *codec, previous, "/")));
  }
  return 0;
}
