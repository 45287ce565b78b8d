/*
 * Pins how PrintableLogText turns text into a single log line, with a table of inputs and exact
 * results. A run of CR and LF, or a Unicode line break, becomes one " | ", a tab becomes a space,
 * and other control characters become question marks. Accented letters and malformed UTF-8 pass
 * through unchanged.
 */
#include "log/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace cvb {
namespace {

struct PrintableCase {
  const char* name;
  // A std::string because the NulAndDel row has a zero byte inside, where a C string would end;
  // that row passes its length, 4, for the same reason.
  std::string text;
  std::string printable;
};

class PrintableLogTextTable : public testing::TestWithParam<PrintableCase> {};

TEST_P(PrintableLogTextTable, GivesOneReadableLine) {
  EXPECT_EQ(PrintableLogText(GetParam().text), GetParam().printable);
}

// Some literals are split after a hex escape because b, c and d are hex digits: \x85b would read
// as one escape. The C1 control U+009B is two bytes in UTF-8 but gives one question mark.
INSTANTIATE_TEST_SUITE_P(
    Table, PrintableLogTextTable,
    testing::Values(PrintableCase{"PlainTextUnchanged", "Falha de conexão às 14:07",
                                  "Falha de conexão às 14:07"},
                    PrintableCase{"Empty", "", ""}, PrintableCase{"CrLf", "a\r\nb", "a | b"},
                    PrintableCase{"RunOfBreaksIsOne", "a\r\n\r\n\nb", "a | b"},
                    PrintableCase{"LoneCrAndLf", "a\rb\nc", "a | b | c"},
                    PrintableCase{"BreakAtTheEnds", "\r\na\r\n", " | a | "},
                    PrintableCase{"UnicodeLineBreaks",
                                  "a\xC2\x85"
                                  "b\xE2\x80\xA8"
                                  "c\xE2\x80\xA9"
                                  "d",
                                  "a | b | c | d"},
                    PrintableCase{"Tab", "a\tb", "a b"},
                    PrintableCase{"TerminalEscape", "a\x1b[31mb", "a?[31mb"},
                    PrintableCase{"NulAndDel", std::string("a\0b\x7f", 4), "a?b?"},
                    PrintableCase{"C1Control",
                                  "a\xC2\x9B"
                                  "b",
                                  "a?b"},
                    PrintableCase{"LatinLettersKept", "ação \xC2\xA0é", "ação \xC2\xA0é"},
                    PrintableCase{"InvalidUtf8Kept", "a\x85\xC2", "a\x85\xC2"}),
    [](const testing::TestParamInfo<PrintableCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
