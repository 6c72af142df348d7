#pragma once

#include <string>

// Writes that never leave a partial file under the name the user asked for: the writer fills a
// hidden temporary file in the same folder, and Commit() renames it over the final name (atomic on
// one file system). Destroyed uncommitted — a failed write — it removes the temporary; a SIGINT,
// SIGTERM or SIGHUP during the write removes it too. A name that is a symbolic link writes the
// link's final target (the link stays); an existing final file that is not a regular file (a
// device, a pipe) is never renamed over. Used by the image, picture and report writers.
class kivAtomicFileWrite {
 public:
  explicit kivAtomicFileWrite(const std::string& finalName);
  ~kivAtomicFileWrite();
  kivAtomicFileWrite(const kivAtomicFileWrite&) = delete;
  kivAtomicFileWrite& operator=(const kivAtomicFileWrite&) = delete;

  // The file to write, created empty: ".tmp<pid>-<n>-" followed by the final file name, in the
  // final folder (so it keeps the final name's extension). Empty when it cannot be created there.
  const std::string& Path() const { return m_strTemporary; }
  // Renames the written temporary over the final file; false after an "error:" line, also when that
  // file has meanwhile become something other than a regular file.
  bool Commit();

 private:
  std::string m_strName;   // as the caller named it, for messages
  std::string m_strFinal;  // the file replaced: m_strName, or its link's final target
  std::string m_strTemporary;
  int m_iSlot;  // index in the table the signal handler removes files from; -1: none
  bool m_bCommitted;
};

// Identity of an existing file (device and inode, through symbolic links); false when it cannot be
// examined. Two names of one file, however spelled or linked, give equal identities.
struct kivFileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const kivFileIdentity& o) const { return device == o.device && inode == o.inode; }
};
bool GetFileIdentity(const std::string& name, kivFileIdentity* identity);

// The absolute path of name with its folder resolved through links, "." and ".." (the folder need
// not exist beyond its first missing part); the last part is kept as named. Two spellings of one
// name not yet created give the same path.
std::string ResolvedFilePath(const std::string& name);
// True when a and b are one file: equal identities when both exist, otherwise equal resolved paths.
bool IsSameFile(const std::string& a, const std::string& b);

// The file a write under name replaces: the final target of name's chain of symbolic links (the
// target need not exist yet), else name itself. Renaming over the link would replace the link.
std::string WrittenFileName(const std::string& name);
// True for an existing character device or pipe (/dev/null, a FIFO), also through a link: text
// reports are written into it directly.
bool IsDeviceOrPipe(const std::string& name);
// False after one "error:" line naming the output and why when name (through its links) is an
// existing directory, device, pipe or socket: renaming a whole written file over it would replace
// it, or fail after the work. A new name and an existing regular file pass.
bool CheckOutputIsFileOrNew(const std::string& name);

// False after an "error:" line when the temporary file written before name (and so name) would not
// fit the folder's file-name limit or the path limit, so that the run fails before its work.
bool CheckTemporaryNameFits(const std::string& name);

// True when a new file can be created in the folder that would hold name's written file (tried with a temporary
// file that is removed again); false after an "error:" line naming the folder.
bool CheckFolderWritableFor(const std::string& name);
