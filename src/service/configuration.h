#pragma once

#include <string>

#include "service/platform.h"

namespace cvb {

// The client configuration file's full path:
// <program files>/Corvane/ServidorApl/CVNCliente.ini, joined with the
// platform's path separator.
std::string ClientConfigPath(const Platform& platform);

// The bytes of the client configuration file at `path`, through the
// platform's files (Platform::files): a regular file only.
std::string ReadIniFile(const Platform& platform, const std::string& path);

}  // namespace cvb
