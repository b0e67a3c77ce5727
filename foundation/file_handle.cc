/*
 * Wraps one platform file handle in FileHandle and adds name-based file helpers on top of the
 * platform calls. Every name passes through Name::Prepare, which picks the wide or 8-bit call. The
 * open methods route through three templates that each take a lambda doing the actual open, so
 * opening by name and by FilePath follow one set of access, sharing and disposition rules. Each
 * open first closes whatever the object holds, and a failed open leaves it closed. Reads and
 * writes loop in pieces of at most kMaxChunk, and EnsureWritable ties the helpers to an
 * ExtractOwner's events.
 */
#include "foundation/file_handle.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/codepage.h"
#include "platform/handle.h"

namespace tw {
namespace {

// One platform read or write moves at most this much.
constexpr size_t kMaxChunk = 1u << 30;
// Longest temporary folder, in characters, that MakeTempFileName accepts from the platform; a
// longer one gives kFileNoTempFolder.
constexpr size_t kMaxTempFolderChars = 259;
// The only five attribute bits GetFileAttributeFlags passes on; everything else the platform
// reports is masked off.
constexpr uint32_t kReportedAttributes = win::FILE_ATTRIBUTE_DIRECTORY |
                                         win::FILE_ATTRIBUTE_HIDDEN | win::FILE_ATTRIBUTE_SYSTEM |
                                         win::FILE_ATTRIBUTE_READONLY |
                                         win::FILE_ATTRIBUTE_ARCHIVE;
// Sharing for read opens and for appending to an existing file, so other readers and writers can
// keep the file open alongside.
constexpr uint32_t kShareReadWrite = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE;

// Platform errors that mean a name is plainly absent: file and path not found, invalid drive,
// drive not ready, invalid name.
constexpr win::DWORD kAbsentErrors[] = {2, 3, 15, 21, 123};

// Opening of the text CreatePathDirectories builds, followed by the failing prefix and a closing
// quote.
constexpr char kCannotCreateDirectoryText[] = "Could not create directory \"";
// This text and the next frame the name in EnsureWritable's report of a read-only file.
constexpr char kReadOnlyTextStart[] = "File ";
constexpr char kReadOnlyTextEnd[] = " exists and is readonly.";
// Followed by the name when EnsureWritable's trial create fails.
constexpr char kUnableToWriteText[] = "Unable to write file: ";

// How a name reaches the platform: wide from a code page, wide as UTF-8, or 8-bit.
struct Name {
  // Holds the converted wide name; filled whenever is_wide is true.
  ByteString wide;
  // Points at the caller's text, not a copy, so the caller's string must outlive this Name; it
  // stays null when a code page is given.
  const char* narrow = nullptr;
  // Chooses between the wide and 8-bit platform calls in every user of Name.
  bool is_wide = false;
  // A null name becomes "". Only the code-page branch can fail; without a code page the result is
  // always kOk, and Utf8PathToWide alone decides whether the wide form is used.
  int Prepare(const char* name, unsigned cp) {
    if (name == nullptr) name = "";
    if (cp != 0) {
      is_wide = true;
      return WidenName(name, cp, wide);
    }
    is_wide = Utf8PathToWide(name, wide);
    narrow = name;
    return kOk;
  }
};

// Issues the open through whichever form Prepare chose, with no security attributes or template
// file.
win::HANDLE OpenPrepared(const Name& n, uint32_t access, uint32_t share, uint32_t disposition,
                         uint32_t attributes) {
  if (n.is_wide) {
    return win::CreateFileW(n.wide.wide(), access, share, nullptr, disposition, attributes,
                            nullptr);
  }
  return win::CreateFileA(n.narrow, access, share, nullptr, disposition, attributes, nullptr);
}

// Same as OpenPrepared for a FilePath, which already carries its own wide or narrow form.
win::HANDLE OpenFilePath(const FilePath& path, uint32_t access, uint32_t share,
                         uint32_t disposition, uint32_t attributes) {
  if (path.is_wide()) {
    return win::CreateFileW(path.wide(), access, share, nullptr, disposition, attributes, nullptr);
  }
  return win::CreateFileA(path.narrow(), access, share, nullptr, disposition, attributes,
                          nullptr);
}

// Moves the handle's position; position is optional, and on failure it is left untouched.
bool SeekHandle(win::HANDLE h, int64_t offset, uint32_t origin, int64_t* position) {
  win::LARGE_INTEGER distance{offset};
  win::LARGE_INTEGER result{0};
  if (!win::SetFilePointerEx(h, distance, &result, origin)) return false;
  if (position != nullptr) *position = result.QuadPart;
  return true;
}

// Never returns 0, so callers can keep 0 to mean success even when the platform left no error code
// set.
int PlatformError() {
  int code = static_cast<int>(win::GetLastError());
  return code != 0 ? code : static_cast<int>(win::ERROR_INVALID_PARAMETER);
}

// A failed conversion is reported through the last error as ERROR_INVALID_NAME, so callers that
// inspect GetLastError see an invalid name rather than a leftover code.
win::DWORD AttributesByName(const char* name, unsigned cp) {
  Name n;
  if (n.Prepare(name, cp) != kOk) {
    win::SetLastError(win::ERROR_INVALID_NAME);
    return win::INVALID_FILE_ATTRIBUTES;
  }
  return n.is_wide ? win::GetFileAttributesW(n.wide.wide()) : win::GetFileAttributesA(n.narrow);
}

// The three ways of opening for reading, writing and appending, by name or by path.
template <class Opener>
int OpenForRead(win::HANDLE& handle, int64_t offset, Opener open) {
  // An existing file only; offset 0 skips the seek, so a new handle starts at the file's start.
  handle = open(win::GENERIC_READ, kShareReadWrite, win::OPEN_EXISTING,
                win::FILE_ATTRIBUTE_NORMAL);
  if (handle == win::INVALID_HANDLE_VALUE) return kFileOpenReadFailed;
  // A seek failure closes the handle again so the caller never holds a half-opened file.
  if (offset != 0 && !SeekHandle(handle, offset, win::FILE_BEGIN, nullptr)) {
    win::CloseHandle(handle);
    handle = win::INVALID_HANDLE_VALUE;
    return kFileSeekFailed;
  }
  return kOk;
}

template <class Opener>
int OpenForWrite(win::HANDLE& handle, int64_t offset, Opener open) {
  // A positive offset rewrites inside an existing file without truncating it; 0 or a negative
  // offset both take the create-or-truncate branch below.
  if (offset > 0) {
    handle = open(win::GENERIC_READ | win::GENERIC_WRITE, 0, win::OPEN_EXISTING,
                  win::FILE_ATTRIBUTE_NORMAL);
    if (handle == win::INVALID_HANDLE_VALUE) return kFileOpenWriteFailed;
    if (!SeekHandle(handle, offset, win::FILE_BEGIN, nullptr)) {
      win::CloseHandle(handle);
      handle = win::INVALID_HANDLE_VALUE;
      return kFileSeekFailed;
    }
    return kOk;
  }
  // Unshared and CREATE_ALWAYS: an existing file is cut to zero length.
  handle = open(win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, win::FILE_ATTRIBUTE_NORMAL);
  return handle == win::INVALID_HANDLE_VALUE ? kFileOpenWriteFailed : kOk;
}

template <class Opener>
int OpenForAppend(win::HANDLE& handle, Opener open) {
  // First try a brand-new file, unshared; any failure, not only an existing file, falls through to
  // opening the existing one.
  handle = open(win::GENERIC_WRITE, 0, win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL);
  if (handle != win::INVALID_HANDLE_VALUE) return kOk;
  // The existing file is shared for reading and writing, unlike the new-file case above.
  handle = open(win::GENERIC_READ | win::GENERIC_WRITE, kShareReadWrite, win::OPEN_EXISTING,
                win::FILE_ATTRIBUTE_NORMAL);
  if (handle == win::INVALID_HANDLE_VALUE) return kFileOpenWriteFailed;
  // A failed move to the end is reported as an open failure, not as kFileSeekFailed.
  if (!SeekHandle(handle, 0, win::FILE_END, nullptr)) {
    win::CloseHandle(handle);
    handle = win::INVALID_HANDLE_VALUE;
    return kFileOpenWriteFailed;
  }
  return kOk;
}

}  // namespace

// A conversion failure sets ERROR_NO_UNICODE_TRANSLATION as the last error, so callers can tell it
// apart from a failed open.
win::HANDLE OpenFileByName(const char* name, unsigned cp, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t attributes) {
  Name n;
  if (n.Prepare(name, cp) != kOk) {
    win::SetLastError(win::ERROR_NO_UNICODE_TRANSLATION);
    return win::INVALID_HANDLE_VALUE;
  }
  return OpenPrepared(n, access, share, disposition, attributes);
}

// ---- FileHandle ----

int FileHandle::OpenReadText(const char* name, int64_t offset, unsigned cp) {
  // Closing first means a failed open below leaves the object closed rather than holding its
  // previous file.
  Close();
  Name n;
  if (n.Prepare(name, cp) != kOk) return kFileOpenReadFailed;
  // The lambda captures n by reference; it is only used inside this call, while n is still alive.
  return OpenForRead(handle_, offset, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenPrepared(n, a, s, d, f);
  });
}

int FileHandle::OpenWriteText(const char* name, int64_t offset, unsigned cp) {
  Close();
  Name n;
  if (n.Prepare(name, cp) != kOk) return kFileOpenWriteFailed;
  return OpenForWrite(handle_, offset, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenPrepared(n, a, s, d, f);
  });
}

int FileHandle::OpenAppendText(const char* name) {
  Close();
  Name n;
  if (n.Prepare(name, 0) != kOk) return kFileOpenWriteFailed;
  // Always uses code page 0, so the name follows the UTF-8 or 8-bit rule.
  return OpenForAppend(handle_, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenPrepared(n, a, s, d, f);
  });
}

int FileHandle::CreateWithAttributes(const FilePath& path, uint32_t flags) {
  // Flags 0 means normal attributes at offset 0, which OpenWrite already does.
  if (flags == 0) return OpenWrite(path, 0);
  Close();
  handle_ = OpenFilePath(path, win::GENERIC_WRITE, 0, win::CREATE_ALWAYS, flags);
  return IsOpen() ? kOk : kFileOpenWriteFailed;
}

int FileHandle::CreateNew(const FilePath& path, uint32_t flags) {
  Close();
  // Fails when the name already exists, so an existing file is never overwritten here.
  handle_ = OpenFilePath(path, win::GENERIC_WRITE, 0, win::CREATE_NEW,
                         flags != 0 ? flags : win::FILE_ATTRIBUTE_NORMAL);
  return IsOpen() ? kOk : kFileOpenWriteFailed;
}

int FileHandle::OpenRead(const FilePath& path, int64_t offset) {
  Close();
  return OpenForRead(handle_, offset, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenFilePath(path, a, s, d, f);
  });
}

int FileHandle::OpenWrite(const FilePath& path, int64_t offset) {
  Close();
  return OpenForWrite(handle_, offset, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenFilePath(path, a, s, d, f);
  });
}

int FileHandle::OpenAppend(const FilePath& path) {
  Close();
  return OpenForAppend(handle_, [&](uint32_t a, uint32_t s, uint32_t d, uint32_t f) {
    return OpenFilePath(path, a, s, d, f);
  });
}

int FileHandle::OpenHeld(const FilePath& path) {
  Close();
  // Shares reading only: while this handle is open, other opens that ask for write access fail.
  handle_ = OpenFilePath(path, win::GENERIC_READ | win::GENERIC_WRITE, win::FILE_SHARE_READ,
                         win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  return IsOpen() ? kOk : kFileOpenReadFailed;
}

int FileHandle::ShareOpen(const FileHandle& held) {
  Close();
  // Takes the object behind held's handle and registers a second handle for it; no object found
  // means failure.
  auto file = win::LookupHandle(held.handle_);
  if (file == nullptr) return kFileOpenWriteFailed;
  handle_ = win::RegisterHandle(std::move(file));
  // A handle that was registered but cannot be moved to its end is closed again below.
  if (IsOpen() && SeekHandle(handle_, 0, win::FILE_END, nullptr)) return kOk;
  Close();
  return kFileOpenWriteFailed;
}

int FileHandle::Read(void* buffer, size_t n) {
  if (!IsOpen()) return kFileNotOpen;
  auto* out = static_cast<uint8_t*>(buffer);
  size_t total = 0;
  while (total < n) {
    // Each platform call gets at most kMaxChunk bytes, which fits in a DWORD; for example 3 GiB
    // takes three calls of 1 GiB when each is filled.
    size_t chunk = n - total < kMaxChunk ? n - total : kMaxChunk;
    win::DWORD got = 0;
    if (!win::ReadFile(handle_, out + total, static_cast<win::DWORD>(chunk), &got, nullptr)) {
      Close();
      return kFileReadFailed;
    }
    // Zero bytes read means the file ended before n; closing here lets the caller see the short
    // read and not retry on the same handle.
    if (got == 0) {
      Close();
      return kFileShortRead;
    }
    total += got;
  }
  return kOk;
}

int FileHandle::ReadSome(void* buffer, size_t n, size_t* got) {
  *got = 0;
  if (!IsOpen()) return kFileNotOpen;
  // A single call: fewer than n bytes, or 0 at end of file, still returns kOk with the count in
  // *got.
  size_t chunk = n < kMaxChunk ? n : kMaxChunk;
  win::DWORD count = 0;
  if (!win::ReadFile(handle_, buffer, static_cast<win::DWORD>(chunk), &count, nullptr)) {
    Close();
    return kFileReadFailed;
  }
  *got = count;
  return kOk;
}

int FileHandle::Write(const void* buffer, size_t n) {
  if (!IsOpen()) return kFileNotOpen;
  const auto* in = static_cast<const uint8_t*>(buffer);
  size_t total = 0;
  while (total < n) {
    size_t chunk = n - total < kMaxChunk ? n - total : kMaxChunk;
    win::DWORD put = 0;
    // Zero bytes written is treated as failure, so the loop cannot spin forever without progress.
    if (!win::WriteFile(handle_, in + total, static_cast<win::DWORD>(chunk), &put, nullptr) ||
        put == 0) {
      const win::DWORD cause = win::GetLastError();  // the caller names it: a full disk
      Close();
      win::SetLastError(cause);
      return kFileWriteFailed;
    }
    total += put;
  }
  return kOk;
}

int64_t FileHandle::GetSize() {
  win::LARGE_INTEGER size{0};
  // A closed handle also gives -1.
  if (!IsOpen() || !win::GetFileSizeEx(handle_, &size)) return -1;
  return size.QuadPart;
}

int64_t FileHandle::Seek(int64_t offset, uint32_t origin) {
  int64_t position = -1;
  // The returned position is taken from the platform, so Seek(0, FILE_CURRENT) reports the current
  // offset.
  if (!IsOpen() || !SeekHandle(handle_, offset, origin, &position)) return -1;
  return position;
}

// Safe to call repeatedly: after the first call the handle is invalid and nothing happens.
int FileHandle::Close() {
  if (handle_ != win::INVALID_HANDLE_VALUE) {
    win::CloseHandle(handle_);
    handle_ = win::INVALID_HANDLE_VALUE;
  }
  return kOk;
}

// ---- file functions ----

bool FileExists(const char* name) {
  // Sharing read only means the open fails, so the result is false, when another handle holds the
  // file open for writing; a directory also fails a plain open like this one.
  win::HANDLE h = OpenFileByName(name, 0, win::GENERIC_READ, win::FILE_SHARE_READ,
                                 win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL);
  if (h == win::INVALID_HANDLE_VALUE) return false;
  win::CloseHandle(h);
  return true;
}

bool PathExists(const char* name) {
  // Any attribute read that succeeds counts as existing, directories included.
  if (AttributesByName(name, 0) != win::INVALID_FILE_ATTRIBUTES) return true;
  win::DWORD err = win::GetLastError();
  // Only the listed errors mean absent; any other failure, such as access denied, counts as
  // existing.
  for (win::DWORD absent : kAbsentErrors) {
    if (err == absent) return false;
  }
  return true;
}

uint32_t GetFileAttributeFlags(const char* name, unsigned cp) {
  win::DWORD attributes = AttributesByName(name, cp);
  // An existing file carrying none of the five reported flags also yields 0.
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return 0;
  return attributes & kReportedAttributes;
}

int ClearReadOnly(const char* name, unsigned cp) {
  Name n;
  // A failed conversion is returned as the platform's invalid-name code, not as one of the file
  // codes.
  if (n.Prepare(name, cp) != kOk) return static_cast<int>(win::ERROR_INVALID_NAME);
  win::DWORD attributes =
      n.is_wide ? win::GetFileAttributesW(n.wide.wide()) : win::GetFileAttributesA(n.narrow);
  if (attributes == win::INVALID_FILE_ATTRIBUTES) return PlatformError();
  // Already writable: no attribute write is attempted.
  if (!(attributes & win::FILE_ATTRIBUTE_READONLY)) return kOk;
  // Keeps every other attribute bit as it was.
  attributes &= ~win::FILE_ATTRIBUTE_READONLY;
  bool ok = n.is_wide ? win::SetFileAttributesW(n.wide.wide(), attributes)
                      : win::SetFileAttributesA(n.narrow, attributes);
  return ok ? kOk : PlatformError();
}

uint64_t GetFileSizeByName(const char* name, unsigned cp) {
  win::HANDLE h = OpenFileByName(name, cp, win::GENERIC_READ, kShareReadWrite, win::OPEN_EXISTING,
                                 win::FILE_ATTRIBUTE_NORMAL);
  // A file that cannot be opened and an empty file both give 0.
  if (h == win::INVALID_HANDLE_VALUE) return 0;
  win::LARGE_INTEGER size{0};
  bool ok = win::GetFileSizeEx(h, &size);
  win::CloseHandle(h);
  return ok ? static_cast<uint64_t>(size.QuadPart) : 0;
}

int DeleteFileByName(const char* name, unsigned cp) {
  Name n;
  if (n.Prepare(name, cp) != kOk) return static_cast<int>(win::ERROR_INVALID_NAME);
  bool ok = n.is_wide ? win::DeleteFileW(n.wide.wide()) : win::DeleteFileA(n.narrow);
  return ok ? kOk : PlatformError();
}

// Converts folder and prefix to wide form, has the platform create a unique empty file, then
// converts the name back to 8-bit in back_cp. back_cp defaults to the ANSI page for the system
// temp folder, and becomes UTF-8 when a folder given without a code page was taken as UTF-8.
int MakeTempFileName(ByteString& out, const char* prefix, const char* folder, unsigned cp) {
  ByteString folder_wide;
  unsigned back_cp = cp;
  if (folder == nullptr || folder[0] == 0) {
    char16_t temp[win::MAX_PATH + 1];
    win::DWORD chars = win::GetTempPathW(win::MAX_PATH + 1, temp);
    if (chars == 0 || chars > kMaxTempFolderChars) return kFileNoTempFolder;
    // GetTempPathW's count leaves out the terminator, so one more character is stored; for a
    // 5-character path that is 12 bytes.
    int rc = folder_wide.Set(temp, static_cast<int>((chars + 1) * sizeof(char16_t)));
    if (rc != kOk) return rc;
    if (back_cp == 0) back_cp = win::CP_ACP;
  } else {
    Name n;
    if (n.Prepare(folder, cp) != kOk) return kErrTextConversion;
    if (n.is_wide) {
      if (int rc = folder_wide.Assign(n.wide); rc != kOk) return rc;
      if (cp == 0) back_cp = win::CP_UTF8;
    } else if (int rc = WidenName(folder, win::CP_ACP, folder_wide); rc != kOk) {
      return rc;
    }
  }
  Name pre;
  if (pre.Prepare(prefix, cp) != kOk) return kErrTextConversion;
  ByteString prefix_wide;
  if (pre.is_wide) {
    if (int rc = prefix_wide.Assign(pre.wide); rc != kOk) return rc;
  } else if (int rc = WidenName(pre.narrow, win::CP_ACP, prefix_wide); rc != kOk) {
    return rc;
  }

  char16_t name[win::MAX_PATH + 1];
  // With 0 as the unique number, the platform creates the file itself, so a success here leaves a
  // new empty file on disk.
  if (win::GetTempFileNameW(folder_wide.wide(), prefix_wide.wide(), 0, name) == 0) {
    return kFileNoTempName;
  }
  int chars = 0;
  while (name[chars] != 0) ++chars;
  if (back_cp == win::CP_ACP) back_cp = win::GetACP();
  int used_default = 0;
  // The platform does not accept a used-default flag for UTF-8 or UTF-7, so one is passed only for
  // other code pages.
  bool is_utf = back_cp == win::CP_UTF8 || back_cp == win::CP_UTF7;
  int n = win::WideCharToMultiByte(back_cp, 0, name, chars, nullptr, 0, nullptr,
                                   is_utf ? nullptr : &used_default);
  // A character with no form in back_cp would give a name that does not match the file, so the
  // just-created file is deleted before failing.
  if (n <= 0 || used_default) {
    win::DeleteFileW(name);
    return kErrTextConversion;
  }
  if (int rc = out.Resize(n); rc != kOk) {
    win::DeleteFileW(name);
    return rc;
  }
  // Fills the n bytes sized by the measuring call above.
  win::WideCharToMultiByte(back_cp, 0, name, chars, out.data(), n, nullptr, nullptr);
  return kOk;
}

int TempFileFailureText(ByteString& out, int code, const char* folder) {
  struct Cause {
    win::DWORD error;
    const char* text;
  };
  static constexpr Cause kCauses[] = {
      {win::ERROR_FILE_NOT_FOUND, "the folder does not exist"},
      {win::ERROR_PATH_NOT_FOUND, "the folder does not exist"},
      {267, "it is not a folder"},
      {win::ERROR_ACCESS_DENIED, "access is denied"},
      {111, "the temporary file's name would be longer than 259 characters"},
      {win::ERROR_DISK_FULL, "the disk is full"},
  };
  // Must run right after the failing MakeTempFileName, before other platform calls change the last
  // error.
  const win::DWORD error = win::GetLastError();
  // A conversion failure always names that cause; otherwise the first matching platform error
  // applies, and "system error N" is used when none matches.
  const char* cause = code == kErrTextConversion ? "the name has no form in the code page" : nullptr;
  for (const Cause& c : kCauses) {
    if (cause == nullptr && c.error == error) cause = c.text;
  }
  char number[32];
  std::snprintf(number, sizeof number, "system error %u", static_cast<unsigned>(error));
  return out.Format("Cannot make a temporary file in \"%s\": %s.",
                    folder == nullptr || *folder == 0 ? "the temporary folder" : folder,
                    cause != nullptr ? cause : number);
}

int ReadFileToString(const char* name, ByteString& text) {
  FileHandle file;
  int rc = file.OpenReadText(name, 0, 0);
  if (rc != kOk) return rc;
  int64_t size = file.GetSize();
  if (size < 0) return kFileReadFailed;
  // ByteString is sized by int, so a file of INT_MAX bytes or more is refused before any
  // allocation.
  if (size >= INT_MAX) return kErrOutOfMemory;
  rc = text.Resize(static_cast<int>(size));
  if (rc != kOk) return rc;
  // An empty file resizes to 0 and reads nothing, returning kOk; a file that shrinks after GetSize
  // ends in kFileShortRead.
  return file.Read(text.data(), static_cast<size_t>(size));
}

int CreateDirectoryByName(const char* name, unsigned cp) {
  if (name == nullptr) name = "";
  // An existing folder is success at once; an existing file falls through, CreateDirectory fails,
  // and the check below returns the error.
  win::DWORD attributes = AttributesByName(name, cp);
  if (attributes != win::INVALID_FILE_ATTRIBUTES &&
      (attributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
    return kOk;
  }
  Name n;
  if (n.Prepare(name, cp) != kOk) return static_cast<int>(win::ERROR_INVALID_NAME);
  bool ok = n.is_wide ? win::CreateDirectoryW(n.wide.wide(), nullptr)
                      : win::CreateDirectoryA(n.narrow, nullptr);
  if (ok) return kOk;
  int err = PlatformError();
  // The server and share pieces of a network name cannot be made and need not be.
  if (name[0] == '\\' && name[1] == '\\') return kOk;
  // Made meanwhile by someone else is fine; a file in the way is not.
  attributes = AttributesByName(name, cp);
  // Success only when the name now exists and is a folder; a file of that name keeps the platform
  // error.
  if (err == static_cast<int>(win::ERROR_ALREADY_EXISTS) &&
      attributes != win::INVALID_FILE_ATTRIBUTES && (attributes & win::FILE_ATTRIBUTE_DIRECTORY)) {
    return kOk;
  }
  return err;
}

int CreatePathDirectories(const char* path, unsigned cp, ByteString* error_text) {
  if (path == nullptr) return kOk;
  size_t len = std::strlen(path);
  ByteString level;
  // Starting at 1 skips a leading separator; for "a/b/c.txt" the folders "a" and "a/b" are made,
  // never the file's own piece.
  for (size_t i = 1; i < len; ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    if (path[i - 1] == '/' || path[i - 1] == '\\') continue;  // empty piece
    // The prefix up to, but not including, this separator.
    if (int rc = level.Set(path, static_cast<int>(i)); rc != kOk) return rc;
    if (CreateDirectoryByName(level.c_str(), cp) != kOk) {
      if (error_text != nullptr) {
        error_text->SetText(kCannotCreateDirectoryText);
        error_text->AppendString(level);
        error_text->AppendText("\".");
      }
      return kFileCannotCreateDirectory;
    }
  }
  return kOk;
}

int EnsureWritable(ByteString& name, unsigned cp, ExtractOwner& owner) {
  uint32_t attributes = GetFileAttributeFlags(name.c_str(), cp);
  // Only names that report at least one flag reach the owner's overwrite question.
  if (attributes != 0) {
    if (!owner.ConfirmOverwrite(name)) return kFileSkip;
    attributes = GetFileAttributeFlags(name.c_str(), cp);  // the owner may have renamed it
  }
  ByteString text;
  if (attributes & win::FILE_ATTRIBUTE_READONLY) {
    if (owner.OverwriteReadOnly()) {
      // The result is ignored; a failure to clear shows up in the trial create below.
      ClearReadOnly(name.c_str(), cp);
    } else {
      text.SetText(kReadOnlyTextStart);
      text.AppendString(name);
      text.AppendText(kReadOnlyTextEnd);
      // When the owner lets the error pass, control goes on to the trial create.
      if (!owner.ReportError(kFileExtractFailed, text.c_str())) return kFileExtractFailed;
    }
  }
  FileHandle probe;
  // Creates or truncates the file, so after success an existing file is empty; the handle is
  // closed straight away.
  int rc = probe.OpenWriteText(name.c_str(), 0, cp);
  probe.Close();
  // A seek failure does not count as a failure to write.
  if (rc != kOk && rc != kFileSeekFailed) {
    text.SetText(kUnableToWriteText);
    text.AppendString(name);
    // An owner that lets the failure pass turns it into kFileSkip, so the file is left out rather
    // than written.
    return owner.ReportError(kFileExtractFailed, text.c_str()) ? kFileSkip : kFileExtractFailed;
  }
  return kOk;
}

}  // namespace tw
