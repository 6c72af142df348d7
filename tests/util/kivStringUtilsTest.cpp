#include "util/kivStringUtils.h"

#include <gtest/gtest.h>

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
