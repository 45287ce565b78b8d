#include <cstdio>

#include "log/system_text.h"

namespace cvb {
namespace {
class Utf8Codec : public TextCodec {
 public:
  std::string EncodeAnsi(std::string_view utf8) override { return std::string(utf8); }
  std::string DecodeAnsi(std::string_view bytes) override { return std::string(bytes); }
};
class IsoRegional : public RegionalFormat {
 public:
  std::string ShortDate(const LocalTime& t) override {
    char b[32];
    std::snprintf(b, sizeof b, "%02d/%02d/%04d", t.day, t.month, t.year);
    return b;
  }
  std::string LongTime(const LocalTime& t) override {
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d", t.hour, t.minute, t.second);
    return b;
  }
};
}  // namespace
std::unique_ptr<TextCodec> MakeSystemCodec(const std::string&) {
  return std::make_unique<Utf8Codec>();
}
std::unique_ptr<RegionalFormat> MakeSystemRegional() { return std::make_unique<IsoRegional>(); }
}  // namespace cvb
