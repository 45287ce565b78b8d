/*
 * Follows a client configuration file from raw bytes to fields, testing the stages alone and
 * together. DecodeConfigText picks the encoding by the mark at the start and gives UTF-8,
 * SplitConfigLines cuts that into lines, and StrToInt converts the entity code. ReadClientConfig
 * is tested over the whole path: later lines override earlier ones, and a bad entity code becomes
 * a failure with its line number instead of ending the read. The entity code of the previous
 * configuration survives when no valid one is found, but its text fields do not.
 */
#include "config/client_config.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/client_config_sample.h"
#include "harness/fakes.h"

namespace cvb {
namespace {

// A code page of one byte per character: Latin-1.
class Latin1Codec : public TextCodec {
 public:
  std::string EncodeAnsi(std::string_view) override { return {}; }
  std::string DecodeAnsi(std::string_view bytes) override {
    std::string out;
    for (const char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      // Bytes below 0x80 are the same in UTF-8. A higher one becomes two bytes, its top two bits
      // in the first and its low six in the second: 0xE7 gives 0xC3 0xA7.
      if (b < 0x80) {
        out += c;
      } else {
        out += static_cast<char>(0xC0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
      }
    }
    return out;
  }
};

// Reads with "/" as the path separator and a previous configuration whose text fields all say
// "stale", so a field wrongly carried over shows up in the comparison. Only the entity code may be
// carried over, which is why callers choose it.
ConfigReadResult Read(std::string_view bytes, std::int32_t previous_id = 0) {
  test::FakeCodec codec;
  ClientConfig previous;
  previous.Entidade_ID = previous_id;
  previous.Entidade_HTTP = "stale";
  previous.Patch_BD_Backup = "stale";
  previous.Str_Caminho_Pasta_Monitorar_EXE = "stale";
  previous.Str_Caminho_Pasta_Monitorar_DB = "stale";
  return ReadClientConfig(bytes, codec, previous, "/");
}

// Writes each 16-bit unit as two bytes in the order asked for, so a character outside the basic
// plane comes out as its two surrogates. U+00E7 gives E7 00 in little-endian order and 00 E7 in
// big-endian. No byte order mark is added; callers put it in front.
std::string Utf16(std::u16string_view text, bool big_endian) {
  std::string out;
  for (const char16_t u : text) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

TEST(ReadClientConfig, LastValueWinsAndABadEntityCodeIsReportedByLine) {
  const std::string file = test::kSampleClientConfig;
  test::FakeCodec codec;
  // The separator is an argument, so paths with backslashes can be checked on any platform.
  const ConfigReadResult r = ReadClientConfig(file, codec, ClientConfig{}, "\\");
  EXPECT_EQ(r.config.Entidade_ID, 1234);
  EXPECT_EQ(r.config.Entidade_HTTP, "SRVAPL01");
  EXPECT_EQ(r.config.Patch_BD_Backup, "srvbackup/3050:C:\\Dados\\Backup\\BACKUP.FDB");
  EXPECT_EQ(r.config.Str_Caminho_Pasta_Monitorar_EXE, "D:\\Repositorio\\S36");
  EXPECT_EQ(r.config.Str_Caminho_Pasta_Monitorar_DB, "D:\\Repositorio\\SCRIPTS\\S36");
  ASSERT_EQ(r.failures.size(), 1u);
  EXPECT_EQ(r.failures[0].line, 7);
  EXPECT_EQ(r.failures[0].message, "'12a' is not a valid integer value");
}

// One file, and the fields it gives (previous Entidade_ID is 99).
struct LinesCase {
  const char* name;
  std::string file;
  std::int32_t id;
  // The last two are both derived from the one REPOSITORIO value, by adding S36 and SCRIPTS/S36;
  // without that key they stay empty.
  std::string http, patch, exe, db;
  std::vector<ConfigLineFailure> failures;
};

class ConfigLines : public testing::TestWithParam<LinesCase> {};

TEST_P(ConfigLines, GiveFields) {
  const LinesCase& c = GetParam();
  // A case that expects 99 therefore says that no line gave a valid entity code.
  const ConfigReadResult r = Read(c.file, 99);
  EXPECT_EQ(r.config.Entidade_ID, c.id);
  EXPECT_EQ(r.config.Entidade_HTTP, c.http);
  EXPECT_EQ(r.config.Patch_BD_Backup, c.patch);
  EXPECT_EQ(r.config.Str_Caminho_Pasta_Monitorar_EXE, c.exe);
  EXPECT_EQ(r.config.Str_Caminho_Pasta_Monitorar_DB, c.db);
  // A different count must end the test here, since the loop indexes both lists by the expected
  // size.
  ASSERT_EQ(r.failures.size(), c.failures.size());
  for (std::size_t i = 0; i < c.failures.size(); ++i) {
    EXPECT_EQ(r.failures[i].line, c.failures[i].line);
    EXPECT_EQ(r.failures[i].message, c.failures[i].message);
  }
}

// The exact failure text for the value `v`, shared by the line tests and the tests of StrToInt.
std::string Bad(const std::string& v) { return "'" + v + "' is not a valid integer value"; }

INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigLines,
    testing::Values(
        LinesCase{"KeysIgnoreAsciiCase",
                  "ent_codigo=12\nIp_Http=a\n36=b\nrepositorio=/r",
                  12,
                  "a",
                  "b",
                  "/r/S36",
                  "/r/SCRIPTS/S36",
                  {}},
        LinesCase{"LeadingSpaceOrSpaceBeforeEqualsSkipped",
                  " ENT_CODIGO=1\nENT_CODIGO =2\nIP_HTTP =x\n\t36=y",
                  99,
                  "",
                  "",
                  "",
                  "",
                  {}},
        LinesCase{"ValueTrimmedOfBlanksAndControls",
                  "36=  \thost/3050:/db.fdb \t \x01\nIP_HTTP=\x7f",
                  99,
                  "\x7f",
                  "host/3050:/db.fdb",
                  "",
                  "",
                  {}},
        LinesCase{"ShortLinesMatchNoKey", "36\nENT_CODIGO\nIP_HTTP\n3", 99, "", "", "", "", {}},
        LinesCase{
            "EmptyEntityCodeLoggedAndKept", "ENT_CODIGO=", 99, "", "", "", "", {{1, Bad("")}}},
        LinesCase{"InvalidAfterValidKeepsValid",
                  "ENT_CODIGO=5\nENT_CODIGO=5x",
                  5,
                  "",
                  "",
                  "",
                  "",
                  {{2, Bad("5x")}}},
        LinesCase{"ValidAfterInvalidReplaces",
                  "ENT_CODIGO=five\nENT_CODIGO=6",
                  6,
                  "",
                  "",
                  "",
                  "",
                  {{1, Bad("five")}}},
        LinesCase{"EmptyRepository", "REPOSITORIO=", 99, "", "", "/S36", "/SCRIPTS/S36", {}},
        LinesCase{"RepositoryEndingInSeparatorKeepsIt",
                  "REPOSITORIO=/srv/repo/",
                  99,
                  "",
                  "",
                  "/srv/repo//S36",
                  "/srv/repo//SCRIPTS/S36",
                  {}},
        LinesCase{"LaterKeyWins",
                  "REPOSITORIO=/a\nIP_HTTP=1\nREPOSITORIO=/b\nIP_HTTP=2",
                  99,
                  "2",
                  "",
                  "/b/S36",
                  "/b/SCRIPTS/S36",
                  {}},
        LinesCase{"NoKeysEmptiesTextFieldsKeepsId",
                  "[Geral]\n; comment\nOUTRA=1",
                  99,
                  "",
                  "",
                  "",
                  "",
                  {}},
        LinesCase{"ValueMayHoldEquals", "36=a=b", 99, "", "a=b", "", "", {}},
        LinesCase{"SectionsIgnored", "[A]\nIP_HTTP=x\n[B]\nIP_HTTP=y", 99, "y", "", "", "", {}},
        LinesCase{"FailuresCountedFromOneInOrder",
                  "\n\nENT_CODIGO=a\r\nENT_CODIGO=b\rENT_CODIGO=c",
                  99,
                  "",
                  "",
                  "",
                  "",
                  {{3, Bad("a")}, {4, Bad("b")}, {5, Bad("c")}}},
        LinesCase{"LineEndsLfCrCrLf",
                  "IP_HTTP=a\rIP_HTTP=b\n36=c\r\nREPOSITORIO=/d",
                  99,
                  "b",
                  "c",
                  "/d/S36",
                  "/d/SCRIPTS/S36",
                  {}},
        LinesCase{
            "CrLfCountsAsOneLineEnd", "\r\n\r\nENT_CODIGO=z", 99, "", "", "", "", {{3, Bad("z")}}},
        LinesCase{
            "NulEndsTheText", std::string("IP_HTTP=a\0\nIP_HTTP=b", 20), 99, "a", "", "", "", {}},
        LinesCase{"NulInsideAValue", std::string("36=ab\0cd", 8), 99, "", "ab", "", "", {}}),
    [](const testing::TestParamInfo<LinesCase>& info) { return info.param.name; });

struct IntCase {
  const char* text;
  bool valid;
  // Compared only when `valid` is true; the refused texts carry 0 as filler.
  std::int32_t value;
};

class IntegerConversion : public testing::TestWithParam<IntCase> {};

TEST_P(IntegerConversion, ConvertsOrFails) {
  const IntCase& c = GetParam();
  if (c.valid) {
    EXPECT_EQ(StrToInt(c.text), c.value) << c.text;
  } else {
    // The exception is caught by hand because its message must quote the refused text exactly, not
    // just have the right type.
    try {
      (void)StrToInt(c.text);
      ADD_FAILURE() << "'" << c.text << "' was accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), Bad(c.text));
    }
  }
}

// Decimal numbers must fit the signed 32-bit range, so 2147483648 is refused. Hexadecimal ones may
// use all 32 bits and are then read as signed: $FFFFFFFF is -1, and -$FFFFFFFF negates that to 1.
// Leading zeros do not count towards the size, but $100000000 needs a 33rd bit and fails. A sign
// may come before the prefix, once, with no space after it.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerConversion,
    testing::Values(IntCase{"0", true, 0}, IntCase{"1234", true, 1234}, IntCase{"+7", true, 7},
                    IntCase{"-7", true, -7}, IntCase{"-0", true, 0}, IntCase{"007", true, 7},
                    IntCase{"2147483647", true, 2147483647},
                    IntCase{"-2147483648", true, -2147483647 - 1},
                    IntCase{"00000000002147483647", true, 2147483647},
                    IntCase{"2147483648", false, 0}, IntCase{"-2147483649", false, 0},
                    IntCase{"99999999999999999999", false, 0}, IntCase{"$1F", true, 31},
                    IntCase{"x1f", true, 31}, IntCase{"X1F", true, 31}, IntCase{"0x1F", true, 31},
                    IntCase{"0X1f", true, 31}, IntCase{"-$10", true, -16},
                    IntCase{"+0x10", true, 16}, IntCase{"$FFFFFFFF", true, -1},
                    IntCase{"$80000000", true, -2147483647 - 1},
                    IntCase{"$7FFFFFFF", true, 2147483647}, IntCase{"-$FFFFFFFF", true, 1},
                    IntCase{"$00000000000000FF", true, 255}, IntCase{"$100000000", false, 0},
                    IntCase{"", false, 0}, IntCase{"+", false, 0}, IntCase{"-", false, 0},
                    IntCase{"$", false, 0}, IntCase{"0x", false, 0}, IntCase{"x", false, 0},
                    IntCase{"12a", false, 0}, IntCase{"1 2", false, 0}, IntCase{"1.0", false, 0},
                    IntCase{"+-1", false, 0}, IntCase{"- 1", false, 0}, IntCase{"$G", false, 0},
                    IntCase{"0$1", false, 0}, IntCase{"1e3", false, 0}, IntCase{"0b1", false, 0},
                    IntCase{"\xd9\xa3", false, 0}));  // an Arabic-Indic digit is no digit

// Bytes as they lie in the file, and the text they decode to.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
};

class Decoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decoding, GivesText) {
  // Latin-1 gives every high byte a character of its own, so text wrongly taken for the code page
  // differs visibly from text decoded as UTF-8.
  Latin1Codec codec;
  EXPECT_EQ(DecodeConfigText(GetParam().bytes, codec), GetParam().text);
}

// U+FFFD, the replacement character, in UTF-8; it stands wherever the input is malformed.
const std::string kFffd = "\xEF\xBF\xBD";

// The number of replacements matters. E2 82 is a valid start cut short and gives one, while C0 AF
// gives two because C0 can never begin a character. ED A0 80 gives three, since A0 may not follow
// ED, and so does E0 80 AF. In UTF-16 a surrogate without its partner, or a single byte left at
// the end, gives one. Some literals are split after a hex escape because a following letter such
// as "a" would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Table, Decoding,
    testing::Values(
        DecodeCase{"Utf8MarkDecodesUtf8", "\xEF\xBB\xBFIP_HTTP=S\xC3\xA3o", "IP_HTTP=S\xC3\xA3o"},
        DecodeCase{"NoMarkDecodesCodePage", "IP_HTTP=S\xC3\xA3o", "IP_HTTP=S\xC3\x83\xC2\xA3o"},
        DecodeCase{"Utf16LittleEndian", "\xFF\xFE" + Utf16(u"36=a\u00e7\U0001F600", false),
                   "36=a\xC3\xA7\xF0\x9F\x98\x80"},
        DecodeCase{"Utf16BigEndian", "\xFE\xFF" + Utf16(u"36=a\u00e7", true), "36=a\xC3\xA7"},
        DecodeCase{"EmptyAfterMark", "\xFF\xFE", ""},
        DecodeCase{"Utf16OddLengthEndsInReplacement",
                   std::string("\xFF\xFE"
                               "a\0b",
                               5),
                   "a" + kFffd},
        DecodeCase{"Utf16LoneSurrogates",
                   "\xFF\xFE" + Utf16(u"a", false) + std::string("\x00\xD8", 2) +
                       Utf16(u"b", false) + std::string("\x00\xDC", 2),
                   "a" + kFffd + "b" + kFffd},
        DecodeCase{"Utf16HighSurrogateAtEnd", std::string("\xFE\xFF\xD8\x00", 4), kFffd},
        DecodeCase{"Utf16NulEndsText",
                   "\xFF\xFE" + Utf16(u"a", false) + std::string(2, '\0') + Utf16(u"b", false),
                   "a"},
        DecodeCase{"Utf8BadBytesReplaced",
                   "\xEF\xBB\xBF"
                   "a\xFF"
                   "b\xE2\x82"
                   "c\xC0\xAF",
                   "a" + kFffd + "b" + kFffd + "c" + kFffd + kFffd},
        DecodeCase{"Utf8SurrogateAndOverlongReplaced", "\xEF\xBB\xBF\xED\xA0\x80\xE0\x80\xAF",
                   kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
        DecodeCase{"Utf8NulEndsText",
                   std::string("\xEF\xBB\xBF"
                               "a\0b",
                               6),
                   "a"},
        DecodeCase{"CodePageNulEndsText", std::string("a\xE7\0b", 4), "a\xC3\xA7"},
        DecodeCase{"MarkOnlyAtStart", "a\xEF\xBB\xBF", "a\xC3\xAF\xC2\xBB\xC2\xBF"}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// A line end closes a line and does not open another, so "a\r\n" is one line and the empty text
// has none. CR LF is one end, but LF CR is two, which puts an empty line between "a" and "b".
TEST(SplitConfigLines, LineEnds) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitConfigLines(""), V{});
  EXPECT_EQ(SplitConfigLines("a"), V{"a"});
  EXPECT_EQ(SplitConfigLines("a\r\n"), V{"a"});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(SplitConfigLines("a\n\rb"), (V{"a", "", "b"}));
  EXPECT_EQ(SplitConfigLines("a\r\rb\n\n"), (V{"a", "", "b", ""}));
  EXPECT_EQ(SplitConfigLines("\r\n\r\n"), (V{"", ""}));
}

// Whatever the bytes, reading finishes, and lines after the garbage still
// count.
TEST(ReadClientConfig, SurvivesBinaryAndHugeInput) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(12345);
  std::string garbage(8 * 1024 * 1024, '\0');
  for (char& c : garbage) {
    c = static_cast<char>(random() % 255 + 1);  // no NUL: it would end the text
  }
  // The leading line end closes the last line of garbage; without it ENT_CODIGO would not stand at
  // the start of a line.
  const std::string tail = "\nENT_CODIGO=77\nREPOSITORIO=/r\n";
  for (const std::string& mark : {std::string(), std::string("\xEF\xBB\xBF")}) {
    // The line end before the garbage keeps its first bytes from being taken for a byte order mark
    // when `mark` is empty.
    const ConfigReadResult r = Read(mark + "\n" + garbage + tail);
    EXPECT_EQ(r.config.Entidade_ID, 77);
    EXPECT_EQ(r.config.Str_Caminho_Pasta_Monitorar_EXE, "/r/S36");
  }
  // The same garbage as UTF-16 of either order, cut to an odd length.
  for (const char* mark : {"\xFF\xFE", "\xFE\xFF"}) {
    // The garbage has an even size, so dropping one byte leaves half a unit at the end. With no
    // zero byte in it, no unit is zero and the text is not cut short.
    std::string bytes = std::string(mark) + garbage.substr(0, garbage.size() - 1);
    const ConfigReadResult r = Read(bytes);
    // No readable key is left in these bytes, so the previous entity code, 0 by default, stays.
    EXPECT_EQ(r.config.Entidade_ID, 0);
  }
  // A file of nothing but line ends: millions of empty lines.
  EXPECT_TRUE(Read(std::string(1024 * 1024, '\n')).failures.empty());
  // Every byte value after a UTF-8 mark decodes to valid UTF-8.
  std::string all = "\xEF\xBB\xBF";
  // Starts at 1 because a zero byte would end the text and leave the other values undecoded.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  test::FakeCodec codec;
  const std::string text = DecodeConfigText(all, codec);
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

// A file of many bad lines: the first failures are kept with their line
// numbers, the rest only counted, and the valid lines still count.
TEST(ReadClientConfig, ManyFailedLinesAreKeptOnlyToTheCapAndCounted) {
  std::string file = "ENT_CODIGO=5\n";
  for (int i = 0; i < 100000; ++i) file += "ENT_CODIGO=" + std::string(150, 'x') + "\n";
  file += "ip_http=S\n";
  const ConfigReadResult r = Read(file);
  EXPECT_EQ(r.config.Entidade_ID, 5);
  EXPECT_EQ(r.config.Entidade_HTTP, "S");
  // The list must not be empty when front() and back() are called below.
  ASSERT_EQ(r.failures.size(), kMaxKeptLineFailures);
  EXPECT_EQ(r.failures.front().line, 2);
  EXPECT_EQ(r.failures.back().line, static_cast<int>(kMaxKeptLineFailures) + 1);
  EXPECT_EQ(r.failures_left_out, 100000u - kMaxKeptLineFailures);
  // The expected text spells out 99980 (100000 less 20) and 20, so it must change along with
  // kMaxKeptLineFailures.
  EXPECT_EQ(LeftOutFailuresText(r.failures_left_out),
            "99980 more line(s) of CVNCliente.ini failed as well; only the first 20 are "
            "reported");
  // At the cap exactly, nothing is left out.
  std::string at_cap;
  for (std::size_t i = 0; i < kMaxKeptLineFailures; ++i) at_cap += "ENT_CODIGO=x\n";
  EXPECT_EQ(Read(at_cap).failures.size(), kMaxKeptLineFailures);
  EXPECT_EQ(Read(at_cap).failures_left_out, 0u);
}

// Takes all stages at once: the units are decoded to UTF-8, the CR LF ends are split, the
// lower-case key is matched and $10 is converted as hexadecimal to 16.
TEST(ReadClientConfig, Utf16FileWithKeys) {
  const std::string file = "\xFF\xFE" + Utf16(u"ent_codigo=$10\r\nIP_HTTP=S\u00e3o\r\n", false);
  const ConfigReadResult r = Read(file);
  EXPECT_EQ(r.config.Entidade_ID, 16);
  EXPECT_EQ(r.config.Entidade_HTTP, "S\xC3\xA3o");
}

}  // namespace
}  // namespace cvb
