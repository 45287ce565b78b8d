#pragma once

#include <string>
#include <string_view>

namespace cvb {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// Appends the UTF-8 form of `code_point`; surrogates and values beyond
// U+10FFFF become U+FFFD.
void AppendUtf8(std::string& out, char32_t code_point);

// Length of the well-formed UTF-8 sequence that starts `text`, or 0 when it
// does not start with one (a stray or overlong byte, a surrogate, a sequence
// cut short).  `text` must not be empty.
std::size_t Utf8SequenceLength(std::string_view text);

// Whether `text` is well-formed UTF-8 throughout.
bool IsValidUtf8(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD (one per maximal
// ill-formed subpart, as Unicode recommends); well-formed text is unchanged.
std::string SanitizeUtf8(std::string_view text);

}  // namespace cvb
