// The Unicode text helpers both text-producing services use.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OstrelCore/UnicodeText.h"

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

}  // namespace

TEST(UnicodeText, RepairReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {"\xC3", kFFFD},                                     // cut off
      {"\xF0\x9F\x98" "x", kFFFD + "x"},                   // one subpart for three bytes
      {"\xE0\x80\x80", kFFFD + kFFFD + kFFFD},             // overlong: E0 takes A0..BF next
      {"\xC0\xAF", kFFFD + kFFFD},                         // C0 never starts a sequence
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},             // a surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD}, // above U+10FFFF
      {"\x80\xBF", kFFFD + kFFFD},                         // stray continuation bytes
      {"a\xFF" "b\xE2\x82", "a" + kFFFD + "b" + kFFFD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ostrel::repairUTF8(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(ostrel::isValidUTF8(c.in), c.in == c.out) << testing::PrintToString(c.in);
  }
}

TEST(UnicodeText, TrimmingByCharacterOrByCodePoint) {
  // trimHorizontalWhitespace keeps a space that carries a combining mark;
  // trimTabsAndSpaceSeparators trims the space and keeps the mark.
  struct Case {
    std::string in, byCharacter, byCodePoint, withLineBreaks;
  };
  const std::vector<Case> cases = {
      {" \t\xC2\xA0text\xE3\x80\x80 ", "text", "text", "text"},
      {"\n text \r\n", "\n text \r\n", "\n text \r\n", "text"},
      {" \xCC\x81x ", " \xCC\x81x", "\xCC\x81x", "\xCC\x81x"},
      {"\xE2\x80\xA8x\xC2\x85", "\xE2\x80\xA8x\xC2\x85", "\xE2\x80\xA8x\xC2\x85", "x"},
      {" \xFF x\xE2\x80 ", "\xFF x\xE2\x80", "\xFF x\xE2\x80", "\xFF x\xE2\x80"},  // ill-formed bytes stay
      {" \t ", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string shown = testing::PrintToString(c.in);
    EXPECT_EQ(ostrel::trimHorizontalWhitespace(c.in), c.byCharacter) << shown;
    EXPECT_EQ(ostrel::trimTabsAndSpaceSeparators(c.in), c.byCodePoint) << shown;
    EXPECT_EQ(ostrel::trimWhitespaceAndNewlines(c.in), c.withLineBreaks) << shown;
  }
}

TEST(UnicodeText, LowerCasingIsFullAndWithoutLocale) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"KOREAN", "korean"},
      {"\xE2\x84\xAAo", "ko"},                       // Kelvin sign
      {"\xC3\x80" "B\xC3\x89", "\xC3\xA0" "b\xC3\xA9"},
      {"I", "i"},                                   // no Turkish dotless i
      {"\xC4\xB0t", "i\xCC\x87t"},                  // U+0130 grows by a combining dot
      {"\xEF\xBC\xA5\xEF\xBC\xAE", "\xEF\xBD\x85\xEF\xBD\x8E"},  // full-width letters
      {"\xFF" "A", "\xFF" "a"},                     // ill-formed bytes stay
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ostrel::lowercased(c.in), c.out) << testing::PrintToString(c.in);
  // The largest growth there is: every U+0130 takes 2 bytes and gives 3.
  std::string dotted;
  for (int i = 0; i < 1000; ++i) dotted += "\xC4\xB0";
  EXPECT_EQ(ostrel::lowercased(dotted).size(), 3000u);
}
