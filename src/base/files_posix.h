#pragma once

namespace cvb {

// The fopen mode SystemFiles appends with: binary, close-on-exec ("e",
// glibc), so that a tool started meanwhile does not inherit the descriptor.
inline constexpr const char* kAppendMode = "abe";

}  // namespace cvb
