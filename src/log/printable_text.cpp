#include "log/printable_text.h"

namespace cvb {

namespace {

constexpr std::string_view kLineBreak = " | ";

// The length of the line break that starts at `i`, 0 when none does.
std::size_t LineBreakAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned c = byte(i);
  if (c == '\r' || c == '\n') return 1;
  if (c == 0xC2 && byte(i + 1) == 0x85) return 2;  // NEL
  if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    return 3;  // line and paragraph separators
  }
  return 0;
}

}  // namespace

std::string PrintableLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = LineBreakAt(text, i);
    if (n != 0) {
      while (n != 0) {
        i += n;
        n = LineBreakAt(text, i);
      }
      out += kLineBreak;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';  // a C1 control, written in UTF-8
      ++i;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace cvb
