/*
 * Turns the raw bytes of the client's INI file into configuration fields. ReadClientConfig decodes
 * the bytes to UTF-8, splits the text into lines and hands each line to HandleLine, which sets the
 * fields its key stands for. A line that throws is recorded or counted, and reading goes on with
 * the next one. When a key occurs more than once, the last line that succeeds wins.
 */
#include "config/client_config.h"

#include <stdexcept>

#include "base/ascii.h"
#include "base/utf8.h"
#include "log/text_codec.h"

namespace cvb {

namespace {

std::string DecodeUtf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;
  const auto unit = [&](std::size_t i) -> char32_t {
    const auto b0 = static_cast<unsigned char>(bytes[2 * i]);
    const auto b1 = static_cast<unsigned char>(bytes[2 * i + 1]);
    return big_endian ? (char32_t{b0} << 8 | b1) : (char32_t{b1} << 8 | b0);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u == 0) return out;  // a NUL character ends the text
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits of the code point above 0x10000: D83D DE00 gives 0x10000
        // + 0xF400 + 0x200 = U+1F600.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, u);  // a lone surrogate becomes U+FFFD
  }
  // Reached only when no NUL ended the text earlier, so an odd byte after a NUL adds nothing.
  if (bytes.size() % 2 != 0) out += kReplacementUtf8;  // half a code unit at the end
  return out;
}

bool StartsWith(std::string_view bytes, std::string_view mark) {
  return bytes.substr(0, mark.size()) == mark;
}

// Whether `line` begins with `key` at its very first character, ignoring the
// case of the ASCII letters only.
bool HasKey(std::string_view line, std::string_view key) {
  return StartsWithIgnoringAsciiCase(line, key);
}

// Removes every character up to U+0020 from both ends.
std::string Trim(std::string_view s) {
  // The cast matters where char is signed: bytes of 0x80 and up, as in accented UTF-8 letters,
  // would be negative and be trimmed as blanks.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  std::size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void HandleLine(std::string_view line, ClientConfig& config, const std::string& separator) {
  // The number given to substr in each branch is the length of its key, "=" included: 11 for
  // "ENT_CODIGO=".
  if (HasKey(line, "ENT_CODIGO=")) {
    // StrToInt throws before the assignment, so a bad number leaves the earlier Entidade_ID in
    // place.
    config.Entidade_ID = StrToInt(Trim(line.substr(11)));
  } else if (HasKey(line, "IP_HTTP=")) {
    config.Entidade_HTTP = Trim(line.substr(8));
  } else if (HasKey(line, "36=")) {
    config.Patch_BD_Backup = Trim(line.substr(3));
  } else if (HasKey(line, "REPOSITORIO=")) {
    const std::string folder = Trim(line.substr(12));
    config.Str_Caminho_Pasta_Monitorar_EXE = folder + separator + "S36";
    config.Str_Caminho_Pasta_Monitorar_DB = folder + separator + "SCRIPTS" + separator + "S36";
  }
}

}  // namespace

std::string DecodeConfigText(std::string_view bytes, TextCodec& codec) {
  std::string text;
  if (StartsWith(bytes, "\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    text = SanitizeUtf8(bytes.substr(0, bytes.find('\0')));
  } else if (StartsWith(bytes, "\xFF\xFE")) {
    text = DecodeUtf16(bytes.substr(2), false);
  } else if (StartsWith(bytes, "\xFE\xFF")) {
    text = DecodeUtf16(bytes.substr(2), true);
  } else {
    text = codec.DecodeAnsi(bytes);
  }
  // For text from the codec, which was not cut at a NUL before decoding.
  const std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

std::vector<std::string_view> SplitConfigLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one line end; otherwise each pair would add an empty line and shift the line
    // numbers reported for failures.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text that ends with a terminator gets no extra empty line, while empty lines in between are
  // kept. The views point into `text`, which must outlive them.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::int32_t StrToInt(std::string_view text) {
  const auto invalid = [&] {
    // Quotes the whole `text`, with the sign and prefix that are stripped from `s` below.
    return std::runtime_error("'" + std::string(text) + "' is not a valid integer value");
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool hex = false;
  if (StartsWith(s, "$") || StartsWith(s, "x") || StartsWith(s, "X")) {
    hex = true;
    s.remove_prefix(1);
  } else if (StartsWith(s, "0x") || StartsWith(s, "0X")) {
    hex = true;
    s.remove_prefix(2);
  }
  // Catches empty text as well as a sign or prefix with no digits after it, such as "-" or "0x".
  if (s.empty()) throw invalid();
  std::uint64_t value = 0;
  if (hex) {
    for (const char c : s) {
      const int d = HexDigit(c);
      if (d < 0) throw invalid();
      value = value * 16 + static_cast<std::uint64_t>(d);
      // Checked after every digit, so the 64-bit value cannot wrap however long the text is.
      if (value > 0xFFFFFFFFu) throw invalid();
    }
    // The 32-bit pattern is the number; a sign negates it modulo 2^32.
    const auto pattern = static_cast<std::uint32_t>(value);
    // "$FFFFFFFF" gives -1, and "-$1" gives the same: 0 - 1 wraps to 0xFFFFFFFF.
    return static_cast<std::int32_t>(negative ? 0u - pattern : pattern);
  }
  for (const char c : s) {
    if (c < '0' || c > '9') throw invalid();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
    if (value > (negative ? 2147483648u : 2147483647u)) throw invalid();
  }
  // Negated in 64 bits, since 2147483648 does not fit in a signed 32-bit integer before its sign
  // is applied.
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(value)
                                            : static_cast<std::int64_t>(value));
}

ConfigReadResult ReadClientConfig(std::string_view bytes, TextCodec& codec,
                                  const ClientConfig& previous, const std::string& separator) {
  ConfigReadResult result;
  // Only the entity code is carried over; the other fields start empty at each reading.
  result.config.Entidade_ID = previous.Entidade_ID;
  const std::string text = DecodeConfigText(bytes, codec);
  const std::vector<std::string_view> lines = SplitConfigLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line is guarded by itself: a failure is recorded and the next
    // line is handled.
    try {
      HandleLine(lines[i], result.config, separator);
    } catch (const std::exception& e) {
      // With 23 failing lines, the first 20 are kept with their messages and failures_left_out
      // ends at 3.
      if (result.failures.size() < kMaxKeptLineFailures) {
        result.failures.push_back({static_cast<int>(i + 1), e.what()});
      } else {
        ++result.failures_left_out;
      }
    }
  }
  return result;
}

std::string LeftOutFailuresText(std::size_t left_out) {
  return std::to_string(left_out) +
         " more line(s) of CVNCliente.ini failed as well; only the first " +
         std::to_string(kMaxKeptLineFailures) + " are reported";
}

}  // namespace cvb
