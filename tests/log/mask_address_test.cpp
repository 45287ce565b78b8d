/*
 * Pins how MaskAddress hides an address inside a log message, with one table whose rows each run
 * as a named test. An address with two or more full stops keeps its first two groups and ends in
 * three dots; one with fewer becomes three dots alone. Matching is case-sensitive and ignores word
 * boundaries.
 */
#include <gtest/gtest.h>

#include "log/activity_log.h"

namespace cvb {
namespace {

struct MaskCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* name;
  const char* address;
  const char* message;
  const char* masked;
};

class MaskAddressTable : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskAddressTable, Masks) {
  const MaskCase& c = GetParam();
  EXPECT_EQ(MaskAddress(c.message, c.address), c.masked);
}

// Replaced text is not searched again: the masked form of a.. is a.... and holds the address
// itself, yet a..a.. gives just a....a.... in the end.
INSTANTIATE_TEST_SUITE_P(
    Rules, MaskAddressTable,
    testing::Values(
        MaskCase{"FourGroups", "189.45.12.7", "Falha em 189.45.12.7:3306",
                 "Falha em 189.45..."
                 ":3306"},
        MaskCase{"EveryOccurrence", "10.0.0.5", "10.0.0.5 e 10.0.0.5", "10.0... e 10.0..."},
        MaskCase{"AdjacentOccurrences", "1.2.3", "1.2.31.2.3", "1.2...1.2..."},
        MaskCase{"LongerAddressKeepsItsTail", "10.0.0.5", "host 10.0.0.55", "host 10.0...5"},
        MaskCase{"HostName", "db.corvane.com.br", "sem db.corvane.com.br", "sem db.corvane..."},
        MaskCase{"ThreeGroups", "a.b.c", "[a.b.c]", "[a.b...]"},
        MaskCase{"OneFullStop", "corvane.com", "x corvane.com y", "x ... y"},
        MaskCase{"NoFullStop", "localhost", "localhost:3306", "...:3306"},
        MaskCase{"CaseSensitive", "DB.X.Y", "db.x.y", "db.x.y"},
        MaskCase{"NotPresent", "10.0.0.5", "nada aqui", "nada aqui"},
        MaskCase{"EmptyAddressMasksNothing", "", "10.0.0.5", "10.0.0.5"},
        MaskCase{"EmptyMessage", "10.0.0.5", "", ""},
        MaskCase{"MaskedFormHoldsAddress", "a..", "a..a..", "a....a...."},
        MaskCase{"WholeMessage", "10.0.0.5", "10.0.0.5", "10.0..."}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

}  // namespace
}  // namespace cvb
