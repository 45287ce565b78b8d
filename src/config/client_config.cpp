#include "config/client_config.h"

#include <stdexcept>

namespace cvb {
std::string ReadConfigFile(const std::string& path) {
  throw std::runtime_error("Cannot open file \"" + path + "\"");
}
ConfigReadResult ReadClientConfig(std::string_view, TextCodec&, const ClientConfig& previous,
                                  const std::string&) {
  ConfigReadResult r;
  r.config.Entidade_ID = previous.Entidade_ID;
  return r;
}
}  // namespace cvb
