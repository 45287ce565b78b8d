#pragma once

#include <string>
#include <string_view>

namespace cvb {

// Case folding of the ASCII letters a to z only: every other byte, UTF-8
// sequences of accented letters included, is left as it is.  Names the
// service compares (process images, switches, settings, connection
// parameters, configuration keys) ignore the case of these letters alone.

constexpr char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

inline std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

// Whether `a` and `b` are equal when their ASCII letters are upper-cased.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Whether `text` begins with `prefix`, ignoring the case of ASCII letters.
constexpr bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace cvb
