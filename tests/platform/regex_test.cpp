/*
 * Checks the platform Regex wrapper: Unicode-aware \s, \d and \w alongside caseless matching,
 * capture groups and byte offsets, the three anchoring calls, replace_all and split on edge
 * inputs, and that a subject with invalid UTF-8 still searches.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

using namespace tulvex::platform;

TEST(Regex, UnicodeClasses) {
  // \s must match a no-break space and \d digits of other scripts, \w accented letters.
  EXPECT_TRUE(Regex(R"(^a\sb$)").search("a\u00A0b"));
  EXPECT_TRUE(Regex(R"(^\d+$)").search("\u0661\u0662"));
  EXPECT_TRUE(Regex(R"(^\w+$)").search("caf\u00E9"));
  EXPECT_TRUE(Regex("abc", Regex::kCaseless).search("xABCx"));
  EXPECT_FALSE(Regex("abc").search("xABCx"));
}

TEST(Regex, GroupsAnchorsAndOffsets) {
  Regex re(R"((\d+)(x)?-(\d+))");
  auto m = re.search("bpm 120-125!");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(), "120-125");
  EXPECT_EQ(m->str(1), "120");
  // The optional (x) took no part in the match, so group(2) tests false.
  EXPECT_FALSE(m->group(2));
  EXPECT_EQ(m->str(3), "125");
  // Offsets count bytes: the four bytes of 'bpm ' put the match at 4.
  EXPECT_EQ(m->start(), 4u);
  // match anchors only at the subject's start, unlike search.
  EXPECT_FALSE(re.match("bpm 120-125"));
  EXPECT_TRUE(re.full_match("120-125"));
  EXPECT_FALSE(re.full_match("120-125 "));
  EXPECT_THROW(Regex("(unclosed"), RegexError);
}

TEST(Regex, ReplaceAndSplit) {
  EXPECT_EQ(Regex(R"(\[[^\]]*\])").replace_all("a [x] b [y]", "_"), "a _ b _");
  EXPECT_EQ(Regex("z*").replace_all("ab", "-"), "-a-b-");  // empty matches step over text
  EXPECT_EQ(Regex(R"([-/\s]+)").split("hip-hop / rnb"),
            (std::vector<std::string>{"hip", "hop", "rnb"}));
  EXPECT_EQ(Regex(",").split(",a,,b,"), (std::vector<std::string>{"", "a", "", "b", ""}));
  // An empty subject splits into one empty field, not none.
  EXPECT_EQ(Regex(",").split(""), (std::vector<std::string>{""}));
}

TEST(Regex, InvalidUtf8SubjectDoesNotFail) {
  const std::string bad = std::string("ab\xFF") + "cd";
  EXPECT_TRUE(Regex("cd").search(bad));
}
