#include "util/kivStringUtils.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

TEST(kivStringUtils, TrimAndLowerCase) {
  std::string s = " \t\vAbC-Z1\r\n";
  Trim(s);
  EXPECT_EQ(s, "AbC-Z1");
  ToLowerCase(s);
  EXPECT_EQ(s, "abc-z1");
  std::string blanks = " \t ";
  Trim(blanks);
  EXPECT_EQ(blanks, "");
}

// A dash followed by a digit or a point starts a negative number, so "-1.5" and "-.5" are not
// options. Blanks around the word don't matter, but a lone dash is not enough.
TEST(kivStringUtils, IsOptionName) {
  struct Case { const char* in; bool expected; };
  const Case kCases[] = {{"-sub", true}, {" -v\t", true}, {"-1.5", false}, {"-.5", false},
                         {"-", false},   {"sub", false},  {"", false},     {"-5", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsOptionName(c.in), c.expected);
  }
}

TEST(kivStringUtils, IsNumber) {
  struct Case { const char* in; bool expected; };
  const Case kCases[] = {{"0", true},  {" -0.0 ", true}, {" +0 ", true}, {"3e2", true}, {"-2.5", true},
                         {"abc", false}, {"", false},     {"0.0.0", false}, {"  ", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsNumber(c.in), c.expected);
  }
}

// Unlike IsNumber, these readers reject surrounding blanks, as " 3" shows. 2147483648 is one past
// the largest 32-bit int, so only the finite reader takes it; 1e999 overflows a double, so both
// refuse.
TEST(kivStringUtils, StrictNumberReadersTakeWholeWordsOnly) {
  struct Case { const char* in; bool whole; int wholeValue; bool finite; double finiteValue; };
  const Case kCases[] = {
      {"3", true, 3, true, 3.0},          {"-2", true, -2, true, -2.0},
      {"+7", true, 7, true, 7.0},         {"2.9", false, 0, true, 2.9},
      {"3abc", false, 0, false, 0.0},     {" 3", false, 0, false, 0.0},
      {"", false, 0, false, 0.0},         {"-", false, 0, false, 0.0},
      {"2147483647", true, 2147483647, true, 2147483647.0},
      {"2147483648", false, 0, true, 2147483648.0},
      {"1e30", false, 0, true, 1e30},     {"1e999", false, 0, false, 0.0},
      {"nan", false, 0, false, 0.0},      {"inf", false, 0, false, 0.0},
      {"0x10", false, 0, false, 0.0},     {"1.5.2", false, 0, false, 0.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    // No case expects -99, so finding it afterwards proves that a rejected word left the output
    // untouched.
    int w = -99;
    double f = -99.0;
    EXPECT_EQ(c.whole, ReadWholeNumber(c.in, &w));
    EXPECT_EQ(c.whole ? c.wholeValue : -99, w);
    EXPECT_EQ(c.finite, ReadFiniteNumber(c.in, &f));
    EXPECT_DOUBLE_EQ(c.finite ? c.finiteValue : -99.0, f);
  }
}

// In "a.nii % b # c" the later hash wins, so "% b " stays in the head. The marker itself goes to
// the tail.
TEST(kivStringUtils, SplitAtCommentPrefersHashOverPercent) {
  struct Case { const char* text; const char* head; const char* tail; };
  const Case kCases[] = {{"a.nii % b # c", "a.nii % b ", "# c"},
                         {"a.nii % b", "a.nii ", "% b"},
                         {"a.nii ? b", "a.nii ", "? b"},
                         {"a.nii", "a.nii", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string head, tail;
    SplitAtComment(head, tail, c.text);
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(tail, c.tail);
  }
}

TEST(kivStringUtils, ReadContentLineSkipsCommentsAndCutsLongLines) {
  struct Case { const char* name; std::string text; std::vector<std::string> lines; };
  const Case kCases[] = {
      {"comments and blanks skipped", "# a\n \t\r\n  7 % b\n? c\n8\n", {"7", "8"}},
      {"1023 characters kept", std::string(1022, ' ') + "5\n6\n", {"5", "6"}},
      // The 1024th character is cut, so the line is blank and the next one is read.
      {"1024th character cut", std::string(1023, ' ') + "5\n6\n", {"6"}},
      {"only comments", "#a\n%b\n", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.text);
    // With only comments in the stream, the first read already fails, and this old value must
    // still be cleared.
    std::string text = "stale";
    for (const std::string& expected : c.lines) {
      ASSERT_TRUE(ReadContentLine(in, text));
      EXPECT_EQ(text, expected);
    }
    EXPECT_FALSE(ReadContentLine(in, text));
    EXPECT_EQ(text, "");
  }
}

TEST(kivStringUtils, IntegerPatternsHoldExactlyOneField) {
  struct Case { const char* pattern; bool ok; int value; const char* name; };
  const Case cases[] = {
      {"post_%03d.nii.gz", true, 7, "post_007.nii.gz"},
      {"p%d", true, -5, "p-5"},
      {"%i_posterior.nii", true, 850, "850_posterior.nii"},
      {"100%%_%-4d|", true, 12, "100%_12  |"},
      {"dir/%+d.gipl", true, 3, "dir/+3.gipl"},
      {"no field.nii.gz", false, 0, ""},
      {"two %d %d", false, 0, ""},
      {"a string %s", false, 0, ""},
      {"a float %f", false, 0, ""},
      {"a long %ld", false, 0, ""},
      {"a lone %", false, 0, ""},
      {"a huge width %1000d", false, 0, ""},
      {"%d and a stray %x", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(c.ok, IsIntegerPattern(c.pattern));
    if (c.ok) {
      EXPECT_EQ(c.name, FormatIntegerPattern(c.pattern, c.value));
    }
  }
}
