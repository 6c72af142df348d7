/*
 * Checks how file names are split at their extension, with .nii.gz kept as one unit, and how a
 * NIfTI name is matched to the file that exists on disk.
 */
#include "io/kivFileNameUtils.h"

#include <gtest/gtest.h>

#include "support/kivTestSupport.h"

TEST(kivFileNameUtils, ExtensionTreatsNiiGzAsOneExtension) {
  struct Case { const char* name; const char* expected; };
  // The pair is recognised only in lower case and only at the end: a.NII.gz gives gz, and
  // a.nii.gz.gipl gives gipl.
  const Case kCases[] = {
      {"scan", ""},           {"scan.", ""},           {".nii.gz", "nii.gz"},
      {"a.nii.gz", "nii.gz"}, {"x/y.nii", "nii"},      {"a.tar.gz", "gz"},
      {"a.gz", "gz"},         {"a.NII.GZ", "GZ"},      {"a.NII.gz", "gz"},
      {"dir.old/scan", "old/scan"}, {"a.gipl", "gipl"}, {"a.nii.gz.gipl", "gipl"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileExtension(c.name), c.expected);
  }
}

TEST(kivFileNameUtils, NameWithoutExtensionDropsNiiGzTogether) {
  struct Case { const char* name; const char* expected; };
  // The folder part is kept, and a bare .nii.gz leaves an empty name.
  const Case kCases[] = {
      {"x/y.nii.gz", "x/y"}, {"y.img", "y"},   {"y.tar.gz", "y.tar"}, {"noext", "noext"},
      {"y.nii", "y"},        {".nii.gz", ""},  {"y.", "y"},           {"a.NII.gz", "a.NII"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetFileNameWithoutExtension(c.name), c.expected);
  }
}

TEST(kivFileNameUtils, ResolveFindsTheExistingNiftiSibling) {
  kivtest::TempDir dir;
  const std::string gzOnly = dir.File("a.nii.gz");
  const std::string plainOnly = dir.File("b.nii");
  ASSERT_TRUE(kivtest::WriteTextFile(gzOnly, "x"));
  ASSERT_TRUE(kivtest::WriteTextFile(plainOnly, "x"));

  EXPECT_TRUE(FileExists(gzOnly));
  EXPECT_FALSE(FileExists(dir.File("a.nii")));
  // The lookup works both ways between .nii and .nii.gz. A name that exists is returned as it is,
  // and so is one without a sibling, so the result may still be a missing file.
  EXPECT_EQ(ResolveNiftiFileName(dir.File("a.nii")), gzOnly);
  EXPECT_EQ(ResolveNiftiFileName(dir.File("b.nii.gz")), plainOnly);
  EXPECT_EQ(ResolveNiftiFileName(gzOnly), gzOnly);
  EXPECT_EQ(ResolveNiftiFileName(dir.File("c.nii")), dir.File("c.nii"));
  EXPECT_EQ(ResolveNiftiFileName(dir.File("c.gipl")), dir.File("c.gipl"));
}
