#include "io/kivAtomicFileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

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

// ".tmp<pid>-<counter>-": what the temporary adds before the final file name.
std::string TemporaryMark(unsigned counter) {
  return ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter) + "-";
}

// What an existing name is when it is not a regular file (through its links); nullptr for a
// regular file or a name that does not exist.
const char* NonFileKind(const std::string& name) {
  struct stat st;
  if (name.empty() || stat(name.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode)) return "a character device";
  if (S_ISBLK(st.st_mode)) return "a block device";
  if (S_ISFIFO(st.st_mode)) return "a pipe (FIFO)";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "not a regular file";
}

}  // namespace

kivAtomicFileWrite::kivAtomicFileWrite(const std::string& finalName)
    : m_strName(finalName), m_strFinal(WrittenFileName(finalName)), m_iSlot(-1), m_bCommitted(false) {
  // Beside the file replaced, so that the rename stays on its file system.
  const std::string folder = FolderOf(m_strFinal);
  const std::string temporary = (folder == "/" ? "" : folder) + "/" + TemporaryMark(g_counter++) + BaseOf(m_strFinal);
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
  if (m_strTemporary.empty()) return PrintError("Save image ", m_strName, " failed: no temporary file name");
  // Checked again here, as the runs check it before their work: the file may have changed since.
  // A directory needs no check: the rename itself refuses it.
  const char* kind = NonFileKind(m_strFinal);
  if (kind != nullptr && std::strcmp(kind, "a directory") != 0)
    return PrintError("Save image ", m_strName, " failed: it is ", kind, ", left as it is");
  if (std::rename(m_strTemporary.c_str(), m_strFinal.c_str()) != 0)
    return PrintError("Save image ", m_strName, " failed: the written file cannot take its name (",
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

std::string WrittenFileName(const std::string& name) {
  std::string current = name;
  // The kernel's own limit on links followed in one lookup; a longer chain is left to fail there.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = readlink(current.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return current;
    const std::string next(target.data(), static_cast<std::size_t>(n));
    const std::string folder = FolderOf(current);
    current = next[0] == '/' ? next : (folder == "/" ? "" : folder) + "/" + next;
  }
  return current;
}

bool IsDeviceOrPipe(const std::string& name) {
  struct stat st;
  return !name.empty() && stat(name.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

bool CheckOutputIsFileOrNew(const std::string& name) {
  const char* kind = NonFileKind(name);
  if (kind == nullptr) return true;
  if (std::strcmp(kind, "a directory") == 0)
    return PrintError("output ", name, " is a directory: give the name of a file to write");
  return PrintError("output ", name, " is ", kind,
                    ": outputs are written as whole files renamed into place, which would replace it; give the "
                    "name of a regular file");
}

bool CheckFolderWritableFor(const std::string& name) {
  const std::string folder = FolderOf(WrittenFileName(name));
  std::string probe = (folder == "/" ? "" : folder) + "/.tmp" + std::to_string(getpid()) + "-probe-XXXXXX";
  const int fd = mkstemp(&probe[0]);
  if (fd < 0)
    return PrintError("output folder ", folder, " is not writable (", std::strerror(errno), ")");
  close(fd);
  unlink(probe.c_str());
  return true;
}

std::string ResolvedFilePath(const std::string& name) {
  if (name.empty()) return name;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(name, error);
  if (error) return name;
  // The folder through its links; the last part as named, since outputs are renamed over it.
  const std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), error);
  if (error) return absolute.lexically_normal().string();
  return (folder / absolute.filename()).lexically_normal().string();
}

bool IsSameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  kivFileIdentity idA, idB;
  if (GetFileIdentity(a, &idA) && GetFileIdentity(b, &idB)) return idA == idB;
  return ResolvedFilePath(a) == ResolvedFilePath(b);
}

bool CheckTemporaryNameFits(const std::string& outputName) {
  const std::string name = WrittenFileName(outputName);
  const std::string folder = FolderOf(name);
  const std::string base = BaseOf(name);
  // The longest mark any process id and counter can give (ten digits each), so that the check
  // does not depend on the run.
  const std::size_t mark = std::string(".tmp-9999999999-").size() + 10;
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (base.size() + mark > static_cast<std::size_t>(nameMax))
    return PrintError("output ", name, ": the file name is too long (", base.size(),
                      " characters; the temporary file written first adds up to ", mark, " and the folder allows ",
                      nameMax, ")");
  const std::size_t pathBytes = std::min<std::size_t>(kPathBytes, PATH_MAX);
  if ((folder == "/" ? 0 : folder.size()) + 1 + mark + base.size() >= pathBytes)
    return PrintError("output ", name, ": the path is too long (", name.size(),
                      " characters; the temporary file written first adds up to ", mark, " and paths are at most ",
                      pathBytes - 1, ")");
  return true;
}
