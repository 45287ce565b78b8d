/*
 * SetParam stores nothing, and Param returns nullopt for every name.
 */
#include "supervision/fb_connection.h"

namespace cvb {
void FbConnection::SetParam(const std::string&, const std::string&) {}
std::optional<std::string> FbConnection::Param(const std::string&) const { return std::nullopt; }
}  // namespace cvb
