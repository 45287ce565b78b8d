#pragma once

// Pieces of the console's pages.  Every text that comes from the database or
// the request (server names, failure texts, versions, operator names) goes
// through Escape: the installations write what they like into the report.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cvb::console {

// `text` for an element's content or a quoted attribute: & < > " ' as
// character references, ill-formed UTF-8 replaced by U+FFFD, control
// characters (but tab and line feed) by U+FFFD.
std::string Escape(const std::string& text);

// `text` percent-encoded for a query parameter (everything but unreserved).
std::string UrlEncode(const std::string& text);
// "?a=1&b=2" from the parameters (each encoded), empty for none.
std::string QueryString(const std::vector<std::pair<std::string, std::string>>& params);

// A moment as the page shows it: <time datetime="...Z">YYYY-MM-DD hh:mm:ss UTC</time>
// (the console's own script shows it in the viewer's zone) and its age beside
// it, counted from `now` ("há 3 min").  "—" for none.
std::string TimeCell(std::optional<std::int64_t> moment, std::int64_t now);
// "há 5 s", "há 3 min", "há 2 h 10 min", "há 4 d 2 h"; "no futuro" for a
// moment after `now`.
std::string AgeText(std::int64_t seconds);
// "2026-12-17T20:15:30Z".
std::string IsoUtc(std::int64_t moment);

}  // namespace cvb::console
