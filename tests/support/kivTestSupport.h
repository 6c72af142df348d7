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

// Writes text to a file, replacing it; returns false when the file cannot be written.
bool WriteTextFile(const std::string& path, const std::string& text);
// Whole file content, empty when it cannot be read.
std::string ReadTextFile(const std::string& path);

}  // namespace kivtest
