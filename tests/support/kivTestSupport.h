#pragma once

#include <string>

// Shared fixtures for every test suite: temporary directories and small text files.

namespace kivtest {

// A fresh directory named after the running test; removed on destruction when the test passed,
// kept for inspection when it failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// A full disk for the scope: files may not grow beyond maxBytes (RLIMIT_FSIZE, which also binds
// root), and the SIGXFSZ such a write raises is ignored so that the write fails with EFBIG instead.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(long maxBytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long m_savedCurrent;
  unsigned long long m_savedMaximum;
  void (*m_savedHandler)(int);
};

// Names in folder that begin with ".tmp": temporary files a writer left behind.
int CountTemporaryFiles(const std::string& folder);

// Writes text to a file, replacing it; returns false when the file cannot be written.
bool WriteTextFile(const std::string& path, const std::string& text);
// Whole file content, empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace kivtest
