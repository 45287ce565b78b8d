#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace cvb {

// Overwrites `size` bytes at `data` with zeros, so that a password does not
// linger in freed memory.  The writes go through a volatile pointer, which
// the compiler may not drop as dead stores.
inline void WipeBytes(char* data, std::size_t size) {
  volatile char* p = data;
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// Overwrites the characters of `text` with zeros before it is let go.
inline void Wipe(std::string& text) {
  WipeBytes(text.data(), text.size());
  text.clear();
}

// Overwrites the bytes of `bytes` with zeros (a buffer that carries a
// password); its size is kept.
inline void Wipe(std::vector<char>& bytes) { WipeBytes(bytes.data(), bytes.size()); }

}  // namespace cvb
