/*
 * Keeps connection parameters in a list searched from the front and turns three of them into one
 * address string. SetParam replaces or erases the entry it finds, so a name occurs at most once
 * and Param's first match is the only one. FbAddress reads through Param and gives the port text
 * to FbPortNumber.
 */
#include "clients/fb_connection.h"

#include <algorithm>
#include <stdexcept>

#include "base/ascii.h"

namespace cvb {
void FbConnection::SetParam(const std::string& name, const std::string& value) {
  auto it = std::find_if(params_.begin(), params_.end(), [&](const auto& entry) {
    return EqualsIgnoringAsciiCase(entry.first, name);
  });
  if (value.empty()) {
    if (it != params_.end()) params_.erase(it);
    return;
  }
  if (it != params_.end()) {
    *it = {name, value};
  } else {
    params_.emplace_back(name, value);
  }
}

std::optional<std::string> FbConnection::Param(const std::string& name) const {
  for (const auto& [n, v] : params_) {
    if (EqualsIgnoringAsciiCase(n, name)) return v;
  }
  return std::nullopt;
}

int FbPortNumber(std::string_view text) {
  // Five digits reach 99999 at most, so the sum cannot overflow before the range test: "00080"
  // gives 80, "70000" gives 0.
  if (text.empty() || text.size() > 5) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value <= 65535 ? value : 0;
}

std::string FbAddress(const FbConnection& connection) {
  const auto server = connection.Param("Server");
  const auto port = connection.Param("Port");
  const auto database = connection.Param("Database");
  if (!server) {
    throw std::runtime_error(
        "The backup database connection has no server: a TCP/IP connection needs "
        "host/port:database");
  }
  if (!database) {
    throw std::runtime_error(
        "The backup database connection has no database: a TCP/IP connection needs "
        "host/port:database");
  }
  std::string address = *server;
  // A Port that is present but unreadable is still written: "abc" gives host/0:database, not the
  // default port.
  if (port) address += "/" + std::to_string(FbPortNumber(*port));
  address += ":" + *database;
  return address;
}

}  // namespace cvb
