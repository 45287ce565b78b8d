// The JSON writer: commas and nesting, and text that always parses.

#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace cvb {
namespace {

// Both texts are std::string, not C strings, so that a case can carry a zero byte.
struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

class JsonText : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonText, IsEscapedAndValidUtf8) {
  JsonWriter json;
  json.String(GetParam().in);
  EXPECT_EQ(json.Text(), GetParam().out);
}

// In ControlCharacters the explicit length 4 takes "a", 01, 1F and 7F, and the zero byte is
// appended after them; 7F is expected escaped too, though JSON would allow it raw. In NotUtf8 the
// bytes E7 and E3 each give a U+FFFD of their own (EF BF BD) and the "o" after them survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonText,
    ::testing::Values(TextCase{"Plain", "abc", "\"abc\""},
                      TextCase{"Accents", "Repositório/Serviço", "\"Repositório/Serviço\""},
                      TextCase{"QuoteAndBackslash", "C:\\a \"b\"", "\"C:\\\\a \\\"b\\\"\""},
                      TextCase{"LineBreaksAndTab", "a\r\nb\tc", "\"a\\r\\nb\\tc\""},
                      TextCase{"ControlCharacters",
                               std::string("a\x01\x1f\x7f", 4) + std::string(1, '\0'),
                               "\"a\\u0001\\u001f\\u007f\\u0000\""},
                      // A folder name in an old code page: Latin-1 "ção".
                      TextCase{"NotUtf8", "a\xE7\xE3o", "\"a\xEF\xBF\xBD\xEF\xBF\xBDo\""},
                      TextCase{"CutSequence", "x\xC3", "\"x\xEF\xBF\xBD\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JsonWriter, PlacesCommasInObjectsAndArrays) {
  JsonWriter json;
  json.BeginObject();
  json.Key("a");
  json.Number(-3);
  json.Key("b");
  json.BeginArray();
  json.Bool(true);
  json.Null();
  // An empty object as the last element: a comma goes before it, none inside it.
  json.BeginObject();
  json.EndObject();
  json.EndArray();
  // Back in the outer object after a closed array, the writer must still know that a comma is due
  // here.
  json.Key("c");
  json.BeginObject();
  json.Key("d");
  json.String("e");
  json.EndObject();
  json.EndObject();
  EXPECT_EQ(json.Text(), R"({"a":-3,"b":[true,null,{}],"c":{"d":"e"}})");
}

}  // namespace
}  // namespace cvb
