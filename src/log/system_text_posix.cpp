#include "log/system_text.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <stdexcept>

#include "base/ascii.h"
#include "base/utf8.h"

namespace cvb {

namespace {

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Bytes handed to one iconv call.
constexpr std::size_t kPiece = 64;

// The name upper-cased, without "-" and "_", so that "utf-8" and "UTF8" match.
std::string Normalized(const std::string& name) {
  std::string out;
  for (const char c : name) {
    if (c == '-' || c == '_') continue;
    out += AsciiUpper(c);
  }
  return out;
}

bool IsUtf8(const std::string& name) { return Normalized(name) == "UTF8"; }

bool IsUnicode(const std::string& name) {
  const std::string n = Normalized(name);
  return n.rfind("UTF", 0) == 0 || n.rfind("UCS", 0) == 0;
}

// The locale's codeset; plain ASCII (the C and POSIX locales) counts as UTF-8,
// so that a service started without a locale still logs every character.
std::string LocaleCodeset() {
  const char* codeset = nl_langinfo(CODESET);
  const std::string name = codeset != nullptr ? codeset : "";
  const std::string n = Normalized(name);
  if (n.empty() || n == "ANSIX3.41968" || n == "ASCII" || n == "USASCII") return "UTF-8";
  return name;
}

// A conversion between UTF-8 and a code page, through one iconv descriptor per
// direction.  A descriptor holds state, so each is used under a lock.
class IconvCodec : public TextCodec {
 public:
  explicit IconvCodec(const std::string& name)
      : utf8_(IsUtf8(name)),
        to_(iconv_open(name.c_str(), "UTF-8")),
        from_(iconv_open("UTF-8", name.c_str())) {
    if (to_ == kNoIconv || from_ == kNoIconv) {
      const int code = errno;
      Close();
      throw std::runtime_error("Unknown code page \"" + name +
                               "\" (setting CodePage): " + std::strerror(code) +
                               "; `iconv -l` lists the names this system knows");
    }
    replacement_ = Replacement(to_, IsUnicode(name));
  }
  ~IconvCodec() override { Close(); }
  IconvCodec(const IconvCodec&) = delete;
  IconvCodec& operator=(const IconvCodec&) = delete;

  std::string EncodeAnsi(std::string_view utf8) override {
    // Ill-formed input first becomes U+FFFD, so that iconv only ever stops
    // at a character the code page cannot hold.
    const std::string text = SanitizeUtf8(utf8);
    if (utf8_) return text;
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    (void)Convert(to_, text, replacement_, out, true);
    return out;
  }

  std::string DecodeAnsi(std::string_view bytes) override {
    if (utf8_) return SanitizeUtf8(bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    (void)Convert(from_, bytes, kReplacementUtf8, out, false);
    return out;
  }

 private:
  // The code page's own replacement: U+FFFD where the code page is Unicode,
  // "?" otherwise, as Windows writes it.
  static std::string Replacement(iconv_t to, bool unicode) {
    std::string out;
    if (Convert(to, unicode ? kReplacementUtf8 : std::string_view("?"), {}, out, false) &&
        !out.empty()) {
      return out;
    }
    return std::string(1, '?');
  }

  void Close() {
    if (to_ != kNoIconv) (void)iconv_close(to_);
    if (from_ != kNoIconv) (void)iconv_close(from_);
    to_ = from_ = kNoIconv;
  }

  // Converts `in` into `out`.  What cannot be converted becomes
  // `replacement` (one per character when `input_is_utf8`, else one per
  // byte); with an empty replacement the conversion stops and returns false.
  static bool Convert(iconv_t cd, std::string_view in, std::string_view replacement,
                      std::string& out, bool input_is_utf8) {
    (void)iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
    out.assign(in.size() + 16, '\0');
    std::size_t used = 0;
    const auto room = [&](std::size_t need) {
      if (out.size() - used < need) out.resize(std::max(out.size() * 2, used + need));
    };
    char* src = const_cast<char*>(in.data());
    char* const src_end = src + in.size();
    while (src < src_end) {
      // Small pieces: glibc converts ahead into an internal buffer and, at a
      // character it cannot convert, works its way back through all of it, so
      // long pieces full of such characters would take quadratic time.
      std::size_t piece = std::min<std::size_t>(static_cast<std::size_t>(src_end - src), kPiece);
      room(16);
      char* dst = out.data() + used;
      std::size_t dst_left = out.size() - used;
      const std::size_t r = iconv(cd, &src, &piece, &dst, &dst_left);
      const int code = errno;
      used = out.size() - dst_left;
      if (r != static_cast<std::size_t>(-1)) continue;
      if (code == E2BIG) {
        room(out.size());
        continue;
      }
      // A character cut by the end of the piece: the next piece holds it.
      if (code == EINVAL && src + piece < src_end) continue;
      if (replacement.empty()) return false;
      room(replacement.size());
      std::memcpy(out.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
      if (code != EILSEQ) break;  // the input ends inside a character
      std::size_t skip = 1;
      if (input_is_utf8) {
        const std::size_t n =
            Utf8SequenceLength(std::string_view(src, static_cast<std::size_t>(src_end - src)));
        if (n > 0) skip = n;
      }
      src += skip;
    }
    // The closing shift sequence of a stateful code page.
    for (;;) {
      room(16);
      char* dst = out.data() + used;
      std::size_t dst_left = out.size() - used;
      const std::size_t r = iconv(cd, nullptr, nullptr, &dst, &dst_left);
      const int code = errno;
      used = out.size() - dst_left;
      if (r == static_cast<std::size_t>(-1) && code == E2BIG) {
        room(out.size());
        continue;
      }
      break;
    }
    out.resize(used);
    return true;
  }

  const bool utf8_;
  iconv_t to_;
  iconv_t from_;
  std::string replacement_;
  std::mutex mutex_;
};

int DayOfYear(const LocalTime& t) {
  static constexpr int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
  const int month = t.month >= 1 && t.month <= 12 ? t.month : 1;
  return kBefore[month - 1] + t.day - 1 + (leap && month > 2 ? 1 : 0);
}

// Formats through wcsftime, whose wide output needs no knowledge of the
// locale's codeset to become UTF-8.
class LocaleRegional : public RegionalFormat {
 public:
  std::string ShortDate(const LocalTime& t) override { return Format(L"%x", t); }
  std::string LongTime(const LocalTime& t) override { return Format(L"%X", t); }

 private:
  static std::string Format(const wchar_t* format, const LocalTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    tm.tm_wday = t.weekday;
    tm.tm_yday = DayOfYear(t);
    tm.tm_isdst = -1;
    wchar_t buffer[128];
    const std::size_t n = std::wcsftime(buffer, sizeof buffer / sizeof buffer[0], format, &tm);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) AppendUtf8(out, static_cast<char32_t>(buffer[i]));
    return out;
  }
};

}  // namespace

std::unique_ptr<TextCodec> MakeSystemCodec(const std::string& code_page) {
  return std::make_unique<IconvCodec>(code_page.empty() ? LocaleCodeset() : code_page);
}

std::unique_ptr<RegionalFormat> MakeSystemRegional() { return std::make_unique<LocaleRegional>(); }

}  // namespace cvb
