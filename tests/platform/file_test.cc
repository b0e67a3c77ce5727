/*
 * Tests the Windows-style file layer in the win namespace against the host filesystem. Each test
 * gets a fresh temporary folder from the fixture, calls CreateFileW and its kin, and checks both
 * the results and GetLastError codes and the bytes actually on disk, read through testsupport. The
 * fault namespace and the interposed pwrite, rename, fsetxattr, ftruncate and fstat let
 * parameterized tests make chosen calls fail or be interrupted, so ReplaceFileW and CreateFileW
 * can be checked for leaving content whole. Several tests fork children that hold handles or
 * locks, or that run TW_FILE_USER as other users, and read their answers back through pipes.
 */
#include "platform/file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/support/case_name.h"
#include "tests/support/test_support.h"

// Failing layer calls: calls first..last of `call` get err; err < 0 interrupts there: cleanup runs, no call passes.
namespace fault {
// Each slot counts calls to its named function in seen, and calls numbered first through last
// inclusive fail with err. A slot with a null call matches nothing. For example {"pwrite", 4, 4,
// EIO, 0} lets writes 1 to 3 through and fails only the fourth. With first and last both 0, no
// call ever fails, because seen is already 1 when it is first compared.
struct Armed { const char* call; int first, last, err, seen; } armed[2] = {};
std::function<void()> during;  // runs at the first write
// Returns true, with errno set, when the current call must fail; the wrappers then return -1
// without reaching the real function.
bool Hit(const char* call) {
  // std::exchange clears during before calling it, so the callback runs once, and a pwrite made
  // inside the callback does not start it again.
  if (during && std::string_view(call) == "pwrite") std::exchange(during, nullptr)();
  for (Armed& a : armed)
    if (a.call && std::string_view(a.call) == call && ++a.seen >= a.first && a.seen <= a.last) {
      // A negative err stands for an interruption. Registered temp files are removed as cleanup
      // would remove them, then the window widens to every later call with EIO, so nothing after
      // the interruption can succeed.
      if (a.err < 0) win::RemoveRegisteredTempFiles(), a.last = 1 << 30, a.err = EIO;
      return errno = a.err, true;
    }
  return false;
}
}  // namespace fault
// Defines an extern "C" function with the library's own name, so the layer's calls resolve here.
// Unless Hit says to fail, it forwards to the next definition that dlsym(RTLD_NEXT) finds, which
// is the real function. The optional trailing argument goes after the parameter list; here it is
// noexcept for every function except pwrite.
#define TW_FAULTY(ret, name, params, args, ...) \
  extern "C" ret name params __VA_ARGS__ {      \
    return fault::Hit(#name) ? -1 : reinterpret_cast<ret(*) params>(dlsym(RTLD_NEXT, #name)) args; }
// These are the five calls whose failures the parameterized tests below can arm.
TW_FAULTY(ssize_t, pwrite, (int fd, const void* b, size_t n, off_t at), (fd, b, n, at))
TW_FAULTY(int, rename, (const char* from, const char* to), (from, to), noexcept)
TW_FAULTY(int, fsetxattr, (int fd, const char* k, const void* v, size_t n, int f), (fd, k, v, n, f), noexcept)
TW_FAULTY(int, ftruncate, (int fd, off_t size), (fd, size), noexcept)
TW_FAULTY(int, fstat, (int fd, struct stat* st), (fd, st), noexcept)
namespace {

namespace fs = std::filesystem;
using win::DWORD;
using win::GetLastError;
using win::HANDLE;
using win::INVALID_HANDLE_VALUE;

// Converts UTF-8 to UTF-16 through the layer's own converter. The first call, with a null output,
// returns the needed count, and the second call fills a string of exactly that size.
std::u16string U16(const std::string& utf8) {
  int n = win::MultiByteToWideChar(win::CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                   nullptr, 0);
  std::u16string out(static_cast<size_t>(n), u'\0');
  win::MultiByteToWideChar(win::CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                           out.data(), n);
  return out;
}

// Converts UTF-16 back to UTF-8 in the same two passes: first measure, then fill.
std::string U8(const std::u16string& wide) {
  int n = win::WideCharToMultiByte(win::CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  win::WideCharToMultiByte(win::CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                           out.data(), n, nullptr, nullptr);
  return out;
}

class PlatformFileTest : public ::testing::Test {
 protected:
  // The handle count is taken after the folder is made, so that only handles the test itself opens
  // are compared in TearDown.
  void SetUp() override {
    dir_ = testsupport::MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    handles_before_ = win::OpenHandleCount();
  }
  void TearDown() override {
    // Restored first because WideAnd8BitNames switches to 1252, and a failed assertion there would
    // skip its own reset.
    win::SetACPForTesting(win::CP_UTF8);
    std::error_code ec;
    // Tests chmod files to 0444 and a folder to 0. Adding owner rights again lets remove_all
    // descend into and delete everything. The error_code keeps failures here from throwing.
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(dir_, ec);
    // Every handle a test opens must be closed by its end, including handles from refused or
    // failed paths.
    EXPECT_EQ(win::OpenHandleCount(), handles_before_) << "a handle was left open";
  }
  // W gives the full path in UTF-16 for the wide API calls; P gives the UTF-8 path for direct
  // POSIX and testsupport access.
  std::u16string W(const std::string& name) const { return U16(dir_ + "/" + name); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  // Opens with no security attributes and no template file. On failure it returns
  // INVALID_HANDLE_VALUE and leaves GetLastError set for the caller to check.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition) {
    return win::CreateFileW(W(name).c_str(), access, share, nullptr, disposition,
                            win::FILE_ATTRIBUTE_NORMAL, nullptr);
  }

  std::string dir_;
  long handles_before_ = 0;
};

TEST_F(PlatformFileTest, WriteSeekReadRoundTrip) {
  // The fixed seed makes the 300000 bytes the same on every run.
  std::mt19937 rng(7);
  std::string data(300000, '\0');
  for (char& c : data) c = static_cast<char>(rng());

  HANDLE h = Open("a.bin", win::GENERIC_READ | win::GENERIC_WRITE, 0, win::CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A successful CREATE_NEW leaves the last error at 0.
  EXPECT_EQ(GetLastError(), 0u);
  DWORD put = 0;
  ASSERT_TRUE(win::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &put, nullptr));
  EXPECT_EQ(put, data.size());

  win::LARGE_INTEGER size{0};
  ASSERT_TRUE(win::GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, static_cast<int64_t>(data.size()));

  win::LARGE_INTEGER pos{0};
  // Seeks 1000 back from the end, so the pointer lands at 300000 - 1000 = 299000.
  ASSERT_TRUE(win::SetFilePointerEx(h, win::LARGE_INTEGER{-1000}, &pos, win::FILE_END));
  EXPECT_EQ(pos.QuadPart, static_cast<int64_t>(data.size() - 1000));
  std::string tail(2000, '\0');
  DWORD got = 0;
  // Asks for 2000 bytes at 299000, but only 1000 remain.
  ASSERT_TRUE(win::ReadFile(h, tail.data(), 2000, &got, nullptr));
  EXPECT_EQ(got, 1000u);  // short at the end, and no error
  EXPECT_EQ(tail.substr(0, 1000), data.substr(data.size() - 1000));
  // At end of file a read succeeds with a count of 0 rather than failing.
  ASSERT_TRUE(win::ReadFile(h, tail.data(), 10, &got, nullptr));
  EXPECT_EQ(got, 0u);

  // A position below 0 is refused and leaves the pointer where it was.
  EXPECT_FALSE(win::SetFilePointerEx(h, win::LARGE_INTEGER{-1}, nullptr, win::FILE_BEGIN));
  EXPECT_EQ(GetLastError(), win::ERROR_NEGATIVE_SEEK);
  // The pointer is still at 300000, where the short read left it.
  ASSERT_TRUE(win::SetFilePointerEx(h, win::LARGE_INTEGER{0}, &pos, win::FILE_CURRENT));
  EXPECT_EQ(pos.QuadPart, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(win::CloseHandle(h));

  // Checks the bytes through the host filesystem, not through the layer.
  EXPECT_EQ(testsupport::ReadFile(P("a.bin")), data);
}

TEST_F(PlatformFileTest, LastErrorsAsTheHomePlatformGivesThem) {
  // Missing file, missing folder on the way.
  EXPECT_EQ(Open("missing.txt", win::GENERIC_READ, 0, win::OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Open("nodir/x.txt", win::GENERIC_READ, 0, win::OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open("nodir/x.txt", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_PATH_NOT_FOUND);

  // CREATE_NEW on an existing file gives 80; CreateDirectory on an existing name gives 183.
  testsupport::WriteFile(P("there.txt"), "x");
  EXPECT_EQ(Open("there.txt", win::GENERIC_WRITE, 0, win::CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_EXISTS);
  EXPECT_FALSE(win::CreateDirectoryW(W("there.txt").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(win::CreateDirectoryW(W("sub").c_str(), nullptr));
  EXPECT_FALSE(win::CreateDirectoryW(W("sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(win::CreateDirectoryW(W("no/such/sub").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_PATH_NOT_FOUND);

  // A folder opened as a file, and a read-only file opened for writing, are access denied.
  EXPECT_EQ(Open("sub", win::GENERIC_READ, 0, win::OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  ASSERT_EQ(chmod(P("there.txt").c_str(), 0444), 0);
  EXPECT_EQ(Open("there.txt", win::GENERIC_WRITE, 0, win::OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(Open("there.txt", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(testsupport::ReadFile(P("there.txt")), "x") << "a refused open must not truncate";

  // A name longer than the system takes; an empty name.
  EXPECT_EQ(Open(std::string(256, 'n'), win::GENERIC_WRITE, 0, win::CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_NAME);
  EXPECT_EQ(win::CreateFileW(u"", win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_PATH_NOT_FOUND);

  // A bad disposition, and TRUNCATE_EXISTING without write access.
  EXPECT_EQ(Open("x", win::GENERIC_READ, 0, 9), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_PARAMETER);
  // The missing file gives ERROR_INVALID_PARAMETER, not ERROR_FILE_NOT_FOUND, so the access check
  // must come before the file lookup.
  EXPECT_EQ(Open("x", win::GENERIC_READ, 0, win::TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_PARAMETER);
}

TEST_F(PlatformFileTest, ErrnoFromTheSystemIsMapped) {
  // The mapping itself, for the numbers callers test.
  EXPECT_EQ(win::ErrorFromErrno(ENOENT), 2u);
  EXPECT_EQ(win::ErrorFromErrno(EACCES), 5u);
  EXPECT_EQ(win::ErrorFromErrno(EEXIST), 183u);
  // A real EACCES from the system: a folder we may not enter. Root passes permission bits, so
  // the check then runs in a child that gave up root.
  ASSERT_TRUE(win::CreateDirectoryW(W("locked").c_str(), nullptr));
  testsupport::WriteFile(P("locked/f.txt"), "x");
  // Mode 0 takes away search permission on the folder, so opening a file inside it fails with
  // EACCES for any non-root user.
  ASSERT_EQ(chmod(P("locked").c_str(), 0), 0);
  auto check = [&]() -> bool {
    HANDLE h = Open("locked/f.txt", win::GENERIC_READ, 0, win::OPEN_EXISTING);
    return h == INVALID_HANDLE_VALUE && GetLastError() == win::ERROR_ACCESS_DENIED;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  // A root process passes permission bits, so the check runs in a forked child that gives up root.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid must come before setuid, because once root is given up the process can no longer
    // change its group.
    bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
    // _exit ends the child without running the fixture's TearDown or gtest's exit handlers; the
    // parent reads only the exit status.
    _exit(dropped && check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "EACCES did not become 5";
}

TEST_F(PlatformFileTest, AlwaysDispositionsTellWhetherTheFileWasThere) {
  HANDLE h = Open("f", win::GENERIC_WRITE, 0, win::OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS reports 0 when it creates the file and ERROR_ALREADY_EXISTS when the file was
  // there, as checked below.
  EXPECT_EQ(GetLastError(), 0u);
  DWORD put;
  ASSERT_TRUE(win::WriteFile(h, "hello", 5, &put, nullptr));
  win::CloseHandle(h);

  h = Open("f", win::GENERIC_WRITE, 0, win::OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_ALREADY_EXISTS);
  win::CloseHandle(h);
  EXPECT_EQ(testsupport::ReadFile(P("f")), "hello");  // OPEN_ALWAYS keeps the contents

  h = Open("f", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_ALREADY_EXISTS);
  win::CloseHandle(h);
  EXPECT_EQ(testsupport::ReadFile(P("f")), "");  // CREATE_ALWAYS truncates

  // TRUNCATE_EXISTING succeeds on a file that exists, even one already empty; on a missing file it
  // fails with ERROR_FILE_NOT_FOUND.
  h = Open("f", win::GENERIC_WRITE, 0, win::TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::CloseHandle(h);
  EXPECT_EQ(Open("g", win::GENERIC_WRITE, 0, win::TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(PlatformFileTest, AccessIsCheckedPerHandle) {
  testsupport::WriteFile(P("f"), "abc");
  HANDLE h = Open("f", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starting the count at 99 proves that a refused WriteFile sets it to 0.
  DWORD put = 99;
  EXPECT_FALSE(win::WriteFile(h, "x", 1, &put, nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_EQ(put, 0u);
  win::CloseHandle(h);

  h = Open("f", win::GENERIC_WRITE, 0, win::OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[4];
  DWORD got = 99;
  EXPECT_FALSE(win::ReadFile(h, buf, 3, &got, nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  win::CloseHandle(h);
}

TEST_F(PlatformFileTest, AppendDataWritesAtTheEnd) {
  testsupport::WriteFile(P("log"), "first\n");
  // Both handles share reading and writing, so the second open is not refused.
  HANDLE a = Open("log", win::FILE_APPEND_DATA, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                  win::OPEN_ALWAYS);
  HANDLE b = Open("log", win::FILE_APPEND_DATA, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                  win::OPEN_ALWAYS);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  DWORD put;
  ASSERT_TRUE(win::WriteFile(a, "a\n", 2, &put, nullptr));
  ASSERT_TRUE(win::WriteFile(b, "b\n", 2, &put, nullptr));
  // Each write lands at the current end of the file, whichever handle makes it, so the lines
  // follow call order.
  ASSERT_TRUE(win::WriteFile(a, "c\n", 2, &put, nullptr));
  win::CloseHandle(a);
  win::CloseHandle(b);
  EXPECT_EQ(testsupport::ReadFile(P("log")), "first\na\nb\nc\n");
}

TEST_F(PlatformFileTest, HandlesAreNeverReused) {
  testsupport::WriteFile(P("f"), "abc");
  std::vector<HANDLE> seen;
  // Each of the 50 opens is closed before the next, so the descriptor number can be reused, yet
  // every handle value must be new.
  for (int i = 0; i < 50; ++i) {
    HANDLE h = Open("f", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_NE(h, nullptr);
    for (HANDLE old : seen) ASSERT_NE(h, old);
    seen.push_back(h);
    win::CloseHandle(h);
  }
  // Old numbers reach nothing, even though the descriptor numbers were recycled underneath.
  char buf[3];
  DWORD got;
  // A stale handle must give ERROR_INVALID_HANDLE rather than reach whatever descriptor now
  // carries its number.
  EXPECT_FALSE(win::ReadFile(seen[0], buf, 3, &got, nullptr));
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win::CloseHandle(seen[0]));
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(win::CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(win::GetFileSizeEx(nullptr, nullptr));
}

TEST_F(PlatformFileTest, SharingIsEnforcedBetweenHandles) {
  testsupport::WriteFile(P("f"), "abc");
  // Share mode 0 refuses any other open, even a reader that itself shares everything.
  HANDLE writer = Open("f", win::GENERIC_WRITE, 0, win::OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Open("f", win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE,
                 win::OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_SHARING_VIOLATION);
  // A refused CREATE_ALWAYS must not have truncated the file under the writer.
  EXPECT_EQ(Open("f", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_EQ(testsupport::ReadFile(P("f")), "abc");
  // Deleting or renaming a file open without delete sharing is refused.
  EXPECT_FALSE(win::DeleteFileW(W("f").c_str()));
  EXPECT_EQ(GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(win::MoveFileExW(W("f").c_str(), W("g").c_str(), 0));
  EXPECT_EQ(GetLastError(), win::ERROR_SHARING_VIOLATION);
  win::CloseHandle(writer);

  // Readers and writers that share with each other may both open.
  const DWORD rw = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
  HANDLE a = Open("f", win::GENERIC_READ, rw, win::OPEN_EXISTING);
  HANDLE b = Open("f", win::GENERIC_WRITE, rw, win::OPEN_EXISTING);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  // A reader that shares only reading conflicts with the open writer.
  EXPECT_EQ(Open("f", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_SHARING_VIOLATION);
  win::CloseHandle(a);
  win::CloseHandle(b);
  // Once both handles are closed, the same read-only-sharing open goes through, and the delete
  // works with no handle left.
  HANDLE c = Open("f", win::GENERIC_READ, win::FILE_SHARE_READ, win::OPEN_EXISTING);
  EXPECT_NE(c, INVALID_HANDLE_VALUE);
  win::CloseHandle(c);
  EXPECT_TRUE(win::DeleteFileW(W("f").c_str()));
}

// A handle that another process holds: the same sharing, and nothing in the way once it is killed.
// program: 1 when the holder is another program's whole-file shared fcntl lock, not a handle; 2
// when another program also takes a whole-file exclusive lockf beside the held handle.
struct HeldCase { const char* name; DWORD held_access, held_share, access, share; bool opens; int program = 0; };
// Shorthand for sharing both read and write, used by most cases.
constexpr DWORD kRw = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;
// For program 1, held_access is unused because the child takes an fcntl lock instead of a handle.
// Its held_share includes delete, so the delete check below expects success.
constexpr HeldCase kHeldCases[] = {
    {"WriterSharingNothingRefusesAWriter", win::GENERIC_WRITE, 0, win::GENERIC_WRITE, 0, false},
    {"WriterSharingNothingRefusesAReader", win::GENERIC_WRITE, 0, win::GENERIC_READ, kRw, false},
    {"ReaderSharingReadRefusesAWriter", win::GENERIC_READ, win::FILE_SHARE_READ, win::GENERIC_WRITE, kRw, false},
    {"WritersSharingAllMeet", win::GENERIC_WRITE, kRw | win::FILE_SHARE_DELETE, win::GENERIC_WRITE, kRw, true},
    {"OtherProgramsLockIsNoShareMode", 0, kRw | win::FILE_SHARE_DELETE, win::GENERIC_WRITE, 0, true, 1},
    {"ReaderLetsAnotherProgramLock", win::GENERIC_READ, win::FILE_SHARE_READ, win::GENERIC_READ, kRw, true, 2},
};
class HeldByAnotherProcess : public PlatformFileTest, public ::testing::WithParamInterface<HeldCase> {};
// Opening with CREATE_ALWAYS or OPEN_EXISTING, then deleting, is checked against the cell's
// expected outcome.
TEST_P(HeldByAnotherProcess, SharingHoldsUntilTheHolderDies) {
  const HeldCase& c = GetParam();
  testsupport::WriteFile(P("f"), "abc");
  // The pipe lets the parent wait until the child really holds the file before testing anything.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  // Zero l_start and l_len cover the whole file.
  struct flock whole{};
  whole.l_type = F_RDLCK;
  // Only the child (pid 0) opens. Program 1 uses a plain open with a shared F_SETLK lock; the
  // others use the layer's Open. The descriptor or handle is never closed, so it lasts as long as
  // the child.
  const bool held = pid == 0 && (c.program == 1 ? fcntl(open(P("f").c_str(), O_RDONLY), F_SETLK, &whole) == 0
                                                : Open("f", c.held_access, c.held_share, win::OPEN_EXISTING) != INVALID_HANDLE_VALUE);
  // The child reports y or n, then pauses until SIGKILL, which keeps its handle or lock in place.
  if (pid == 0) _exit(write(ready[1], held ? "y" : "n", 1) == 1 ? pause() : 1);
  char got = 0;
  EXPECT_TRUE(read(ready[0], &got, 1) == 1 && got == 'y');
  // For program 2 the parent takes a non-blocking exclusive lockf on the whole file and releases
  // it on close. This shows the held handle does not stand in the way of another program's POSIX
  // lock.
  const int other = c.program == 2 ? open(P("f").c_str(), O_RDWR) : -1;
  EXPECT_TRUE(other < 0 || (lockf(other, F_TLOCK, 0) == 0 && close(other) == 0));
  // Writers use CREATE_ALWAYS so that a refused open can also be checked for not truncating.
  const DWORD disposition = c.access == win::GENERIC_WRITE ? win::CREATE_ALWAYS : win::OPEN_EXISTING;
  // CloseHandle(INVALID_HANDLE_VALUE) is FALSE, so the close result tells whether the open
  // succeeded, and no handle is left open.
  EXPECT_EQ(win::CloseHandle(Open("f", c.access, c.share, disposition)) != win::FALSE, c.opens);
  EXPECT_EQ(testsupport::ReadFile(P("f")), c.opens && disposition == win::CREATE_ALWAYS ? "" : "abc");  // a refused open cuts nothing
  // The delete goes through only when the holder shares delete. If it does, the file is recreated
  // below by OPEN_ALWAYS.
  EXPECT_EQ(win::DeleteFileW(W("f").c_str()) != win::FALSE, (c.held_share & win::FILE_SHARE_DELETE) != 0);
  // Reaping the killed child ensures the holder is gone before the final exclusive open.
  kill(pid, SIGKILL), waitpid(pid, nullptr, 0), close(ready[0]), close(ready[1]);
  EXPECT_TRUE(win::CloseHandle(Open("f", win::GENERIC_WRITE, 0, win::OPEN_ALWAYS)));
}
INSTANTIATE_TEST_SUITE_P(Handles, HeldByAnotherProcess, ::testing::ValuesIn(kHeldCases), testsupport::CaseName{});

// B holds or plants where A's marks could be, or A's processes differ in environment: A's first open is let be,
// the second refused. A lock folder @ or % (in the temporary folder) not A's alone refuses both, as does a lock
// file # that cannot be made; a home that cannot take the folder (missing, root's, read-only, full, no passwd
// entry) gives way to %.
struct OtherUserCase { const char* name; const char* plant; const char* env = ""; const char* first = "0";
  // plant selects how the file system is prepared, env set to "xdg" gives only the first run a
  // runtime folder, and first and second are the expected first lines of A's two runs, with note
  // appended.
  const char* second = "32"; const char* note = ""; };
// @, % and # stand for A's home lock folder, the lock folder in /tmp, and the lock file; the
// answers are rewritten to match below.
constexpr char kOwned[] = " Share modes cannot be checked: the lock folder @ belongs to another user.";
constexpr char kOpen[] = " Share modes cannot be checked: the lock folder @ is open to other users.";
constexpr char kTempOwned[] = " Share modes cannot be checked: the lock folder % belongs to another user.";
constexpr char kNoLock[] = " Share modes cannot be checked: the lock file # cannot be made (No space left on device).";
constexpr OtherUserCase kOtherUserCases[] = {{"OtherUserHoldsTheMarks", "holds"}, {"OtherUserPlantsAFile", "file"},
    {"OtherUserPlantsASymlink", "symlink"}, {"OtherUserPlantsAFolder", "folder"}, {"OtherUserPlantsAFifo", "fifo"},
    {"OtherUserMadeTheFolderFirst", "none"}, {"RuntimeFolderOnlyInTheFirst", "none", "xdg"},
    {"NoWritableHome", "nohome"}, {"HomeOwnedByRoot", "roothome"}, {"UidWithoutPasswdEntry", "nopasswd"},
    {"ReadOnlyHome", "readonly"}, {"FullHome", "full"}, {"HomeFolderOpenToOthers", "openfolder", "", "5", "5", kOpen},
    {"OtherUserOwnsTheHomeFolder", "homefolder", "", "5", "5", kOwned},
    {"SharedStickyHomeWithOtherUsersFolder", "sticky", "", "5", "5", kOwned},
    {"OtherUserMadeTheTempFolderFirst", "tempsquat", "", "5", "5", kTempOwned},
    {"LockFileCannotBeCreated", "nolockfile", "", "5", "5", kNoLock}};
class OtherUser : public PlatformFileTest, public ::testing::WithParamInterface<OtherUserCase> {};
// Needs root. It creates real users A and B, plants things where A's lock marks could go, and runs
// the TW_FILE_USER program as A twice.
TEST_P(OtherUser, NeitherRefusesNorUnguardsTheOwnersOpens) {
  const OtherUserCase& c = GetParam();
  // Ids come from the pid so that concurrent runs do not collide. For pid 100, A is 3000200 and B
  // is 3000201, and the doubling keeps pairs from different pids apart.
  const std::string plant = c.plant, env = c.env, a = std::to_string(3000000 + 2 * getpid());
  const uid_t b = std::stoul(a) + 1;
  char host[256] = {};  // the lock folder's name carries it
  // Passing size - 1 keeps a terminating NUL even if the name fills the buffer.
  EXPECT_EQ(gethostname(host, sizeof host - 1), 0);
  // For nohome and tempsquat, the home is under a folder "none" that never exists, so A's home
  // cannot hold the lock folder.
  const bool no_home = plant == "nohome" || plant == "tempsquat";
  const std::string home = P(no_home ? "none/a" : "a"), own = home + "/.tw-share-modes-" + a + "-" + host;
  const std::string tmp = "/tmp/tw-share-modes-" + a;
  struct stat st{};
  testsupport::WriteFile(P("f"), "mine");
  // The results are OR'd together, so all must be 0, including euid 0. The sticky 01777 folder
  // lets both users make entries, and "a" belongs to A (b - 1).
  ASSERT_EQ(geteuid() | chmod(dir_.c_str(), 01777) | mkdir(P("a").c_str(), 0700) | chown(P("a").c_str(), b - 1, 0), 0u)
      << "acts as two users";
  const std::string quiet = " 2>/dev/null", add = quiet + "; useradd -M -N -u ";
  // Removes users left over from an earlier run, then adds A with that home and B; -M makes no
  // home and -N no user group.
  ASSERT_EQ(std::system(("userdel twa" + a + quiet + "; userdel twb" + a + add + a + " -d " + home + " twa" + a + quiet
                         + " && useradd -M -N -u " + std::to_string(b) + " twb" + a + quiet).c_str()), 0);
  // f belongs to A with mode 0600. stat records its device and inode for the mark name built
  // below.
  ASSERT_EQ(chown(P("f").c_str(), std::stoul(a), 0) | chmod(P("f").c_str(), 0600) | stat(P("f").c_str(), &st), 0);
  // A shared_ptr holding null serves as a scope guard. Its deleter runs when the test leaves this
  // scope, even through a failed ASSERT, and unmounts, removes both users and deletes /tmp folder.
  std::shared_ptr<void> users(nullptr, [&](void*) { std::system(("umount " + home + quiet + "; userdel twa" + a + quiet
                                                                + "; userdel twb" + a).c_str()); fs::remove_all(tmp); });
  // A 64k tmpfs owned by A. nr_inodes=1 leaves only its root inode, so nothing can be created
  // ("full"). With 2, the lock folder fits but the lock file inside it does not, hence kNoLock's
  // "No space left on device".
  const std::string tmpfs = "mount -t tmpfs -o size=64k,mode=0700,uid=" + a + ",nr_inodes=";
  // readonly bind-mounts the home on itself and remounts it read-only. nopasswd deletes A's passwd
  // entry while keeping the uid in use.
  ASSERT_EQ(std::system((plant == "readonly" ? "mount --bind " + home + " " + home + " && mount -o remount,ro,bind " + home
                         : plant == "full" ? tmpfs + "1 tmpfs " + home : plant == "nolockfile" ? tmpfs + "2 tmpfs " + home
                         : plant == "nopasswd" ? "userdel twa" + a : std::string("true")).c_str()), 0);
  if (plant == "roothome" || plant == "sticky") chown(home.c_str(), 0, 0), chmod(home.c_str(), plant == "sticky" ? 01777 : 0755);
  // B makes A's /tmp fallback folder first, so it belongs to another user.
  if (plant == "tempsquat") mkdir(tmp.c_str(), 0700), chown(tmp.c_str(), b, b);
  // homefolder and sticky give the home lock folder to B. openfolder gives it to A with mode 0777.
  // nolockfile gives A its own 0700 folder on the two-inode tmpfs.
  if (plant == "homefolder" || plant == "openfolder" || plant == "sticky" || plant == "nolockfile")
    mkdir(own.c_str(), 0700), chown(own.c_str(), plant == "homefolder" || plant == "sticky" ? b : b - 1, 0),
        chmod(own.c_str(), plant == "sticky" || plant == "nolockfile" ? 0700 : 0777);
  // The mark name is the file's device and inode in hex, such as "/fd01-2a" for device 0xfd01 and
  // inode 42.
  const std::string name = "/" + (std::stringstream() << std::hex << st.st_dev << "-" << st.st_ino).str();
  std::vector<std::string> spots, made;  // B's folders A would use: in the temporary folder and the shared ones
  const std::string temp = P("tw-share-modes-" + a);
  // These are the candidate folders B can create first: the one in TMPDIR (dir_), the shared
  // /dev/shm folder and the per-user one.
  for (const std::string& folder : {temp, std::string("/dev/shm/tw-share-modes"), "/dev/shm/tw-share-modes-" + a}) {
    // mkdir succeeds only if the folder is new; only then is it handed to B, opened to all and
    // recorded for removal.
    if (mkdir(folder.c_str(), 0777) == 0) made.push_back(folder), chown(folder.c_str(), b, b), chmod(folder.c_str(), 0777);
    // Every plant except "none" puts a mark at each candidate folder that exists.
    if (plant != "none" && fs::is_directory(folder)) spots.push_back(folder + name);
  }
  for (const std::string& spot : spots) {
    // Plants a symlink to f, a folder, a fifo or an empty file; the empty if only discards the
    // result.
    if (plant == "symlink" ? symlink(P("f").c_str(), spot.c_str()) : plant == "folder" ? mkdir(spot.c_str(), 0700)
        : plant == "fifo" ? mkfifo(spot.c_str(), 0600) : close(open(spot.c_str(), O_CREAT | O_WRONLY, 0600))) {}
    // lchown gives the symlink itself to B without touching f.
    lchown(spot.c_str(), b, b), chmod(spot.c_str(), plant == "holds" ? 0666 : 0600), made.push_back(spot);
  }
  // A write lock on the first 16 bytes; OFD locks require l_pid to be 0.
  struct flock all = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 16, .l_pid = 0};
  std::vector<pid_t> pids;  // B's holder (if any), then A twice, saying in turn what they got
  std::string answers;
  // Child 0 exists only for holds and is B's holder; children 1 and 2 are A's two runs. Each
  // child's stdout is a new pipe.
  for (int i = plant == "holds" ? 0 : 1, out[2]; i < 3 && pipe(out) == 0; ++i) {
    // The holder becomes B and takes an OFD lock on every mark. Such locks belong to the open
    // description and last until it dies, so it reports "h" and pauses.
    if ((pids.emplace_back(fork())) == 0 && dup2(out[1], 1) == 1 && i == 0 && setuid(b) == 0) {
      for (const std::string& spot : spots) fcntl(open(spot.c_str(), O_RDWR), F_OFD_SETLK, &all);
      _exit(write(1, "h\n", 2) == 2 ? pause() : 1);
    }
    if (pids.back() == 0) {
      // TMPDIR makes dir_ A's temporary folder. With env "xdg", only the first run gets
      // XDG_RUNTIME_DIR, so the two runs differ in environment.
      setenv("TMPDIR", dir_.c_str(), 1), i == 1 && env == "xdg" ? setenv("XDG_RUNTIME_DIR", home.c_str(), 1)
                                                                : unsetenv("XDG_RUNTIME_DIR");
      // Exit status 3 marks a failed exec.
      execl(TW_FILE_USER, TW_FILE_USER, a.c_str(), P("f").c_str(), nullptr), _exit(3);
    }
    char line[512] = {};
    // Reads the child's first line. Children are killed only at the end, so each earlier run is
    // still alive while the next one runs.
    close(out[1]), answers += read(out[0], line, sizeof line - 1) > 0 ? line : "", close(out[0]);
  }
  // The lock file path contains own as a prefix, so it is replaced first; replacing own first
  // would leave "@" plus the name and no "#".
  for (const auto& [from, to] : {std::pair{own + name, std::string("#")}, {own, "@"}, {tmp, "%"}})
    for (size_t at; (at = answers.find(from)) != std::string::npos;) answers.replace(at, from.size(), to);
  // Expects an optional "h" line, then the first and second answers, each followed by the case's
  // note.
  EXPECT_EQ(answers, std::string(plant == "holds" ? "h\n" : "") + c.first + c.note + "\n" + c.second + c.note + "\n");
  for (pid_t pid : pids) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  // Neither user's actions may change f's content or its 0600 mode.
  EXPECT_TRUE(testsupport::ReadFile(P("f")) == "mine" && stat(P("f").c_str(), &st) == 0 && (st.st_mode & 07777) == 0600);
  // Removes what was made, including folders under /dev/shm that are outside dir_.
  for (const std::string& path : made) fs::remove_all(path);
}
INSTANTIATE_TEST_SUITE_P(Plants, OtherUser, ::testing::ValuesIn(kOtherUserCases), testsupport::CaseName{});

TEST_F(PlatformFileTest, WideAnd8BitNames) {
  // "/" is the separator; a character outside the BMP survives.
  ASSERT_TRUE(win::CreateDirectoryW(W("d\u00e9j\u00e0").c_str(), nullptr));
  // The name has an emoji outside the BMP, which becomes a surrogate pair in UTF-16.
  std::u16string name = U16(dir_) + u"/d\u00e9j\u00e0/\U0001F600 \u65e5\u672c.txt";
  HANDLE h = win::CreateFileW(name.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                              win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD put;
  win::WriteFile(h, "w", 1, &put, nullptr);
  win::CloseHandle(h);
  // On disk the name is the UTF-8 bytes of the wide name.
  EXPECT_EQ(testsupport::ReadFile(P("d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC.txt")),
            "w");

  // Under the UTF-8 ANSI code page an 8-bit name is its UTF-8 bytes.
  std::string narrow = P("caf\xC3\xA9.txt");
  h = win::CreateFileA(narrow.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW,
                       win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  win::CloseHandle(h);
  EXPECT_NE(win::GetFileAttributesW(W("caf\u00e9.txt").c_str()), win::INVALID_FILE_ATTRIBUTES);

  // Under 1252 the same file is named with the single byte E9.
  win::SetACPForTesting(1252);
  std::string latin = P("caf\xE9.txt");
  h = win::CreateFileA(latin.c_str(), win::GENERIC_READ, 0, nullptr, win::OPEN_EXISTING,
                       win::FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << "8-bit names go through the ANSI code page";
  win::CloseHandle(h);
  EXPECT_TRUE(win::DeleteFileA(latin.c_str()));
  // Reset before the check below, which uses the UTF-8 path.
  win::SetACPForTesting(win::CP_UTF8);
  EXPECT_FALSE(fs::exists(narrow));

  // A lone surrogate has no name on this side.
  std::u16string lone = W("x") + u'\xD800';
  EXPECT_EQ(win::CreateFileW(lone.c_str(), win::GENERIC_WRITE, 0, nullptr, win::CREATE_NEW, 0,
                             nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), win::ERROR_INVALID_NAME);
}

TEST_F(PlatformFileTest, AttributesDeleteAndMove) {
  testsupport::WriteFile(P("f"), "abc");
  testsupport::WriteFile(P(".hidden"), "h");
  ASSERT_TRUE(win::CreateDirectoryW(W("d").c_str(), nullptr));
  // A plain file reports ARCHIVE, a folder DIRECTORY, and a name starting with a dot adds HIDDEN.
  EXPECT_EQ(win::GetFileAttributesW(W("f").c_str()), win::FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(win::GetFileAttributesW(W("d").c_str()), win::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(win::GetFileAttributesW(W(".hidden").c_str()),
            win::FILE_ATTRIBUTE_ARCHIVE | win::FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(win::GetFileAttributesW(W("nope").c_str()), win::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(win::GetFileAttributesW(W("nope/deeper").c_str()), win::INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), win::ERROR_PATH_NOT_FOUND);

  // Read-only: set, seen, refused for delete, cleared.
  ASSERT_TRUE(win::SetFileAttributesW(W("f").c_str(), win::FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(win::GetFileAttributesW(W("f").c_str()),
            win::FILE_ATTRIBUTE_ARCHIVE | win::FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(win::DeleteFileW(W("f").c_str()));
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  ASSERT_TRUE(win::SetFileAttributesW(W("f").c_str(), win::FILE_ATTRIBUTE_NORMAL));
  EXPECT_EQ(win::GetFileAttributesW(W("f").c_str()), win::FILE_ATTRIBUTE_ARCHIVE);

  // Delete: a folder is not a file; a missing file is 2.
  EXPECT_FALSE(win::DeleteFileW(W("d").c_str()));
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
  EXPECT_FALSE(win::DeleteFileW(W("nope").c_str()));
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_NOT_FOUND);

  // Move: refuses an existing target unless asked to replace it.
  testsupport::WriteFile(P("g"), "ggg");
  EXPECT_FALSE(win::MoveFileExW(W("f").c_str(), W("g").c_str(), 0));
  EXPECT_EQ(GetLastError(), win::ERROR_ALREADY_EXISTS);
  EXPECT_EQ(testsupport::ReadFile(P("g")), "ggg");
  EXPECT_TRUE(win::MoveFileExW(W("f").c_str(), W("g").c_str(), win::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(testsupport::ReadFile(P("g")), "abc");
  EXPECT_FALSE(fs::exists(P("f")));
  // Without REPLACE_EXISTING a move to a new name succeeds, here into a subfolder.
  EXPECT_TRUE(win::MoveFileExW(W("g").c_str(), W("d/moved").c_str(), 0));
  EXPECT_EQ(testsupport::ReadFile(P("d/moved")), "abc");
  EXPECT_FALSE(win::MoveFileExW(W("g").c_str(), W("h").c_str(), 0));
  EXPECT_EQ(GetLastError(), win::ERROR_FILE_NOT_FOUND);
  // A read-only target is not replaced.
  testsupport::WriteFile(P("r"), "r");
  // The file is made read-only through chmod, not through SetFileAttributesW.
  ASSERT_EQ(chmod(P("r").c_str(), 0444), 0);
  EXPECT_FALSE(win::MoveFileExW(W("d/moved").c_str(), W("r").c_str(),
                                win::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), win::ERROR_ACCESS_DENIED);
}

TEST_F(PlatformFileTest, TempPathAndTempNames) {
  // The caller's TMPDIR is saved so it can be restored at the end.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);

  char16_t buf[win::MAX_PATH + 1];
  // The returned length excludes the NUL, and the path ends with "/".
  DWORD n = win::GetTempPathW(win::MAX_PATH + 1, buf);
  EXPECT_EQ(U8(std::u16string(buf, n)), dir_ + "/");
  // Too small: the size needed, with the NUL.
  EXPECT_EQ(win::GetTempPathW(3, buf), n + 1);

  std::u16string folder(buf, n);
  char16_t name1[win::MAX_PATH], name2[win::MAX_PATH];
  // "tmpXYZ" keeps only "tmp", so both names start with dir_/tmp.
  ASSERT_NE(win::GetTempFileNameW(folder.c_str(), u"tmpXYZ", 0, name1), 0u);
  ASSERT_NE(win::GetTempFileNameW(folder.c_str(), u"tmp", 0, name2), 0u);
  std::string p1 = U8(name1), p2 = U8(name2);
  EXPECT_NE(p1, p2);
  for (const std::string& p : {p1, p2}) {
    EXPECT_EQ(p.rfind(dir_ + "/tmp", 0), 0u) << p;  // prefix cut to 3 characters
    EXPECT_EQ(p.substr(p.size() - 4), ".TMP");
    EXPECT_TRUE(fs::is_regular_file(p));
    EXPECT_EQ(fs::file_size(p), 0u);
  }
  // With a unique number only the name is formed.
  char16_t name3[win::MAX_PATH];
  // A nonzero unique number is returned as given and written in uppercase hex: 0x1A2B gives
  // "ab1A2B.TMP". No file is created.
  EXPECT_EQ(win::GetTempFileNameW(U16(dir_).c_str(), u"ab", 0x1A2B, name3), 0x1A2Bu);
  EXPECT_EQ(U8(name3), dir_ + "/ab1A2B.TMP");
  EXPECT_FALSE(fs::exists(U8(name3)));

  // A missing folder returns 0 and sets last error 267.
  EXPECT_EQ(win::GetTempFileNameW(W("missing").c_str(), u"tmp", 0, name3), 0u);
  EXPECT_EQ(GetLastError(), 267u);

  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The first, a middle or the last write of a copy over a file that takes no rename fails or is interrupted. An
// upload ("r") or a resume ("h") of its other name in a process of its own meanwhile is refused.
struct Fault { const char* name; const char* call; int err; bool existed = false; const char* racer = nullptr; };
// Without a call, f is hard-linked to g. With a call, f instead carries a user xattr, and every
// call to that function fails.
constexpr Fault kInPlaceCases[] = {{"HardLinkedTarget", nullptr, 0}, {"RenameRefused", "rename", EXDEV},
    {"AttributeCannotBeCarried", "fsetxattr", ENOTSUP}, {"HardLinkedTargetAndAnUpload", nullptr, 0, false, "r"},
    {"HardLinkedTargetAndAResume", nullptr, 0, false, "h"}};
// Runs TW_FILE_USER as the current euid on path with mode how, returns the first line it prints,
// then kills and reaps it.
std::string OpenElsewhere(const std::string& path, const char* how) {
  int out[2];
  const pid_t pid = pipe(out) == 0 ? fork() : -1;
  const std::string me = std::to_string(geteuid());
  if (pid == 0) dup2(out[1], 1), execl(TW_FILE_USER, TW_FILE_USER, me.c_str(), path.c_str(), how, nullptr), _exit(3);
  char line[512] = {};
  close(out[1]), (void)!read(out[0], line, sizeof line - 1), close(out[0]), kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  return line;
}
// The parameters are the case, the number of the pwrite that fails (0 for none), and whether that
// failure is an interruption.
class ReplacedInPlace : public PlatformFileTest, public ::testing::WithParamInterface<std::tuple<Fault, int, bool>> {};
TEST_P(ReplacedInPlace, LeavesTheOldOrTheNewContentWhole) {
  const auto& [c, nth, interrupted] = GetParam();
  // The old and new contents differ in size and seed, so a partial copy can be told from either.
  const std::string old_bytes = testsupport::RandomBytes(150000, 5), new_bytes = testsupport::RandomBytes(200000, 6);
  testsupport::WriteFile(P("f"), old_bytes), testsupport::WriteFile(P("new.TMP"), new_bytes);
  // Sets an xattr on f when the case fails a call, otherwise hard-links g to f.
  ASSERT_EQ(c.call ? setxattr(P("f").c_str(), "user.origin", "x", 1, 0) : link(P("f").c_str(), P("g").c_str()), 0);
  // armed[0] fails every one of the first 1000 calls to c.call, and armed[1] fails only the nth
  // pwrite.
  fault::armed[0] = {c.call, 1, 1000, c.err, 0}, fault::armed[1] = {"pwrite", nth, nth, interrupted ? -1 : EIO, 0};
  std::string raced = "32\n";
  // At the first write the racer opens g, the same file as f, from its own process; it must give
  // the same answer as when nobody races.
  if (c.racer) fault::during = [&, racer = c.racer] { raced = OpenElsewhere(P("g"), racer); };
  const bool done = win::ReplaceFileW(W("f").c_str(), W("new.TMP").c_str(), nullptr, 0, nullptr, nullptr);
  // Disarmed before the checks, so their file calls run normally.
  fault::armed[0] = fault::armed[1] = {};
  // Success is expected only when no write fails: nth 0, or 8, which the copy never reaches. On
  // failure f keeps the old bytes whole.
  EXPECT_TRUE(done == (nth == 0 || nth > 7) && testsupport::ReadFile(P("f")) == (done ? new_bytes : old_bytes));
  // On success new.TMP has been used up, on failure it remains; either way no ".old" file is left
  // behind.
  EXPECT_TRUE(fs::exists(P("new.TMP")) != done && !fs::exists(P("new.TMP.old")));
  // The copy happens in place, so the hard link survives and f and g remain the same file.
  EXPECT_TRUE(c.call || fs::equivalent(P("f"), P("g")));
  EXPECT_EQ(raced, "32\n");
}
// Five cases × five write numbers × two modes make 50 tests.
INSTANTIATE_TEST_SUITE_P(EachWrite, ReplacedInPlace, ::testing::Combine(::testing::ValuesIn(kInPlaceCases),
                         ::testing::Values(0, 1, 4, 7, 8), ::testing::Bool()), testsupport::CaseName{});
// A check after the open fails: the file it created goes. An interrupted cut is retried.
constexpr Fault kOpenFaultCases[] = {{"CreatedFileGoesWhenItsStatusFails", "fstat", EIO, false},
    {"InterruptedTruncateIsRetried", "ftruncate", EINTR, true}};
class OpenFault : public PlatformFileTest, public ::testing::WithParamInterface<Fault> {};
TEST_P(OpenFault, LeavesNothingOfItsMakingOrSucceeds) {
  const Fault& c = GetParam();
  if (c.existed) testsupport::WriteFile(P("f"), "abc");
  // Only the first call of the chosen function fails.
  fault::armed[0] = {c.call, 1, 1, c.err, 0};
  // CloseHandle of INVALID_HANDLE_VALUE is FALSE, so this tells whether the open succeeded,
  // without leaving a handle.
  const bool opened = win::CloseHandle(Open("f", win::GENERIC_WRITE, 0, win::CREATE_ALWAYS)) != win::FALSE;
  fault::armed[0] = {};
  // The open succeeds, and the file exists, exactly when it existed beforehand.
  EXPECT_TRUE(opened == c.existed && fs::exists(P("f")) == c.existed);
  EXPECT_TRUE(!c.existed || testsupport::ReadFile(P("f")).empty());
}
INSTANTIATE_TEST_SUITE_P(Faults, OpenFault, ::testing::ValuesIn(kOpenFaultCases), testsupport::CaseName{});

}  // namespace
