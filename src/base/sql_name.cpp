/*
 * Checks a table name with plain byte comparisons, whatever the locale, so the bytes of a
 * non-ASCII character are refused one and all.
 */
#include "base/sql_name.h"

namespace cvb {

bool IsPlainTableName(std::string_view name) {
  constexpr std::size_t kMaxIdentifier = 64;
  if (name.empty() || name.size() > kMaxIdentifier) return false;
  if (name.front() >= '0' && name.front() <= '9') return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

}  // namespace cvb
