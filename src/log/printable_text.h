#pragma once

#include <string>
#include <string_view>

namespace cvb {

// `text` (UTF-8) made safe to write as part of one line of a log: texts
// from outside (a server's error message, a file name) could otherwise end
// the line and forge the lines after it, or reach a terminal as escape
// sequences.  Each run of line breaks (CR, LF, NEL, the Unicode line and
// paragraph separators) becomes " | ", so the parts stay readable on one
// line; a tab becomes a blank; every other control character (C0, DEL, C1)
// becomes '?'.  Everything else, invalid UTF-8 included, is kept as it is.
std::string PrintableLogText(std::string_view text);

}  // namespace cvb
