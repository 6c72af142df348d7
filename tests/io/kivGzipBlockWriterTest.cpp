#include "io/kivGzipBlockWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivParallel.h"

namespace {

// Runs of repeated bytes broken by noise, so that blocks compress to different lengths and
// matches reach back across block boundaries.
std::string Content(std::size_t n) {
  std::string bytes(n, '\0');
  uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = (i / 211) % 3 == 0 ? static_cast<char>(state >> 24) : static_cast<char>((i / 5000) & 0xff);
  }
  return bytes;
}

// Writes content as a gzip member at a thread count; returns the file's bytes, empty on failure.
std::string WriteAtThreads(const std::string& path, const std::string& content, int threads) {
  const int saved = GetThreadCount();
  SetThreadCount(threads);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::string problem;
  const bool ok = file != nullptr && WriteGzipBlocks(file, content.size(),
                                                     [&](std::size_t offset, std::size_t n, unsigned char* dst) {
                                                       std::memcpy(dst, content.data() + offset, n);
                                                     },
                                                     &problem);
  if (file != nullptr) std::fclose(file);
  SetThreadCount(saved);
  return ok ? kivtest::ReadBinaryFile(path) : std::string();
}

// The member inflated by zlib, which checks its CRC and length; *rest counts the bytes after it.
std::string InflateOneMember(const std::string& file, std::size_t* rest) {
  z_stream z;
  std::memset(&z, 0, sizeof(z));
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "";
  std::string out;
  char buffer[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  z.avail_in = static_cast<uInt>(file.size());
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
  }
  *rest = z.avail_in;
  inflateEnd(&z);
  return ret == Z_STREAM_END ? out : "inflate failed";
}

// What zlib's gzread and Python's gzip module make of the file.
std::string ReadWithGzread(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "";
  std::string out;
  char buffer[65536];
  int n;
  while ((n = gzread(in, buffer, sizeof(buffer))) > 0) out.append(buffer, n);
  const bool clean = n == 0 && gzclose(in) == Z_OK;
  return clean ? out : "gzread failed";
}

std::string ReadWithPython(const kivtest::TempDir& dir, const std::string& path) {
  const std::string out = dir.File("python.out");
  const std::string command = "/usr/bin/python3 -c \"import gzip, sys; open(sys.argv[2], 'wb').write("
                              "gzip.open(sys.argv[1]).read())\" '" + path + "' '" + out + "'";
  return std::system(command.c_str()) == 0 ? kivtest::ReadBinaryFile(out) : "python failed";
}

TEST(kivGzipBlockWriter, OneMemberReadBackExactlyWhateverTheThreadCount) {
  kivtest::TempDir dir;
  const std::size_t B = kGzipBlockBytes;
  struct Case {
    const char* name;
    std::size_t bytes;
  };
  const Case kCases[] = {
      {"empty", 0}, {"below one block", 1000}, {"exactly one block", B},
      {"one byte past a block", B + 1}, {"not a multiple of the block", 5 * B / 2 + 7}, {"four whole blocks", 4 * B},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = Content(c.bytes);
    const std::string path = dir.File("out.gz");
    const std::string serial = WriteAtThreads(dir.File("serial.gz"), content, 1);
    const std::string threaded = WriteAtThreads(path, content, 4);
    ASSERT_FALSE(serial.empty());
    EXPECT_TRUE(serial == threaded) << "the bytes depend on the thread count";
    // zlib's own gzip header, as the single-stream writer put it.
    EXPECT_EQ(std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), threaded.substr(0, 10));
    std::size_t rest = 1;
    EXPECT_TRUE(InflateOneMember(threaded, &rest) == content);
    EXPECT_EQ(0u, rest) << "more than one member";
    EXPECT_TRUE(ReadWithGzread(path) == content);
    EXPECT_TRUE(ReadWithPython(dir, path) == content);
  }
}

// Priming each block with the window before it keeps the file as small as one stream would be:
// a block started afresh would store the repeated 16 KiB of noise anew.
TEST(kivGzipBlockWriter, CompressesAboutAsWellAsOneStream) {
  kivtest::TempDir dir;
  const std::string noise = Content(3 * 16384).substr(2 * 16384);
  std::string content;
  while (content.size() < 6 * kGzipBlockBytes + 123) content += noise;
  const std::string ours = WriteAtThreads(dir.File("ours.gz"), content, 4);
  ASSERT_TRUE(kivtest::WriteGzipFile(dir.File("zlib.gz"), content));
  const std::string single = kivtest::ReadBinaryFile(dir.File("zlib.gz"));
  ASSERT_FALSE(ours.empty());
  // A few bytes per block for the flush markers and the restart of the block's Huffman codes.
  EXPECT_LT(ours.size(), single.size() + single.size() / 200 + 64 * 7);
}

TEST(kivGzipBlockWriter, AFileThatStopsGrowingIsAnError) {
  kivtest::TempDir dir;
  const std::string content = Content(8 * kGzipBlockBytes);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const int saved = GetThreadCount();
    SetThreadCount(threads);
    std::string problem;
    bool ok = true;
    {
      kivtest::FileSizeLimit full(100000);  // part-way through the compressed stream
      std::FILE* file = std::fopen(dir.File("full.gz").c_str(), "wb");
      ASSERT_NE(file, nullptr);
      ok = WriteGzipBlocks(file, content.size(),
                           [&](std::size_t offset, std::size_t n, unsigned char* dst) {
                             std::memcpy(dst, content.data() + offset, n);
                           },
                           &problem);
      const bool closed = std::fclose(file) == 0;
      ok = ok && closed;
    }
    SetThreadCount(saved);
    EXPECT_FALSE(ok);
    EXPECT_EQ("the file could not be written completely", problem);
  }
}

}  // namespace
