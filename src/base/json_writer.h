#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvb {

// Writes one JSON document (RFC 8259) into a string, compactly: objects and
// arrays are opened and closed by the caller, commas are placed here.  Text
// is written as UTF-8 with quotes, backslashes and control characters
// escaped; bytes that are not valid UTF-8 (a folder name from an old code
// page) become U+FFFD, so the document always parses.  The caller keeps the
// nesting right (a key before every value inside an object).
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);
  void String(std::string_view text);
  void Number(std::int64_t value);
  void Bool(bool value);
  void Null();

  const std::string& Text() const { return out_; }

 private:
  void BeforeValue();
  void Quoted(std::string_view text);

  std::string out_;
  // Whether the next value or key of the innermost container needs a comma.
  bool need_comma_ = false;
};

}  // namespace cvb
