/*
 * Builds the small strings the console's pages are made of: escaped text, encoded query strings,
 * and moments with their age. TimeCell joins IsoUtc and AgeText into one cell, and QueryString
 * runs names and values through UrlEncode. The functions share no state, so they can be called in
 * any order.
 */
#include "console/html.h"

#include <ctime>

#include "base/utf8.h"

namespace cvb::console {

std::string Escape(const std::string& raw) {
  // Repaired before the loop, so that bytes above 0x7F can be copied one by one as parts of whole
  // characters.
  const std::string text = SanitizeUtf8(raw);
  std::string out;
  out.reserve(text.size() + 16);
  for (unsigned char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
          out += "\xEF\xBF\xBD";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      // One escape per byte, high half first: é in UTF-8 is C3 A9 and gives %C3%A9.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string QueryString(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? "?" : "&";
    out += UrlEncode(name) + "=" + UrlEncode(value);
  }
  return out;
}

std::string IsoUtc(std::int64_t moment) {
  const std::time_t t = static_cast<std::time_t>(moment);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

// Units are cut down, not rounded: 7859 s is 130 min, then 2 h, shown as "há 2 h 10 min".
std::string AgeText(std::int64_t s) {
  if (s < 0) return "no futuro";
  if (s < 60) return "há " + std::to_string(s) + " s";
  const std::int64_t m = s / 60;
  if (m < 60) return "há " + std::to_string(m) + " min";
  const std::int64_t h = m / 60;
  if (h < 24) return "há " + std::to_string(h) + " h " + std::to_string(m % 60) + " min";
  return "há " + std::to_string(h / 24) + " d " + std::to_string(h % 24) + " h";
}

std::string TimeCell(std::optional<std::int64_t> moment, std::int64_t now) {
  if (!moment) return "<span class=\"nada\">—</span>";
  std::string iso = IsoUtc(*moment);
  // Characters 0 to 9 are the date and 11 to 18 the time, as long as the year has four digits.
  std::string shown = iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
  return "<time datetime=\"" + iso + "\">" + shown + "</time> <span class=\"idade\">(" +
         AgeText(now - *moment) + ")</span>";
}

}  // namespace cvb::console
