#include "util/kivCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(kivCommandLine, EditDistanceCountsTranspositionsAsOne) {
  struct Case { const char* a; const char* b; int distance; };
  const Case cases[] = {{"-method5", "-method5", 0}, {"-mehtod5", "-method5", 1}, {"--threads", "-threads", 1},
                        {"-presets", "-preset", 1},  {"-rasglob", "-rasglb", 1},  {"", "-v", 2},
                        {"-xyzzy", "-seed", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(c.distance, EditDistance(c.a, c.b));
    EXPECT_EQ(c.distance, EditDistance(c.b, c.a));
  }
}

TEST(kivCommandLine, NearestNameOnlyForLikelyTypos) {
  const std::vector<std::string> known = {"-method1", "-method5", "-preset", "-v", "-qc", "-seed", "--help"};
  struct Case { const char* word; const char* nearest; };
  const Case cases[] = {{"-mehtod5", "-method5"}, {"-presets", "-preset"}, {"-hepl", "--help"},
                        // Short names need a closer match: "-x" is one edit from "-v" but half of it.
                        {"-x", ""}, {"-qq", "-qc"}, {"-xyzzy", ""}, {"-sed", "-seed"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.nearest, NearestName(c.word, known));
  }
}

TEST(kivCommandLine, HelpWordsAnywhere) {
  struct Case { std::vector<const char*> argv; kivHelpRequest request; };
  const Case cases[] = {{{"p"}, kivHelpRequest::None},
                        {{"p", "a", "-h"}, kivHelpRequest::Help},
                        {{"p", "--version", "--help"}, kivHelpRequest::Help},
                        {{"p", "a", "--version"}, kivHelpRequest::Version},
                        {{"p", "-help", "--Help", "-H"}, kivHelpRequest::None}};
  for (const Case& c : cases) EXPECT_EQ(c.request, FindHelpRequest(static_cast<int>(c.argv.size()), c.argv.data()));
}

}  // namespace
