// The status as JSON: text escaped and always valid UTF-8, the folders and
// siblings as arrays of objects, and a document that parses whatever the
// folder names hold.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service/service_status.h"
#include "service/status_text.h"

namespace cvb {
namespace {

// One row of the table: `in` is the raw folder path, `out` the JSON string expected for it, with
// its quotes. `name` becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
struct TextCase {
  const char* name;
  std::string in;
  std::string out;
};

class StatusJsonText : public ::testing::TestWithParam<TextCase> {};

ServiceStatus WithFolder(const std::string& path) {
  ServiceStatus s;
  s.version = "1.0.0";
  s.folders.push_back({"executáveis", path, true, 3});
  return s;
}

TEST_P(StatusJsonText, IsEscapedAndValidUtf8) {
  const std::string json = StatusJson(WithFolder(GetParam().in));
  // The key in front and the comma behind pin the whole value: for "abc" the search is for
  // "path":"abc", so extra text before or after abc fails.
  const std::string part = "\"path\":" + GetParam().out + ",";
  EXPECT_NE(json.find(part), std::string::npos) << part << "\nin:\n" << json;
  EXPECT_TRUE(nlohmann::json::accept(json)) << json;
}

// Each broken sequence becomes one U+FFFD (EF BF BD): E7 needs a continuation byte but meets E3,
// which in turn meets "o", hence two marks. The NUL is appended separately because a plain literal
// would end at it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusJsonText,
    ::testing::Values(TextCase{"Plain", "abc", "\"abc\""},
                      TextCase{"Accents", "Repositório/Serviço", "\"Repositório/Serviço\""},
                      TextCase{"QuoteAndBackslash", "C:\\a \"b\"", "\"C:\\\\a \\\"b\\\"\""},
                      TextCase{"LineBreaksAndTab", "a\r\nb\tc", "\"a\\r\\nb\\tc\""},
                      TextCase{"ControlCharacters",
                               std::string("a\x01\x1f", 3) + std::string(1, '\0'),
                               "\"a\\u0001\\u001f\\u0000\""},
                      // A folder name in an old code page: Latin-1 "ção".
                      TextCase{"NotUtf8", "a\xE7\xE3o", "\"a\xEF\xBF\xBD\xEF\xBF\xBDo\""},
                      TextCase{"CutSequence", "x\xC3", "\"x\xEF\xBF\xBD\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusJson, PlacesCommasInArraysOfObjects) {
  ServiceStatus s = WithFolder("/srv/repo/S36");
  s.folders.push_back({"scripts", "/srv/repo/SCRIPTS/S36", false, 0});
  s.siblings.push_back({"CorvaneSistemasBackup", "CvBackup.exe", 77});
  s.siblings.push_back({"CorvaneSistemasClientServer", "CvClienteServidor.exe", 0});
  const std::string json = StatusJson(s);
  // Adjacent literals join, so each array is matched as one unbroken run, which fixes key order,
  // spacing and the comma between objects but none after the last.
  for (const char* part :
       {R"({"version":"1.0.0",)",
        R"("folders":[{"role":"executáveis","path":"/srv/repo/S36","watched":true,"watches":3},)"
        R"({"role":"scripts","path":"/srv/repo/SCRIPTS/S36","watched":false,"watches":0}],)",
        R"("siblings":[{"service":"CorvaneSistemasBackup","image":"CvBackup.exe","pid":77},)"
        R"({"service":"CorvaneSistemasClientServer","image":"CvClienteServidor.exe","pid":0}],)",
        R"("event_log_failures":0})"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\nin:\n" << json;
  }
  // Parsing ignores trailing whitespace, so the final newline needs its own check.
  EXPECT_EQ(json.back(), '\n');
  const auto parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed.at("folders").size(), 2u);
  EXPECT_EQ(parsed.at("siblings").at(0).at("pid"), 77);
}

}  // namespace
}  // namespace cvb
