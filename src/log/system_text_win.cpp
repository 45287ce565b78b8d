#include <windows.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "base/wide_win.h"
#include "log/system_text.h"

namespace cvb {

namespace {

// A conversion between UTF-8 and one Windows code page, fixed when the
// object is made (the service takes the ANSI code page once, at start).
class CodePageCodec : public TextCodec {
 public:
  explicit CodePageCodec(UINT code_page) : code_page_(code_page) {}

  std::string EncodeAnsi(std::string_view utf8) override {
    const std::wstring wide = Widen(utf8);
    if (wide.empty() || wide.size() > INT_MAX) return {};
    const int size = static_cast<int>(wide.size());
    // Flags 0: the code page's own best fit and its default character for
    // what it cannot hold, as the system's ANSI functions convert.
    const int n =
        WideCharToMultiByte(code_page_, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    (void)WideCharToMultiByte(code_page_, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
  }

  std::string DecodeAnsi(std::string_view bytes) override {
    if (bytes.empty() || bytes.size() > INT_MAX) return {};
    const int size = static_cast<int>(bytes.size());
    const int n = MultiByteToWideChar(code_page_, 0, bytes.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    (void)MultiByteToWideChar(code_page_, 0, bytes.data(), size, wide.data(), n);
    return Narrow(wide);
  }

 private:
  UINT code_page_;
};

SYSTEMTIME ToSystemTime(const LocalTime& t) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(t.year);
  st.wMonth = static_cast<WORD>(t.month);
  st.wDay = static_cast<WORD>(t.day);
  st.wDayOfWeek = static_cast<WORD>(t.weekday);
  st.wHour = static_cast<WORD>(t.hour);
  st.wMinute = static_cast<WORD>(t.minute);
  st.wSecond = static_cast<WORD>(t.second);
  st.wMilliseconds = static_cast<WORD>(t.millisecond);
  return st;
}

// The user's regional short date and long time formats.
class UserRegional : public RegionalFormat {
 public:
  std::string ShortDate(const LocalTime& t) override {
    const SYSTEMTIME st = ToSystemTime(t);
    wchar_t text[128];
    const int n = GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, text,
                                  static_cast<int>(sizeof text / sizeof text[0]), nullptr);
    return n > 1 ? Narrow(std::wstring_view(text, static_cast<std::size_t>(n - 1))) : "";
  }

  std::string LongTime(const LocalTime& t) override {
    const SYSTEMTIME st = ToSystemTime(t);
    wchar_t text[128];
    const int n = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, text,
                                  static_cast<int>(sizeof text / sizeof text[0]));
    return n > 1 ? Narrow(std::wstring_view(text, static_cast<std::size_t>(n - 1))) : "";
  }
};

}  // namespace

// `code_page` empty: the ANSI code page the system reports now (GetACP);
// otherwise a code page number such as "1252".
std::unique_ptr<TextCodec> MakeSystemCodec(const std::string& code_page) {
  if (code_page.empty()) return std::make_unique<CodePageCodec>(GetACP());
  unsigned long number = 0;
  std::size_t used = 0;
  try {
    number = std::stoul(code_page, &used, 10);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != code_page.size() || number > 65535 || !IsValidCodePage(static_cast<UINT>(number))) {
    throw std::runtime_error("CodePage \"" + code_page +
                             "\" is not a code page this system knows (a number such as 1252)");
  }
  return std::make_unique<CodePageCodec>(static_cast<UINT>(number));
}

std::unique_ptr<RegionalFormat> MakeSystemRegional() { return std::make_unique<UserRegional>(); }

}  // namespace cvb
