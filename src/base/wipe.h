#pragma once

#include <string>

namespace cvb {

// Overwrites the characters of `text` with zeros before it is let go, so that
// a password does not linger in freed memory.  The writes go through a
// volatile pointer, which the compiler may not drop as dead stores.
inline void Wipe(std::string& text) {
  volatile char* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

}  // namespace cvb
