#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/codepage.h"
#include "platform/process_tables.h"

namespace win {
namespace {

constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;

constexpr DWORD kWriteAccess = GENERIC_WRITE | FILE_APPEND_DATA;
constexpr mode_t kAnyWriteBit = S_IWUSR | S_IWGRP | S_IWOTH;

constexpr int kTempPrefixChars = 3;

// ---- names ----

// A name reaches the system as it was given: "\\" and the characters the home platform keeps out
// of names are ordinary characters here. The system itself refuses what it cannot take.
bool FinishPath(std::string* path) {
  if (path->empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool WideToUtf8(const char16_t* wide, int count, std::string* out) {
  out->clear();
  if (count == 0) return true;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, count, nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, count, out->data(), n, nullptr,
                             nullptr) == n;
}

bool Utf8ToWide(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out->data(),
                             n) == n;
}

bool PathFromWide(const char16_t* name, std::string* path) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!WideToUtf8(name, static_cast<int>(std::char_traits<char16_t>::length(name)), path)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return FinishPath(path);
}

// 8-bit names are in the ANSI code page; under UTF-8 they pass as they are.
bool PathFromAnsi(const char* name, std::string* path) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (GetACP() == CP_UTF8) {
    path->assign(name);
    return FinishPath(path);
  }
  // Bytes that are no text of the code page are refused, never replaced: the name would be
  // another file's.
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (n <= 0) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  std::u16string wide(static_cast<size_t>(n), u'\0');
  if (MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, name, -1, wide.data(), n) != n) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return PathFromWide(wide.c_str(), path);
}

std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // "a/b/" names b
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The home platform tells a missing file (2) from a missing folder on the way (3).
DWORD SetErrorForPath(int err, const std::string& path) {
  if (err == ENOENT && !IsDirectory(ParentOf(path))) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return ERROR_PATH_NOT_FOUND;
  }
  return SetLastErrorFromErrno(err);
}

bool IsReadOnlyMode(mode_t mode) { return (mode & kAnyWriteBit) == 0; }

DWORD AttributesOfMode(mode_t mode) {
  const DWORD kind = S_ISDIR(mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  return IsReadOnlyMode(mode) ? kind | FILE_ATTRIBUTE_READONLY : kind;
}

int RetryOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int RetryTruncate(int fd, off_t size) {
  int rc;
  do {
    rc = ftruncate(fd, size);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// ---- sharing between the handles of this process ----

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct ShareEntry {
  const void* owner;
  DWORD access;
  DWORD share;
};

std::mutex share_lock;
std::map<FileKey, std::vector<ShareEntry>>& ShareTable() {
  static auto* table = KeepProcessTable(new std::map<FileKey, std::vector<ShareEntry>>);
  return *table;
}

bool Compatible(DWORD access, DWORD share, const ShareEntry& open) {
  if ((access & GENERIC_READ) && !(open.share & FILE_SHARE_READ)) return false;
  if ((access & kWriteAccess) && !(open.share & FILE_SHARE_WRITE)) return false;
  if ((open.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
  if ((open.access & kWriteAccess) && !(share & FILE_SHARE_WRITE)) return false;
  return true;
}

// ---- sharing between processes ----

// Each handle of a regular file holds read locks in a lock file kept for that file (named by its
// device and inode): one for being there, one for each access it has and one for each sharing it
// withholds. The file itself carries none, so the locks other programs take on it (fcntl, lockf,
// flock) neither stand in the way of an open nor are refused because of one. They are open file
// description locks: the last close drops them, also when the process dies. An open checks and
// sets its marks while it holds the lock file's first byte exclusively, so of two opens at the
// same moment the second sees the first one's marks.
//
// The lock files live in a folder of the user's own, which no other user can enter: another user
// can then neither hold a mark (and so refuse or delay our opens) nor plant something at a lock
// file's name (and so switch the marks off). Share modes hold between the processes of one user.
// Where the marks cannot be taken, the open is refused with the place and the cause: it never
// goes on unchecked.
enum Mark { kHasRead, kHasWrite, kDeniesRead, kDeniesWrite, kDeniesDelete, kPresent, kMarkCount };
constexpr off_t kTurn = 0;
constexpr off_t kMarkBase = 1;
constexpr int kMarkAttempts = 4;
constexpr int kTurnAttempts = 1000;
// The folder sits in the home folder of the account's password entry, never where the
// environment points, or, where that home cannot hold it, in the system's temporary folder. Both
// names carry the user id (accounts may share a home); the one in the home also carries the host
// name, so that machines sharing a home on a network file system keep their lock files (named by
// device and inode, numbers of each machine) apart.
constexpr char kHomeFolderName[] = ".tw-share-modes-";
constexpr char kTempFolder[] = "/tmp";
constexpr char kTempFolderName[] = "tw-share-modes-";
constexpr char kTextCannotCheck[] = "Share modes cannot be checked: ";
constexpr char kTextTheFolder[] = "the lock folder ";
constexpr char kTextNotOwn[] = " belongs to another user";
constexpr char kTextOpenToOthers[] = " is open to other users";
constexpr char kTextNotAFolder[] = " is a link or no folder";
constexpr char kTextNoPlace[] = "no lock folder could be made as ";
constexpr char kTextHomeOpen[] = "other users can write the home folder";
constexpr char kTextTempOpen[] = "other users can rename in it";
constexpr char kTextNoHome[] = "the account has no home folder";
constexpr char kTextLockFile[] = "the lock file ";

// A turn is held for a few system calls; one held longer (a stopped holder) ends the wait after
// this long on the monotonic clock instead of hanging the open.
constexpr auto kTurnWait = std::chrono::milliseconds(5000);
constexpr auto kTurnPoll = std::chrono::microseconds(500);

// Why the last share check of this thread could not be made; empty when it was made.
thread_local std::string share_refusal;

DWORD RefuseUnchecked(const std::string& cause) {
  share_refusal = kTextCannotCheck + cause;
  SetLastError(ERROR_ACCESS_DENIED);
  return ERROR_ACCESS_DENIED;
}

std::string Cause(int err) {
  char buffer[128];
  return strerror_r(err, buffer, sizeof buffer);
}

bool SetLock(int fd, short type, off_t start, off_t len = 1) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// 0 with the turn, ETIMEDOUT when another held it too long, or why no lock can be taken.
int WaitForTurn(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (SetLock(fd, F_WRLCK, kTurn)) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return errno;
    if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
    std::this_thread::sleep_for(kTurnPoll);
  }
}

// True when another open file description holds the mark.
bool MarkedElsewhere(int fd, int mark) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kMarkBase + mark;
  fl.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

// The user whose access this thread's file calls have: an invalid id changes nothing and tells it.
uid_t FileUser() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }

// A lock file of ours: never a link, a folder, a FIFO or another user's file.
int OpenLockFileAt(int folder, const char* name, int flags) {
  int fd;
  do {
    fd = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != FileUser())) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool SameFileAt(int fd, int folder, const char* name) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && fstatat(folder, name, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Closes a lock file, removing it when no other handle and no open in progress holds it. Whoever
// opened it meanwhile finds the name gone once it has its turn, and makes a new one.
void ReleaseLockFile(int fd, int folder, const char* name) {
  if (SetLock(fd, F_WRLCK, kTurn) && SetLock(fd, F_WRLCK, kMarkBase + kPresent) &&
      SameFileAt(fd, folder, name)) {
    unlinkat(folder, name, 0);
  }
  close(fd);
}

// The folder of the lock files, open for the life of the process so that its name cannot be
// swapped under us; -1 where none can serve, with the text naming the place and the cause.
struct ShareFolderState {
  int fd = -1;
  std::string path;
  std::string text;
};

// A folder where only its owner can add, remove or rename: another user cannot swap ours.
bool ClosedToOthers(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && (st.st_uid == FileUser() || st.st_uid == 0) &&
         ((st.st_mode & 022) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// The folder of ours alone at name in parent: a real folder, not a link, owned by us and closed
// to everyone else. -1 with *why empty where nothing is at the name, else with the reason.
int OpenOwnFolder(int parent, const char* name, std::string* why) {
  why->clear();
  struct stat st, now;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) *why = " cannot be looked at (" + Cause(errno) + ")";
    return -1;
  }
  const char* reason = !S_ISDIR(st.st_mode)       ? kTextNotAFolder
                       : st.st_uid != FileUser() ? kTextNotOwn
                       : (st.st_mode & 077) != 0  ? kTextOpenToOthers
                                                  : nullptr;
  if (reason != nullptr) return *why = reason, -1;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return *why = " cannot be opened (" + Cause(errno) + ")", -1;
  if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      now.st_uid == FileUser() && (now.st_mode & 077) == 0) {
    return fd;
  }
  close(fd);
  return *why = kTextNotAFolder, -1;  // swapped between the look and the open
}

std::string HostPart() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::string name;
  for (const char* c = host; *c != 0; ++c) {
    const bool plain = std::isalnum(static_cast<unsigned char>(*c)) || *c == '-' || *c == '.';
    name += plain ? *c : '_';
  }
  return name;
}

// Every process of the user takes the same place by one order: the home's folder once it is
// there; else the temporary folder's once a process of ours made it (the home did not serve that
// process); else a new one in the home; else a new one in the temporary folder. Something at the
// home's name that is not ours alone is refused, never passed over; at the temporary folder's
// name it is passed over while the home can still take ours, as no process of ours can use it.
void FindShareFolder(ShareFolderState* s, uid_t user) {
  const std::string uid = std::to_string(user);
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  const bool known = getpwuid_r(user, &pw, buf.data(), buf.size(), &found) == 0 &&
                     found != nullptr && pw.pw_dir != nullptr && pw.pw_dir[0] == '/';
  const std::string home = known ? pw.pw_dir : "";
  const std::string home_name = kHomeFolderName + uid + "-" + HostPart();
  const std::string home_path =
      known ? (home.size() > 1 && home.back() == '/' ? home : home + "/") + home_name : "~/" + home_name;
  const std::string temp_name = kTempFolderName + uid;
  const std::string temp_path = std::string(kTempFolder) + "/" + temp_name;
  std::string home_cause = kTextNoHome, temp_cause, why;
  int home_fd = known ? RetryOpen(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0) : -1;
  if (known && home_fd < 0) home_cause = Cause(errno);
  if (home_fd >= 0 && !ClosedToOthers(home_fd)) {
    close(home_fd), home_fd = -1;
    home_cause = kTextHomeOpen;
  }
  int temp_fd = RetryOpen(kTempFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (temp_fd < 0) temp_cause = Cause(errno);
  if (temp_fd >= 0 && !ClosedToOthers(temp_fd)) {
    close(temp_fd), temp_fd = -1;
    temp_cause = kTextTempOpen;
  }
  const std::string* path = nullptr;
  int fd = -1;
  auto take = [&](int parent, const std::string& name, const std::string& at) {
    fd = OpenOwnFolder(parent, name.c_str(), &why);
    if (fd >= 0 || !why.empty()) path = &at;
  };
  if (home_fd >= 0) take(home_fd, home_name, home_path);
  if (path == nullptr && temp_fd >= 0) {
    take(temp_fd, temp_name, temp_path);
    if (fd < 0) path = nullptr, why.clear();  // another user's: the home may still serve
  }
  if (path == nullptr && home_fd >= 0) {
    if (mkdirat(home_fd, home_name.c_str(), 0700) == 0 || errno == EEXIST) {
      take(home_fd, home_name, home_path);
    } else {
      home_cause = Cause(errno);
    }
  }
  if (path == nullptr && temp_fd >= 0) {
    if (mkdirat(temp_fd, temp_name.c_str(), 0700) == 0 || errno == EEXIST) {
      take(temp_fd, temp_name, temp_path);
    } else {
      temp_cause = Cause(errno);
    }
  }
  if (home_fd >= 0) close(home_fd);
  if (temp_fd >= 0) close(temp_fd);
  if (fd >= 0) {
    // A shared lock keeps the cleaners of temporary folders off it while the process lives.
    (void)flock(fd, LOCK_SH | LOCK_NB);
    s->fd = fd;
    s->path = *path;
  } else if (path != nullptr) {
    s->text = kTextTheFolder + *path + why + ".";
  } else {
    s->text = kTextNoPlace + home_path + " (" + home_cause + ") nor as " + temp_path + " (" +
              temp_cause + ").";
  }
}

// Lock files that crashed processes left are removed when a process first uses the folder.
void SweepShareFolder(int folder) {
  const int listed = dup(folder);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = OpenLockFileAt(folder, e->d_name, O_RDWR);
    if (fd >= 0) ReleaseLockFile(fd, folder, e->d_name);
  }
  closedir(dir);
}

// The folder of the user whose access this thread's file calls have (a thread may act as
// another user), found on its first use.
ShareFolderState& ShareFolder() {
  static std::mutex& lock = *KeepProcessTable(new std::mutex);
  static auto* states = KeepProcessTable(new std::map<uid_t, ShareFolderState*>);
  const uid_t user = FileUser();
  std::lock_guard<std::mutex> guard(lock);
  ShareFolderState*& s = (*states)[user];
  if (s == nullptr) {
    s = KeepProcessTable(new ShareFolderState);
    FindShareFolder(s, user);
    if (s->fd >= 0) SweepShareFolder(s->fd);
  }
  return *s;
}

struct LockName {
  char text[48];
};

LockName LockNameOf(const struct stat& st) {
  LockName name;
  std::snprintf(name.text, sizeof name.text, "%llx-%llx",
                static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  return name;
}

// Sets the marks of a handle unless another description holds one that conflicts with them.
bool MarkAcrossProcesses(int fd, DWORD access, DWORD share) {
  const bool reads = (access & GENERIC_READ) != 0, writes = (access & kWriteAccess) != 0;
  const bool wanted[kMarkCount] = {reads, writes, !(share & FILE_SHARE_READ),
                                   !(share & FILE_SHARE_WRITE), !(share & FILE_SHARE_DELETE), true};
  if ((reads && MarkedElsewhere(fd, kDeniesRead)) || (writes && MarkedElsewhere(fd, kDeniesWrite)) ||
      (wanted[kDeniesRead] && MarkedElsewhere(fd, kHasRead)) ||
      (wanted[kDeniesWrite] && MarkedElsewhere(fd, kHasWrite))) {
    return false;
  }
  for (int m = 0; m < kMarkCount; ++m) {
    if (wanted[m] && !SetLock(fd, F_RDLCK, kMarkBase + m)) return false;
  }
  return true;
}

// The one check between processes for every open, delete and rename of a regular file. Either it
// is made: 0 (granted) or ERROR_SHARING_VIOLATION; or it cannot be made: ERROR_ACCESS_DENIED, with
// the place and the cause for TakeShareCheckRefusal. An open (lock not null) gets the lock file
// that holds its marks; a delete or rename (lock null) asks whether a handle denies it.
DWORD CheckAcrossProcesses(const struct stat& st, DWORD access, DWORD share, int* lock,
                           int* lock_folder = nullptr) {
  share_refusal.clear();
  const ShareFolderState& folder = ShareFolder();
  if (folder.fd < 0) return RefuseUnchecked(folder.text);
  const LockName name = LockNameOf(st);
  auto cannot = [&](const char* what, int err) {
    return RefuseUnchecked(kTextLockFile + folder.path + "/" + name.text + what + Cause(err) + ").");
  };
  if (lock == nullptr) {
    const int fd = OpenLockFileAt(folder.fd, name.text, O_RDONLY);
    if (fd < 0 && errno == ENOENT) return 0;  // no lock file: no handle anywhere
    if (fd < 0) return errno == EPERM || errno == ELOOP ? ERROR_SHARING_VIOLATION : cannot(" cannot be read (", errno);
    const bool denied = MarkedElsewhere(fd, kDeniesDelete);
    close(fd);
    return denied ? static_cast<DWORD>(ERROR_SHARING_VIOLATION) : 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + kTurnWait;
  for (int attempt = 0; attempt < kTurnAttempts; ++attempt) {
    const int fd = OpenLockFileAt(folder.fd, name.text, O_RDWR | O_CREAT);
    // Something else at the name is in the way, as another handle would be.
    if (fd < 0 && (errno == EPERM || errno == ELOOP || errno == EISDIR)) return ERROR_SHARING_VIOLATION;
    if (fd < 0) return cannot(" cannot be made (", errno);
    const int turn = WaitForTurn(fd, deadline);
    if (turn != 0) {
      close(fd);
      return turn == ETIMEDOUT ? ERROR_SHARING_VIOLATION : cannot(" takes no lock (", turn);
    }
    if (!SameFileAt(fd, folder.fd, name.text)) {
      close(fd);  // its last user removed it meanwhile: the next one to come makes it again
      continue;
    }
    const bool allowed = MarkAcrossProcesses(fd, access, share);
    SetLock(fd, F_UNLCK, kTurn);
    *lock = fd;
    *lock_folder = folder.fd;
    return allowed ? 0 : static_cast<DWORD>(ERROR_SHARING_VIOLATION);
  }
  return ERROR_SHARING_VIOLATION;
}

// Delete and rename need every open handle of the file, in any process, to share delete access:
// 0, ERROR_SHARING_VIOLATION, or ERROR_ACCESS_DENIED when that cannot be checked.
DWORD DeleteAllowed(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  {
    std::lock_guard<std::mutex> guard(share_lock);
    auto it = ShareTable().find(FileKey{st.st_dev, st.st_ino});
    if (it != ShareTable().end()) {
      for (const ShareEntry& e : it->second) {
        if (!(e.share & FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
      }
    }
  }
  return S_ISREG(st.st_mode) ? CheckAcrossProcesses(st, 0, 0, nullptr) : 0;
}

class FileObject : public KernelObject {
 public:
  FileObject(int fd, DWORD access) : fd_(fd), access_(access) {}
  ~FileObject() override {
    if (registered_) {
      std::lock_guard<std::mutex> guard(share_lock);
      auto it = ShareTable().find(key_);
      if (it != ShareTable().end()) {
        auto& entries = it->second;
        for (size_t i = 0; i < entries.size(); ++i) {
          if (entries[i].owner == this) {
            entries.erase(entries.begin() + static_cast<long>(i));
            break;
          }
        }
        if (entries.empty()) ShareTable().erase(it);
      }
    }
    if (lock_fd_ >= 0) ReleaseLockFile(lock_fd_, lock_folder_, lock_name_.text);
    if (fd_ >= 0) close(fd_);
  }

  // Joins the file's open handles unless the sharing of this open and theirs conflict.
  bool Register(const struct stat& st, DWORD share) {
    key_ = FileKey{st.st_dev, st.st_ino};
    std::lock_guard<std::mutex> guard(share_lock);
    auto& entries = ShareTable()[key_];
    for (const ShareEntry& e : entries) {
      if (!Compatible(access_, share, e)) return false;
    }
    entries.push_back(ShareEntry{this, access_, share});
    registered_ = true;
    return true;
  }

  // Marks a regular file for the handles of other processes: 0 or the error of the refusal.
  DWORD RegisterAcrossProcesses(const struct stat& st, DWORD share) {
    if (!S_ISREG(st.st_mode)) return 0;  // pipes and devices have no share modes
    lock_name_ = LockNameOf(st);
    return CheckAcrossProcesses(st, access_, share, &lock_fd_, &lock_folder_);
  }

  int fd() const { return fd_; }
  DWORD access() const { return access_; }

 private:
  int fd_;
  DWORD access_;
  int lock_fd_ = -1;
  int lock_folder_ = -1;
  LockName lock_name_{};
  FileKey key_{};
  bool registered_ = false;
};

std::shared_ptr<FileObject> LookupFile(HANDLE file) {
  return LookupHandleAs<FileObject>(file);
}

int OpenFlags(DWORD access) {
  bool read = (access & GENERIC_READ) != 0;
  bool write = (access & GENERIC_WRITE) != 0;
  bool append_only = !write && (access & FILE_APPEND_DATA) != 0;
  // A FIFO opens at once, writer or not; the flag is taken off again once the open is done.
  int flags = O_CLOEXEC | O_NONBLOCK;
  if (append_only) {
    flags |= (read ? O_RDWR : O_WRONLY) | O_APPEND;
  } else if (read && write) {
    flags |= O_RDWR;
  } else if (write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  return flags;
}

// The open file with its place among the file's handles, or null with the last error set.
// *existed says whether the name was there before.
std::shared_ptr<FileObject> OpenFileObject(const std::string& path, DWORD access, DWORD share,
                                           const SECURITY_ATTRIBUTES* security, DWORD disposition,
                                           DWORD attributes, bool* existed_out, int attempt = 1) {
  const bool owner_only =
      security != nullptr && security->lpSecurityDescriptor == OwnerOnlySecurity()->lpSecurityDescriptor;
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (security != nullptr && security->lpSecurityDescriptor != nullptr && !owner_only) ||
      (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const int flags = OpenFlags(access);
  const mode_t create_mode =
      ((attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666) & (owner_only ? 0700 : 0777);
  const bool wants_write = (access & kWriteAccess) != 0;

  int fd = -1;
  bool existed = false;
  bool created = false;
  if (disposition == CREATE_NEW) {
    fd = RetryOpen(path.c_str(), flags | O_CREAT | O_EXCL, create_mode);
    if (fd < 0) {
      if (errno == EEXIST) {
        SetLastError(ERROR_FILE_EXISTS);
      } else {
        SetErrorForPath(errno, path);
      }
      return nullptr;
    }
    created = true;
  } else {
    const bool may_create = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
    // Open first, create only when missing, so that we know whether the file was there.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
      fd = RetryOpen(path.c_str(), flags, 0);
      if (fd >= 0) {
        existed = true;
        break;
      }
      if (errno != ENOENT || !may_create) break;
      fd = RetryOpen(path.c_str(), flags | O_CREAT | O_EXCL, create_mode);
      created = fd >= 0;
      if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      SetErrorForPath(errno, path);
      return nullptr;
    }
  }

  struct stat st;
  const int status = fcntl(fd, F_GETFL);
  if (fstat(fd, &st) != 0 || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    int err = errno;
    close(fd);
    // Nothing of this open's making stays behind: the name was made an instant ago, O_EXCL.
    if (created) unlink(path.c_str());
    SetLastErrorFromErrno(err);
    return nullptr;
  }
  // A folder is not a file here; a read-only file refuses writers even to root.
  if (S_ISDIR(st.st_mode) || (existed && wants_write && IsReadOnlyMode(st.st_mode))) {
    close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }

  auto object = std::make_shared<FileObject>(fd, access);
  const DWORD refused =
      object->Register(st, share) ? object->RegisterAcrossProcesses(st, share) : ERROR_SHARING_VIOLATION;
  if (refused != 0) {
    // A refused open leaves no file of its making behind.
    struct stat now;
    if (created && lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      unlink(path.c_str());
    }
    SetLastError(refused);
    return nullptr;  // the object closes the descriptor
  }
  // A removal that came between the open and the marks took the name from the file: open again,
  // as an open after that removal would have.
  struct stat now;
  if (S_ISREG(st.st_mode) && attempt < kMarkAttempts &&
      (stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)) {
    object.reset();
    return OpenFileObject(path, access, share, security, disposition, attributes, existed_out,
                          attempt + 1);
  }
  if (existed && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (RetryTruncate(fd, 0) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  *existed_out = existed;
  return object;
}

HANDLE CreateFileAtPath(const std::string& path, DWORD access, DWORD share,
                        const SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD attributes) {
  bool existed = false;
  auto object = OpenFileObject(path, access, share, security, disposition, attributes, &existed);
  if (!object) return INVALID_HANDLE_VALUE;
  HANDLE handle = RegisterHandle(std::move(object));
  SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
                   ? ERROR_ALREADY_EXISTS
                   : ERROR_SUCCESS);
  return handle;
}

DWORD AttributesOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetErrorForPath(errno, path);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD flags = AttributesOfMode(st.st_mode);
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t start = path.rfind('/', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::string base = path.substr(start, end - start);
  if (base.size() > 1 && base[0] == '.' && base != "..") flags |= FILE_ATTRIBUTE_HIDDEN;
  return flags;
}

BOOL SetAttributesOf(const std::string& path, DWORD attributes) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    SetErrorForPath(errno, path);
    return FALSE;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    mode &= ~kAnyWriteBit;
  } else if (IsReadOnlyMode(mode)) {
    mode |= S_IWUSR;
  }
  if (mode != (st.st_mode & 07777) && chmod(path.c_str(), mode) != 0) {
    SetErrorForPath(errno, path);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeleteAtPath(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    SetErrorForPath(errno, path);
    return FALSE;
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && IsReadOnlyMode(st.st_mode))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const DWORD refused = DeleteAllowed(path); refused != 0) {
    SetLastError(refused);
    return FALSE;
  }
  if (unlink(path.c_str()) != 0) {
    SetErrorForPath(errno, path);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CreateDirectoryAtPath(const std::string& path) {
  if (mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    if (err == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else if (err == ENOENT) {
      SetLastError(ERROR_PATH_NOT_FOUND);
    } else {
      SetLastErrorFromErrno(err);
    }
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::string TempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] != 0) ? env : "/tmp";
  if (dir.back() != '/') dir.push_back('/');
  return dir;
}

std::atomic<unsigned> temp_counter{1};

// Read where the kernel shows it: setting it to learn it would change it for the other threads.
mode_t CurrentUmask() {
  mode_t mask = 022;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned value;
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<mode_t>(value & 0777);
    }
    std::fclose(status);
  }
  return mask;
}

// ---- replacing a file ----

// The file being written over in place and the copy of its old bytes: an interrupted process
// puts them back before it ends (RemoveRegisteredTempFiles), so the file is never left half new.
// It writes through the writer's own handles, which hold the file's marks until it is done. One
// such writing at a time is watched.
struct PutBack {
  std::atomic<int> state{0};  // 0 none, 1 writing over the file, 2 asked to stop, 3 stopped, 4 put back
  pthread_t writer;
  int out = -1;
  int kept_fd = -1;
  off_t kept_size = 0;
  char kept[4096];
};
PutBack put_back;
constexpr int kWriting = 1, kAskedToStop = 2, kStopped = 3, kPutBack = 4;

// Writes all of in (from its start) over out, then cuts out to that size and flushes it. A
// watched copy stops at the next write once the process puts the old bytes back.
bool CopyOver(int in, int out, off_t size, bool watched = false) {
  char buffer[65536];
  off_t at = 0;
  while (at < size) {
    ssize_t got = pread(in, buffer, sizeof buffer, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the source shrank meanwhile
      return false;
    }
    for (ssize_t done = 0; done < got;) {
      if (watched && put_back.state.load() != kWriting) {
        int asked = kAskedToStop;
        put_back.state.compare_exchange_strong(asked, kStopped);
        errno = EINTR;
        return false;
      }
      ssize_t put = pwrite(out, buffer + done, static_cast<size_t>(got - done), at + done);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        if (put == 0) errno = EIO;  // nothing written and no error named
        return false;
      }
      done += put;
    }
    at += got;
  }
  return RetryTruncate(out, size) == 0 && fsync(out) == 0;
}

// Flushes the folder that holds path, so that a rename in it outlives a power loss. A folder
// that takes no flush has nothing more to lose: the rename is done either way.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const int fd = RetryOpen(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// The names of the extended attributes of the file (of fd when path is null); an empty list
// where the file system has none.
bool AttributeNames(const char* path, int fd, std::vector<std::string>* names) {
  names->clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t n = path ? listxattr(path, nullptr, 0) : flistxattr(fd, nullptr, 0);
    if (n < 0) return errno == ENOTSUP;
    list.resize(static_cast<size_t>(n) + 1);
    const ssize_t got = path ? listxattr(path, list.data(), list.size())
                             : flistxattr(fd, list.data(), list.size());
    if (got < 0 && errno == ERANGE) continue;  // it grew meanwhile
    if (got < 0) return false;
    for (size_t at = 0; at < static_cast<size_t>(got); at += names->back().size() + 1) {
      names->emplace_back(list.data() + at);
    }
    return true;
  }
}

bool IsSecurityLabel(const std::string& name) { return name.rfind("security.", 0) == 0; }

// Gives to the extended attributes of the file at from (its access control list among them) and
// drops its own. Security labels are carried where we may; file capabilities never go to new
// content. False when an attribute could not be made the same: a rename would then lose it.
bool CopyExtendedAttributes(const std::string& from, int to) {
  std::vector<std::string> old_names, new_names;
  if (!AttributeNames(from.c_str(), -1, &old_names) || !AttributeNames(nullptr, to, &new_names)) {
    return false;
  }
  for (const std::string& name : new_names) {
    bool kept = false;
    for (const std::string& o : old_names) kept = kept || o == name;
    if (!kept && !IsSecurityLabel(name) && fremovexattr(to, name.c_str()) != 0 &&
        errno != ENODATA) {
      return false;
    }
  }
  std::vector<char> value;
  for (const std::string& name : old_names) {
    if (name == "security.capability") continue;
    ssize_t n;
    do {
      n = getxattr(from.c_str(), name.c_str(), nullptr, 0);
      if (n < 0) break;
      value.resize(static_cast<size_t>(n) + 1);
      n = getxattr(from.c_str(), name.c_str(), value.data(), value.size());
    } while (n < 0 && errno == ERANGE);
    if (n < 0 && errno == ENODATA) continue;  // removed meanwhile
    const bool set =
        n >= 0 && fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(n), 0) == 0;
    if (!set && !IsSecurityLabel(name)) return false;
  }
  return true;
}

// Writes the new content over the file itself, for when no rename can take its place. The file
// is held as a writer that shares nothing holds it, so no handle of this or another process
// reads or writes it meanwhile. The old bytes are first kept in "<replacement>.old" and room for
// the new ones is taken, so that a failure up to there leaves the file untouched; a later failure
// puts the old bytes back. Where even that fails, the copy of the old bytes is left for the
// caller to name.
BOOL WriteInPlace(const std::string& target, int in, off_t size, const std::string& replacement) {
  bool existed;
  const auto held = OpenFileObject(target, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   0, &existed);
  if (!held) return FALSE;
  const std::string backup = replacement + kReplacedContentSuffix;
  const auto copy = OpenFileObject(backup, GENERIC_READ | GENERIC_WRITE, 0, OwnerOnlySecurity(),
                                   CREATE_NEW, 0, &existed);
  if (!copy) return FALSE;
  const int out = held->fd(), kept = copy->fd();
  struct stat now;
  int err = fstat(out, &now) != 0 ? errno : 0;
  if (err == 0 && !CopyOver(out, kept, now.st_size)) err = errno;
  if (err == 0 && size > now.st_size) {
    err = posix_fallocate(out, 0, size);
    if (err == EOPNOTSUPP || err == EINVAL) err = 0;  // the file system cannot reserve: write on
  }
  bool restored = true;
  int idle = 0;
  const bool watched = err == 0 && backup.size() < sizeof put_back.kept &&
                       put_back.state.compare_exchange_strong(idle, -1);
  if (watched) {
    std::memcpy(put_back.kept, backup.c_str(), backup.size() + 1);
    put_back.out = out, put_back.kept_fd = kept, put_back.kept_size = now.st_size;
    put_back.writer = pthread_self();
    put_back.state.store(kWriting);
  }
  if (err == 0 && !CopyOver(in, out, size, watched)) {
    err = errno;
    // An interruption puts the old bytes back itself and then removes their copy.
    restored = watched && put_back.state.load() != kWriting
                   ? false
                   : CopyOver(kept, out, now.st_size);
  }
  int writing = kWriting;
  if (watched && !put_back.state.compare_exchange_strong(writing, 0)) {
    if (err == 0) err = EINTR;  // the old bytes are going back: no success to report
    restored = false;
    // They go back through our handles: these stay open, and the marks held, until that is done.
    int asked = kAskedToStop;
    put_back.state.compare_exchange_strong(asked, kStopped);
    while (put_back.state.load() != kPutBack) std::this_thread::sleep_for(kTurnPoll);
    put_back.state.store(0);  // writing no more
  }
  if (kept >= 0 && restored) unlink(backup.c_str());
  if (err != 0) {
    SetLastErrorFromErrno(err);
    return FALSE;
  }
  unlink(replacement.c_str());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL ReplaceAtPath(const std::string& replaced, const std::string& replacement) {
  char* real = realpath(replaced.c_str(), nullptr);
  if (real == nullptr) {
    SetErrorForPath(errno, replaced);
    return FALSE;
  }
  const std::string target(real);
  std::free(real);
  struct stat old;
  if (stat(target.c_str(), &old) != 0) {
    SetErrorForPath(errno, target);
    return FALSE;
  }
  if (!S_ISREG(old.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Read sharing delete: it is renamed while open.
  bool existed;
  const auto source = OpenFileObject(replacement, GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     0, &existed);
  if (!source) return FALSE;
  const int in = source->fd();
  struct stat fresh;
  if (fstat(in, &fresh) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // On the disk before the rename, so that a power loss after a reported success leaves the new
  // bytes, not an empty file, under the name. A file system that keeps nothing to flush says so.
  if (fsync(in) != 0 && errno != EINVAL) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  // A rename takes the name from every handle of the old file: each must share delete.
  if (const DWORD refused = old.st_nlink == 1 ? DeleteAllowed(target) : 0; refused != 0) {
    SetLastError(refused);
    return FALSE;
  }
  // A rename would give the other names of the file the old content.
  if (old.st_nlink == 1 && CopyExtendedAttributes(target, in)) {
    // Owner first: a change of owner clears the set-id bits that the mode then restores. A
    // process that may not give the file away keeps what it may.
    if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
        fchown(in, old.st_uid, old.st_gid) != 0) {
      (void)!fchown(in, static_cast<uid_t>(-1), old.st_gid);
    }
    // The mode last: it agrees with the access control list just copied, and keeps set-id bits.
    if (fchmod(in, old.st_mode & 07777) == 0 && rename(replacement.c_str(), target.c_str()) == 0) {
      SyncFolderOf(target);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  return WriteInPlace(target, in, fresh.st_size, replacement);
}

// ---- files to remove when the process is interrupted ----

struct TempSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a name
  char path[4096];
};
TempSlot temp_slots[kMaxRegisteredTempFiles];

}  // namespace

SECURITY_ATTRIBUTES* OwnerOnlySecurity() {
  static char descriptor;
  static SECURITY_ATTRIBUTES owner_only{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
  return &owner_only;
}

HANDLE CreateFileW(const char16_t* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD attributes, HANDLE) {
  std::string path;
  if (!PathFromWide(name, &path)) return INVALID_HANDLE_VALUE;
  return CreateFileAtPath(path, access, share, security, disposition, attributes);
}

HANDLE CreateFileA(const char* name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD attributes, HANDLE) {
  std::string path;
  if (!PathFromAnsi(name, &path)) return INVALID_HANDLE_VALUE;
  return CreateFileAtPath(path, access, share, security, disposition, attributes);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD to_read, DWORD* read_count, OVERLAPPED*) {
  if (read_count != nullptr) *read_count = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (!(object->access() & GENERIC_READ)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (buffer == nullptr && to_read != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A file read is short only at the end; keep going over interruptions and partial reads.
  DWORD total = 0;
  auto* out = static_cast<char*>(buffer);
  while (total < to_read) {
    ssize_t n = read(object->fd(), out + total, to_read - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (read_count != nullptr) *read_count = total;
      SetLastError(errno == EIO ? ERROR_READ_FAULT : ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;
    total += static_cast<DWORD>(n);
  }
  if (read_count != nullptr) *read_count = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD to_write, DWORD* written, OVERLAPPED*) {
  if (written != nullptr) *written = 0;
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (!(object->access() & kWriteAccess)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (buffer == nullptr && to_write != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD total = 0;
  const auto* in = static_cast<const char*>(buffer);
  while (total < to_write) {
    ssize_t n = write(object->fd(), in + total, to_write - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (written != nullptr) *written = total;
      SetLastErrorFromErrno(errno);
      return FALSE;
    }
    if (n == 0) {
      if (written != nullptr) *written = total;
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    total += static_cast<DWORD>(n);
  }
  if (written != nullptr) *written = total;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position,
                      DWORD method) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  int whence;
  switch (method) {
    case FILE_BEGIN: whence = SEEK_SET; break;
    case FILE_CURRENT: whence = SEEK_CUR; break;
    case FILE_END: whence = SEEK_END; break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  off_t pos = lseek(object->fd(), static_cast<off_t>(distance.QuadPart), whence);
  if (pos < 0) {
    SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ErrorFromErrno(errno));
    return FALSE;
  }
  if (new_position != nullptr) new_position->QuadPart = static_cast<int64_t>(pos);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD, DWORD, OVERLAPPED*) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  const int how = ((flags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH) |
                  ((flags & LOCKFILE_FAIL_IMMEDIATELY) ? LOCK_NB : 0);
  int rc;
  do {
    rc = flock(object->fd(), how);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    SetLastError(errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(object->fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  const uint64_t dev = static_cast<uint64_t>(st.st_dev), ino = static_cast<uint64_t>(st.st_ino);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  info->dwFileAttributes = AttributesOfMode(st.st_mode);
  info->dwVolumeSerialNumber = static_cast<DWORD>(dev ^ (dev >> 32));
  info->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(size);
  info->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
  info->nFileIndexHigh = static_cast<DWORD>(ino >> 32);
  info->nFileIndexLow = static_cast<DWORD>(ino);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

const char* TakeShareCheckRefusal() {
  static thread_local std::string taken;
  if (share_refusal.empty()) return nullptr;
  taken.swap(share_refusal);
  return taken.c_str();
}

}  // namespace win

namespace stand_in {

win::BOOL SetNewFileMode(win::HANDLE file) {
  auto object = win::LookupFile(file);
  if (!object) return win::FALSE;
  if (fchmod(object->fd(), 0666 & ~win::CurrentUmask()) != 0) {
    win::SetLastErrorFromErrno(errno);
    return win::FALSE;
  }
  win::SetLastError(win::ERROR_SUCCESS);
  return win::TRUE;
}

}  // namespace stand_in

namespace win {

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto object = LookupFile(file);
  if (!object) return FALSE;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct stat st;
  if (fstat(object->fd(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  size->QuadPart = static_cast<int64_t>(st.st_size);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  auto object = LookupFile(file);
  struct stat st;
  if (!object || fstat(object->fd(), &st) != 0) {
    if (object) SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  SetLastError(ERROR_SUCCESS);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_DISK;
}

BOOL DeleteFileW(const char16_t* name) {
  std::string path;
  if (!PathFromWide(name, &path)) return FALSE;
  return DeleteAtPath(path);
}

BOOL DeleteFileA(const char* name) {
  std::string path;
  if (!PathFromAnsi(name, &path)) return FALSE;
  return DeleteAtPath(path);
}

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  std::string source, target;
  if (!PathFromWide(from, &source) || !PathFromWide(to, &target)) return FALSE;
  struct stat st;
  if (lstat(source.c_str(), &st) != 0) {
    SetErrorForPath(errno, source);
    return FALSE;
  }
  if (const DWORD refused = DeleteAllowed(source); refused != 0) {
    SetLastError(refused);
    return FALSE;
  }
  struct stat existing;
  bool target_exists = lstat(target.c_str(), &existing) == 0;
  if (target_exists && source != target) {
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    if (S_ISDIR(existing.st_mode) ||
        (S_ISREG(existing.st_mode) && IsReadOnlyMode(existing.st_mode)) ||
        DeleteAllowed(target) != 0) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  if ((flags & MOVEFILE_WRITE_THROUGH) && S_ISREG(st.st_mode)) {
    const int fd = RetryOpen(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
    const int err = fd < 0 ? errno : fsync(fd) != 0 ? errno : 0;
    if (fd >= 0) close(fd);
    if (err != 0) {
      SetErrorForPath(err, source);
      return FALSE;
    }
  }
  int rc;
  if (flags & MOVEFILE_REPLACE_EXISTING) {
    rc = rename(source.c_str(), target.c_str());
  } else {
    // Refuses atomically when the target appeared since the check above.
    rc = renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) rc = rename(source.c_str(), target.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) {
      SetLastError(ERROR_ALREADY_EXISTS);
    } else if (errno == EXDEV) {
      SetLastError(ERROR_NOT_SAME_DEVICE);
    } else {
      SetErrorForPath(errno, target);
    }
    return FALSE;
  }
  if (flags & MOVEFILE_WRITE_THROUGH) SyncFolderOf(target);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

DWORD GetFileAttributesW(const char16_t* name) {
  std::string path;
  if (!PathFromWide(name, &path)) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(path);
}

DWORD GetFileAttributesA(const char* name) {
  std::string path;
  if (!PathFromAnsi(name, &path)) return INVALID_FILE_ATTRIBUTES;
  return AttributesOf(path);
}

BOOL SetFileAttributesW(const char16_t* name, DWORD attributes) {
  std::string path;
  if (!PathFromWide(name, &path)) return FALSE;
  return SetAttributesOf(path, attributes);
}

BOOL SetFileAttributesA(const char* name, DWORD attributes) {
  std::string path;
  if (!PathFromAnsi(name, &path)) return FALSE;
  return SetAttributesOf(path, attributes);
}

BOOL CreateDirectoryW(const char16_t* name, SECURITY_ATTRIBUTES*) {
  std::string path;
  if (!PathFromWide(name, &path)) return FALSE;
  return CreateDirectoryAtPath(path);
}

BOOL CreateDirectoryA(const char* name, SECURITY_ATTRIBUTES*) {
  std::string path;
  if (!PathFromAnsi(name, &path)) return FALSE;
  return CreateDirectoryAtPath(path);
}

DWORD GetTempPathW(DWORD buffer_chars, char16_t* buffer) {
  std::u16string wide;
  if (!Utf8ToWide(TempFolder(), &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (buffer == nullptr || buffer_chars < wide.size() + 1) {
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size() + 1);
  }
  std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(wide.size());
}

unsigned GetTempFileNameW(const char16_t* path, const char16_t* prefix, unsigned unique,
                          char16_t* out) {
  if (out == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder;
  if (!PathFromWide(path, &folder)) return 0;
  if (folder.back() != '/') folder.push_back('/');
  std::u16string pre;
  if (prefix != nullptr) {
    pre.assign(prefix, std::char_traits<char16_t>::length(prefix));
    if (pre.size() > kTempPrefixChars) pre.resize(kTempPrefixChars);
  }
  std::string pre8;
  if (!pre.empty() && (!WideToUtf8(pre.data(), static_cast<int>(pre.size()), &pre8) ||
                       !FinishPath(&pre8) || pre8.find('/') != std::string::npos)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  if (!IsDirectory(folder)) {
    SetLastError(ERROR_DIRECTORY);
    return 0;
  }

  std::string name;
  unsigned result;
  if (unique != 0) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%X", unique & 0xFFFFu);
    name = folder + pre8 + hex + ".TMP";
    result = unique;
  } else {
    // Made only where its opens can be checked: no open could use it, and its delete could
    // not be checked either, so it would stay behind.
    if (const ShareFolderState& share = ShareFolder(); share.fd < 0) return RefuseUnchecked(share.text), 0;
    std::string templ = folder + pre8 + "XXXXXX.TMP";
    int fd = mkstemps(templ.data(), 4);
    if (fd < 0) {
      SetErrorForPath(errno, templ);
      return 0;
    }
    close(fd);
    name = templ;
    result = temp_counter.fetch_add(1);
    if (result == 0) result = temp_counter.fetch_add(1);
  }
  std::u16string wide;
  if (!Utf8ToWide(name, &wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (wide.size() + 1 > MAX_PATH) {
    if (unique == 0) unlink(name.c_str());
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  SetLastError(ERROR_SUCCESS);
  return result;
}

BOOL ReplaceFileW(const char16_t* replaced, const char16_t* replacement, const char16_t* backup,
                  DWORD flags, void*, void*) {
  if (backup != nullptr || flags != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string target, source;
  if (!PathFromWide(replaced, &target) || !PathFromWide(replacement, &source)) return FALSE;
  return ReplaceAtPath(target, source);
}

int RegisterTempFileForRemoval(const char16_t* name) {
  std::string path;
  if (!PathFromWide(name, &path) || path.size() >= sizeof temp_slots[0].path) return -1;
  for (int i = 0; i < kMaxRegisteredTempFiles; ++i) {
    int expected = 0;
    if (!temp_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(temp_slots[i].path, path.c_str(), path.size() + 1);
    temp_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnregisterTempFile(int slot) {
  if (slot >= 0 && slot < kMaxRegisteredTempFiles) {
    temp_slots[slot].state.store(0, std::memory_order_release);
  }
}

void RemoveRegisteredTempFiles() {
  int writing = kWriting;
  if (put_back.state.compare_exchange_strong(writing, kAskedToStop)) {
    // The writer stops before its next write; a writer that this call interrupted has stopped.
    const bool here = pthread_equal(put_back.writer, pthread_self()) != 0;
    for (int i = 0; !here && i < 200 && put_back.state.load() == kAskedToStop; ++i) {
      struct timespec pause = {0, 5000000};
      nanosleep(&pause, nullptr);
    }
    // Through the writer's handles, which it keeps open until this is done.
    if (CopyOver(put_back.kept_fd, put_back.out, put_back.kept_size)) unlink(put_back.kept);
    put_back.state.store(kPutBack);
  }
  for (TempSlot& slot : temp_slots) {
    if (slot.state.load(std::memory_order_acquire) == 2) unlink(slot.path);
  }
}

}  // namespace win
