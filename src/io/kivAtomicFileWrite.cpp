#include "io/kivAtomicFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "util/kivMessage.h"

namespace {

// Temporary files being written, for the signal handler: fixed storage, so the handler neither
// allocates nor locks. A slot is claimed with its flag and released after its file is gone.
constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;
struct Slot {
  std::atomic<bool> used{false};
  char path[kPathBytes];
};
Slot g_slots[kSlots];
std::atomic<unsigned> g_counter{0};

extern "C" void RemoveTemporariesAndStop(int sig) {
  for (Slot& slot : g_slots)
    if (slot.used.load()) unlink(slot.path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Checked at every write, not once: a signal whose action is the default gets the clean-up; one
// the program ignores (a background job's SIGINT) or handles itself is left alone.
void InstallHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    if (sigaction(sig, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
      continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = RemoveTemporariesAndStop;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

std::string FolderOf(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

std::string BaseOf(const std::string& name) {
  const std::string::size_type slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

kivAtomicFileWrite::kivAtomicFileWrite(const std::string& finalName)
    : m_strFinal(finalName), m_iSlot(-1), m_bCommitted(false) {
  const std::string folder = FolderOf(finalName);
  const std::string temporary = (folder == "/" ? "" : folder) + "/.tmp" + std::to_string(getpid()) + "-" +
                                std::to_string(g_counter++) + "-" + BaseOf(finalName);
  if (temporary.size() >= kPathBytes) return;
  InstallHandlers();
  for (int k = 0; k < kSlots && m_iSlot < 0; ++k) {
    bool expected = false;
    if (!g_slots[k].used.load() && g_slots[k].used.compare_exchange_strong(expected, true)) m_iSlot = k;
  }
  if (m_iSlot < 0) return;
  // Created here, empty, so that the writer's own open cannot fail with a message of its own, and
  // so that no other file of that name is ever truncated.
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    g_slots[m_iSlot].used.store(false);
    m_iSlot = -1;
    return;
  }
  close(fd);
  std::memcpy(g_slots[m_iSlot].path, temporary.c_str(), temporary.size() + 1);
  m_strTemporary = temporary;
}

kivAtomicFileWrite::~kivAtomicFileWrite() {
  if (!m_bCommitted && !m_strTemporary.empty()) unlink(m_strTemporary.c_str());
  if (m_iSlot >= 0) g_slots[m_iSlot].used.store(false);
}

bool kivAtomicFileWrite::Commit() {
  if (m_strTemporary.empty()) return PrintError("Save image ", m_strFinal, " failed: no temporary file name");
  if (std::rename(m_strTemporary.c_str(), m_strFinal.c_str()) != 0)
    return PrintError("Save image ", m_strFinal, " failed: the written file cannot take its name (",
                      std::strerror(errno), ")");
  m_bCommitted = true;
  return true;
}

bool GetFileIdentity(const std::string& name, kivFileIdentity* identity) {
  struct stat st;
  if (name.empty() || stat(name.c_str(), &st) != 0) return false;
  identity->device = static_cast<unsigned long long>(st.st_dev);
  identity->inode = static_cast<unsigned long long>(st.st_ino);
  return true;
}

bool CheckFolderWritableFor(const std::string& name) {
  const std::string folder = FolderOf(name);
  std::string probe = (folder == "/" ? "" : folder) + "/.tmp" + std::to_string(getpid()) + "-probe-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0)
    return PrintError("output folder ", folder, " is not writable (", std::strerror(errno), ")");
  close(fd);
  unlink(probe.c_str());
  return true;
}
