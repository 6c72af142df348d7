#include "support/kivTestSupport.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kivtest {

FileSizeLimit::FileSizeLimit(long maxBytes) {
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  m_savedCurrent = saved.rlim_cur;
  m_savedMaximum = saved.rlim_max;
  m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  limit.rlim_cur = static_cast<rlim_t>(maxBytes);
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit saved;
  saved.rlim_cur = static_cast<rlim_t>(m_savedCurrent);
  saved.rlim_max = static_cast<rlim_t>(m_savedMaximum);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, m_savedHandler);
}

int CountTemporaryFiles(const std::string& folder) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().rfind(".tmp", 0) == 0) ++count;
  return count;
}

TempDir::TempDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "kivtest";
  for (char& c : name)
    if (c == '/') c = '_';
  const std::filesystem::path base = std::filesystem::temp_directory_path() / "kivtest";
  // The process id keeps concurrent runs of one test (several build trees, ctest -j) apart.
  m_path = (base / (name + "." + std::to_string(getpid()))).string();
  std::filesystem::remove_all(m_path);
  std::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = info && info->result() && info->result()->Failed();
  if (!failed) {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kivtest
