#pragma once

#include <string>
#include <string_view>

namespace cvb {

// The system's ANSI code page.  The program's text is UTF-8 internally.
class TextCodec {
 public:
  virtual ~TextCodec() = default;
  // UTF-8 to the code page; a character the code page cannot hold becomes the
  // code page's replacement character.
  virtual std::string EncodeAnsi(std::string_view utf8) = 0;
  // Code page bytes to UTF-8; bytes that cannot be decoded become U+FFFD.
  virtual std::string DecodeAnsi(std::string_view bytes) = 0;
};

}  // namespace cvb
