#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvb {

// The program's text is UTF-8; the Windows API takes UTF-16.  Ill-formed
// input becomes U+FFFD in either direction.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Windows error code (FormatMessageW), without the
// trailing line end, as UTF-8.  "Error <code>" when the system has none.
std::string WindowsErrorText(std::uint32_t code);

}  // namespace cvb
