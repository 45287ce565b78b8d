#pragma once

#include <memory>
#include <string>

#include "log/regional.h"
#include "log/text_codec.h"

namespace cvb {

// The system's ANSI code page: `code_page` (an iconv name on Linux), or when
// empty the locale's codeset, and UTF-8 where the locale is plain ASCII.  A
// character the code page cannot hold is written as its replacement ("?" in
// the ANSI code pages, U+FFFD in the Unicode ones).  Raises
// std::runtime_error for a code page the system does not know.
std::unique_ptr<TextCodec> MakeSystemCodec(const std::string& code_page);
// The locale's short date and long time formats (LC_TIME %x and %X).
std::unique_ptr<RegionalFormat> MakeSystemRegional();

}  // namespace cvb
