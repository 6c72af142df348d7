#include "io/kivLabelNameTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/kivTestSupport.h"

namespace {

struct Entry {
  short label;
  const char* name;
  bool hasColour;
  int r = 0, g = 0, b = 0;
};

// The label files users keep: each format as its program writes it, found by extension or content.
TEST(kivLabelNameTable, ReadsEveryFormat) {
  struct Case {
    const char* name;
    const char* file;
    const char* text;
    std::vector<Entry> entries;
  };
  const Case cases[] = {
      {"ITK-SNAP, CRLF lines, names with blanks", "organs.label",
       "# ITK-SNAP Label Description File\r\n# IDX   -R-  -G-  -B-  -A--  VIS MSH  LABEL\r\n"
       "    0     0    0    0  0.00  0   0    \"Clear Label\"\r\n"
       "    3   255  128    0  1.00  1   1    \"Right Parotid\"\r\n"
       "   12    10   20   30  0.50  1   0    \"cord\"\r\n",
       {{0, "Clear Label", true, 0, 0, 0}, {3, "Right Parotid", true, 255, 128, 0}, {12, "cord", true, 10, 20, 30}}},
      {"ITK-SNAP found by content", "names.txt", "    5   1 2 3  1  1 1 \"Left Parotid\"\n",
       {{5, "Left Parotid", true, 1, 2, 3}}},
      {"Slicer colour table", "table.ctbl",
       "# Color table file table.ctbl\n# 2 values\n0 Background 0 0 0 0\n1 Brainstem 200 100 50 255\n"
       "-4 SpinalCord 0 255 0 255\n",
       {{0, "Background", true, 0, 0, 0}, {1, "Brainstem", true, 200, 100, 50}, {-4, "SpinalCord", true, 0, 255, 0}}},
      {"Slicer table found by content", "table.txt", "7 Mandible 9 8 7 255\n", {{7, "Mandible", true, 9, 8, 7}}},
      {"CSV with a header and colours", "names.csv", "value,name,r,g,b\n1,Brainstem,255,0,0\n2,\"Cord, spinal\",0,0,255\n",
       {{1, "Brainstem", true, 255, 0, 0}, {2, "Cord, spinal", true, 0, 0, 255}}},
      {"CSV names only, no header", "n.csv", "6,Larynx\n\n7, Mandible \n", {{6, "Larynx", false}, {7, "Mandible", false}}},
      {"CSV found by content, Slicer's alpha column", "colours", "LabelValue,Name,Color_R,Color_G,Color_B,Color_A\n"
       "4,\"LeftParotid\",1,2,3,255\n",
       {{4, "LeftParotid", true, 1, 2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir dir;
    ASSERT_TRUE(kivtest::WriteTextFile(dir.File(c.file), c.text));
    kivLabelNameTable table;
    ASSERT_TRUE(table.ReadFile(dir.File(c.file)));
    ASSERT_EQ(c.entries.size(), table.GetEntries().size());
    for (const Entry& e : c.entries) {
      const kivLabelDescription* d = table.Find(e.label);
      ASSERT_NE(nullptr, d) << e.label;
      EXPECT_EQ(e.name, d->name);
      EXPECT_EQ(e.hasColour, d->hasColour);
      if (e.hasColour) {
        EXPECT_EQ((std::vector<int>{e.r, e.g, e.b}), (std::vector<int>(d->rgb, d->rgb + 3)));
      }
    }
    EXPECT_EQ(nullptr, table.Find(99));
  }
}

TEST(kivLabelNameTable, MalformedLinesNameTheLine) {
  struct Case {
    const char* file;
    const char* text;
    const char* error;  // after "error: label file <path> "
  };
  const Case cases[] = {
      {"a.label", "# header\n  1 255 0 0 1 1 1 \"ok\"\n  2 255 0 0 1 1 1 unquoted\n",
       "line 3: cannot read \"2 255 0 0 1 1 1 unquoted\"; expected value R G B A VIS MSH \"name\" (ITK-SNAP label "
       "description)"},
      {"a.label", "  1 300 0 0 1 1 1 \"too red\"\n", "line 1: colour \"300\" is not a whole number from 0 to 255"},
      {"a.ctbl", "1 Brainstem 1 2\n", "line 1: cannot read \"1 Brainstem 1 2\"; expected value name R G B A (Slicer colour table)"},
      {"a.csv", "value,name\n1,a\nx,b\n", "line 3: cannot read \"x,b\"; expected value,name or value,name,R,G,B (CSV)"},
      {"a.csv", "1,a,2,3\n", "line 1: cannot read \"1,a,2,3\"; expected value,name or value,name,R,G,B (CSV)"},
      {"a.csv", "1,\"open\n", "line 1: cannot read \"1,\"open\"; expected value,name or value,name,R,G,B (CSV)"},
      {"a.csv", "40000,big\n", "line 1: label value 40000 is outside -32768 to 32767"},
      {"a.csv", "1,a\n# note\n1,b\n", "line 3: label 1 is described on line 1 already"},
      {"a.csv", "# nothing\n\n", "describes no labels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    kivtest::TempDir dir;
    ASSERT_TRUE(kivtest::WriteTextFile(dir.File(c.file), c.text));
    kivLabelNameTable table;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(table.ReadFile(dir.File(c.file)));
    EXPECT_EQ("error: label file " + dir.File(c.file) + " " + c.error + "\n", testing::internal::GetCapturedStderr());
  }
  kivLabelNameTable table;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(table.ReadFile("/nonexistent/names.csv"));
  EXPECT_EQ("error: cannot read label file /nonexistent/names.csv: No such file or directory\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
