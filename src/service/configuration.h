#pragma once

#include <string>

#include "service/platform.h"

namespace cvb {

// The client configuration file's full path:
// <program files>/Corvane/ServidorApl/CVNCliente.ini, joined with the
// platform's path separator.
std::string ClientConfigPath(const Platform& platform);

}  // namespace cvb
