#include "io/kivAtomicFileWrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "image/kivImageDataT.h"
#include "io/kivNiftiImageIO.h"
#include "kivIoTestVolumes.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

namespace fs = std::filesystem;

TEST(kivAtomicFileWrite, CommitRenamesAndAnUncommittedWriteLeavesNothing) {
  kivtest::TempDir dir;
  const std::string final = dir.File("out.nii.gz");
  ASSERT_TRUE(kivtest::WriteTextFile(final, "older"));
  {
    kivAtomicFileWrite file(final);
    ASSERT_FALSE(file.Path().empty());
    // The temporary sits beside its target because a rename can replace a file in one step only
    // within one file system.
    EXPECT_EQ(dir.Path(), fs::path(file.Path()).parent_path().string());
    // The extension stays last: the writers pick compression by it.
    EXPECT_EQ(".gz", fs::path(file.Path()).extension().string());
    ASSERT_TRUE(kivtest::WriteTextFile(file.Path(), "new but abandoned"));
  }
  EXPECT_EQ("older", kivtest::ReadTextFile(final));
  EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  {
    kivAtomicFileWrite file(final);
    ASSERT_TRUE(kivtest::WriteTextFile(file.Path(), "complete"));
    EXPECT_TRUE(file.Commit());
  }
  EXPECT_EQ("complete", kivtest::ReadTextFile(final));
  EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  // With no folder to hold a temporary, the object reports failure through an empty path, which
  // callers must test before writing.
  kivAtomicFileWrite nowhere(dir.File("missing/out.nii"));
  EXPECT_TRUE(nowhere.Path().empty());
}

// An interrupted run: the signal removes the half-written temporary and the process still ends by
// that signal, so its caller sees the interruption.
TEST(kivAtomicFileWrite, SignalsRemoveTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    kivtest::TempDir dir;
    const std::string final = dir.File("out.nii");
    // The signal has to end a process, so a child takes it and the parent inspects the exit status
    // and the folder.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A signal ignored by the parent process stays ignored after fork, as SIGHUP does under
      // nohup. The reset comes before the constructor so that it cannot replace a handler set up
      // there.
      std::signal(sig, SIG_DFL);
      kivAtomicFileWrite file(final);
      kivtest::WriteTextFile(file.Path(), "half of a volume");
      std::raise(sig);
      // If the signal did not end the child, _exit keeps it from running on into the parent's
      // checks and the remaining tests. The parent then sees a normal exit, and WIFSIGNALED fails.
      _exit(3);  // not reached
    }
    int status = 0;
    // Waiting first ensures that the child's cleanup is over before the files are counted.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(sig, WTERMSIG(status));
    EXPECT_FALSE(fs::exists(final));
    EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  }
}

TEST(kivAtomicFileWrite, FileIdentityFollowsLinksNotSpellings) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("a.nii"), "a"));
  // Same content as a.nii but a separate file, so equal bytes must not count as equal identity.
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("b.nii"), "a"));
  ASSERT_EQ(0, link(dir.File("a.nii").c_str(), dir.File("hard.nii").c_str()));
  // A relative link target is resolved from the folder of the link, not from the working
  // directory.
  ASSERT_EQ(0, symlink("a.nii", dir.File("soft.nii").c_str()));
  kivFileIdentity a, b, hard, soft, dotted;
  ASSERT_TRUE(GetFileIdentity(dir.File("a.nii"), &a));
  ASSERT_TRUE(GetFileIdentity(dir.File("b.nii"), &b));
  ASSERT_TRUE(GetFileIdentity(dir.File("hard.nii"), &hard));
  ASSERT_TRUE(GetFileIdentity(dir.File("soft.nii"), &soft));
  ASSERT_TRUE(GetFileIdentity(dir.Path() + "/./a.nii", &dotted));
  EXPECT_TRUE(a == hard);
  EXPECT_TRUE(a == soft);
  EXPECT_TRUE(a == dotted);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(GetFileIdentity(dir.File("none.nii"), &a));
}

// A link is written through to its final target, in the target's folder, and stays a link; a
// name that became a pipe after the run's checks is still not renamed over at the commit.
TEST(kivAtomicFileWrite, LinksAreWrittenThroughAndPipesNeverReplaced) {
  kivtest::TempDir dir;
  ASSERT_EQ(0, mkdir(dir.File("sub").c_str(), 0755));
  ASSERT_EQ(0, symlink("sub/final.nii", dir.File("step.nii").c_str()));
  ASSERT_EQ(0, symlink(dir.File("step.nii").c_str(), dir.File("link.nii").c_str()));
  EXPECT_EQ(dir.File("sub/final.nii"), WrittenFileName(dir.File("link.nii")));
  EXPECT_EQ(dir.File("plain.nii"), WrittenFileName(dir.File("plain.nii")));
  {
    kivAtomicFileWrite file(dir.File("link.nii"));
    EXPECT_EQ(dir.File("sub"), fs::path(file.Path()).parent_path().string());
    ASSERT_TRUE(kivtest::WriteTextFile(file.Path(), "through"));
    EXPECT_TRUE(file.Commit());
  }
  EXPECT_TRUE(fs::is_symlink(dir.File("link.nii")));
  EXPECT_EQ("through", kivtest::ReadTextFile(dir.File("sub/final.nii")));

  ASSERT_EQ(0, mkfifo(dir.File("pipe.nii").c_str(), 0600));
  testing::internal::CaptureStderr();
  {
    kivAtomicFileWrite file(dir.File("pipe.nii"));
    ASSERT_TRUE(kivtest::WriteTextFile(file.Path(), "volume"));
    EXPECT_FALSE(file.Commit());
  }
  EXPECT_EQ("error: Save image " + dir.File("pipe.nii") + " failed: it is a pipe (FIFO), left as it is\n",
            testing::internal::GetCapturedStderr());
  EXPECT_TRUE(fs::is_fifo(dir.File("pipe.nii")));
  EXPECT_TRUE(IsDeviceOrPipe(dir.File("pipe.nii")));
  EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
}

TEST(kivAtomicFileWrite, FolderWritabilityIsTriedWithAFile) {
  kivtest::TempDir dir;
  // The capture spans both calls, so the successful probe has to be silent as well.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckFolderWritableFor(dir.File("out.nii.gz")));
  EXPECT_FALSE(CheckFolderWritableFor(dir.File("missing/out.nii.gz")));
  EXPECT_EQ("error: output folder " + dir.File("missing") + " is not writable (No such file or directory)\n",
            testing::internal::GetCapturedStderr());
  EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
}

// The whole gzip stream is read: a changed byte in the middle, a wrong checksum or a cut-off
// trailer is an error line naming the file, never a volume of garbage.
TEST(kivAtomicFileWrite, CorruptGzipStreamsAreRefusedByTheReader) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(40, 40, 40);
  const std::string good = dir.File("good.nii.gz");
  ASSERT_TRUE(WriteNiftiImage(volume.get(), 15, good));
  const std::string bytes = kivtest::ReadTextFile(good);
  // Keeps the 64 bytes changed in the middle well away from the gzip header and the trailer.
  ASSERT_GT(bytes.size(), 2000u);
  struct Case {
    const char* name;
    std::string content;
    std::string reason;
  };
  std::string middle = bytes, checksum = bytes;
  for (std::size_t k = 0; k < 64; ++k) middle[bytes.size() / 2 + k] = static_cast<char>(~middle[bytes.size() / 2 + k]);
  // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length, so size - 8 is the first checksum
  // byte. The compressed data stays intact, and only a reader that goes on to the trailer can
  // notice the change.
  checksum[bytes.size() - 8] = static_cast<char>(checksum[bytes.size() - 8] ^ 1);
  const Case kCases[] = {
      {"64 bytes flipped in the middle", middle, "the gzip stream is corrupt (checksum or data error)"},
      {"checksum changed", checksum, "the gzip stream is corrupt (checksum or data error)"},
      {"trailer cut off", bytes.substr(0, bytes.size() - 8), "the gzip stream is truncated"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("bad.nii.gz");
    ASSERT_TRUE(kivtest::WriteTextFile(path, c.content));
    kivImageDataT<short> image;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadNiftiImage(&image, path));
    EXPECT_EQ("error: Open nifti image " + path + " failed: voxel data missing or corrupt (" + c.reason + ")\n",
              testing::internal::GetCapturedStderr());
  }
  kivImageDataT<short> image;
  // The untouched file still reads, so the refusals above come from the damage and not from the
  // volume or the writer.
  EXPECT_TRUE(ReadNiftiImage(&image, good));
}

}  // namespace
