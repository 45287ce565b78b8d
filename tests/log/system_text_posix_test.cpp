/*
 * Checks the codecs that MakeSystemCodec creates from a code page name, and the regional date and
 * time formats, on a POSIX system. Encoding turns UTF-8 program text into code page bytes and
 * decoding goes back; both put a replacement where something cannot be converted instead of
 * failing. The last tests depend on the process running in the C locale.
 */
#include "log/system_text.h"

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

namespace cvb {
namespace {

// U+FFFD in UTF-8, expected where decoding meets bytes without a meaning and where ill-formed text
// is encoded to UTF-8; other code pages get a question mark.
const std::string kFffd = "\xEF\xBF\xBD";

struct CodecCase {
  const char* name;
  const char* code_page;
  std::string utf8;     // program text
  std::string encoded;  // EncodeAnsi(utf8)
};

class SystemCodecEncode : public testing::TestWithParam<CodecCase> {};

TEST_P(SystemCodecEncode, Encodes) {
  const CodecCase& c = GetParam();
  EXPECT_EQ(MakeSystemCodec(c.code_page)->EncodeAnsi(c.utf8), c.encoded);
}

// One replacement covers a whole ill-formed sequence: in a\xFF\xE2\x82z the lone FF gives one
// question mark and the cut-off E2 82 another. ISO-2022-JP switches character sets by escape
// sequences, so text ending in 日 needs a final ESC ( B to return to ASCII.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemCodecEncode,
    testing::Values(CodecCase{"Latin1OneByte", "ISO-8859-1", "ç", "\xE7"},
                    CodecCase{"Latin1Replacement", "ISO-8859-1", "a€b😀c", "a?b?c"},
                    CodecCase{"Latin1IllFormedInput", "ISO-8859-1", "a\xFF\xE2\x82z", "a??z"},
                    CodecCase{"Cp1252Euro", "CP1252", "5 €", "5 \x80"},
                    CodecCase{"Cp1252Replacement", "WINDOWS-1252", "\xD0\x96", "?"},
                    CodecCase{"ShiftJisReplacement", "SHIFT_JIS", "日ç", "\x93\xFA?"},
                    CodecCase{"Utf8PassesThrough", "utf-8", "ação €😀", "ação €😀"},
                    CodecCase{"Utf8IllFormedInput", "UTF8", "a\xC0z", "a" + kFffd + "z"},
                    CodecCase{"StatefulCodePageEndsInInitialState", "ISO-2022-JP", "a日b日",
                              "a\x1B$BF|\x1B(Bb\x1B$BF|\x1B(B"},
                    CodecCase{"Empty", "ISO-8859-1", "", ""}),
    [](const testing::TestParamInfo<CodecCase>& info) { return info.param.name; });

TEST(SystemCodec, Decodes) {
  EXPECT_EQ(MakeSystemCodec("ISO-8859-1")->DecodeAnsi("a\xE7\xE3o"), "ação");
  EXPECT_EQ(MakeSystemCodec("CP1252")->DecodeAnsi("\x80 \x81!"), "€ " + kFffd + "!");
  // The last 93 is the first half of a two-byte character that never comes, so it must still yield
  // a replacement.
  EXPECT_EQ(MakeSystemCodec("SHIFT_JIS")->DecodeAnsi("\x93\xFA\x93"), "日" + kFffd);
  EXPECT_EQ(MakeSystemCodec("UTF-8")->DecodeAnsi("ç\xFF"), "ç" + kFffd);
  EXPECT_EQ(MakeSystemCodec("ISO-8859-1")->DecodeAnsi(std::string("a\0b", 3)),
            std::string("a\0b", 3));
}

TEST(SystemCodec, LongTextGrowsTheBuffer) {
  // Sizes change both ways: 100000 Latin-1 bytes decode to 200000 bytes of UTF-8, and 150000 bytes
  // of euro signs encode to 50000 question marks.
  const std::string latin1(100000, '\xE7');
  std::string utf8;
  for (int i = 0; i < 100000; ++i) utf8 += "ç";
  auto codec = MakeSystemCodec("ISO-8859-1");
  EXPECT_EQ(codec->DecodeAnsi(latin1), utf8);
  EXPECT_EQ(codec->EncodeAnsi(utf8), latin1);
  std::string euros;
  for (int i = 0; i < 50000; ++i) euros += "€";
  EXPECT_EQ(codec->EncodeAnsi(euros), std::string(50000, '?'));
}

// Binary data through code pages where much of it is undefined: everything
// comes back as well-formed UTF-8.
TEST(SystemCodec, DecodesBinaryData) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(4242);
  std::string bytes(2 * 1024 * 1024, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  for (const char* code_page : {"CP1252", "SHIFT_JIS", "UTF-8"}) {
    const std::string text = MakeSystemCodec(code_page)->DecodeAnsi(bytes);
    EXPECT_TRUE(IsValidUtf8(text)) << code_page;
    // Guards against decoding that stops early: even a two-byte Shift_JIS character yields at
    // least one byte of output.
    EXPECT_GE(text.size(), bytes.size() / 2) << code_page;
  }
}

TEST(SystemCodec, PlainAsciiLocaleMeansUtf8) {
  // Tests run in the C locale, whose codeset is ANSI_X3.4-1968.
  auto codec = MakeSystemCodec("");
  // Taken literally, the ASCII codeset could hold neither ç nor €.
  EXPECT_EQ(codec->EncodeAnsi("informações €"), "informações €");
  EXPECT_EQ(codec->DecodeAnsi("\xC3\xA7\xFF"), "ç" + kFffd);
}

TEST(SystemCodec, UnknownCodePageIsRefused) {
  try {
    (void)MakeSystemCodec("KLINGON-1");
    // Without this, a call that throws nothing would let the test pass.
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Unknown code page \"KLINGON-1\""), std::string::npos)
        << e.what();
  }
}

TEST(SystemRegional, CLocaleFormats) {
  auto regional = MakeSystemRegional();
  LocalTime t;
  t.year = 2024;
  t.month = 3;
  t.day = 5;
  t.hour = 14;
  t.minute = 7;
  t.second = 9;
  t.weekday = 2;
  // The C locale puts the month first, so 5 March reads 03/05.
  EXPECT_EQ(regional->ShortDate(t), "03/05/24");
  EXPECT_EQ(regional->LongTime(t), "14:07:09");
}

}  // namespace
}  // namespace cvb
