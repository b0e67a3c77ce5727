#include "foundation/file_replacement.h"

#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/file_handle.h"
#include "platform/file.h"
#include "platform/random.h"

namespace tw {

namespace {

constexpr char16_t kSuffix[] = u".download.TMP";
constexpr char kFormatCreate[] = "Cannot create a temporary file in \"%s\" for file \"%s\": %s.";
constexpr char kFormatReplace[] =
    "Cannot replace file \"%s\" with its new content from \"%s\": %s.";
constexpr char kTextNewKept[] =
    " The file keeps its old content; the new content stays in \"%s\".";
constexpr char kTextBothKept[] =
    " The old content could not be put back and is kept in \"%s%s\"; the new content stays in "
    "\"%s\".";

struct CauseText {
  win::DWORD code;
  const char* text;
};
constexpr CauseText kCauses[] = {
    {win::ERROR_FILE_NOT_FOUND, "the file does not exist"},
    {win::ERROR_PATH_NOT_FOUND, "a folder on the way does not exist"},
    {win::ERROR_ACCESS_DENIED, "access is denied"},
    {win::ERROR_SHARING_VIOLATION, "the file is in use"},
    {win::ERROR_FILE_EXISTS, "another file of that name is in the way"},
    {win::ERROR_ALREADY_EXISTS, "another file of that name is in the way"},
    {win::ERROR_DISK_FULL, "the disk is full"},
    {win::ERROR_INVALID_NAME, "the name is not valid"},
    {win::ERROR_WRITE_FAULT, "the device failed to write"},
};

void Describe(ByteString* error, const char* format, const char* first, const char* second,
              win::DWORD code) {
  if (error == nullptr) return;
  ByteString cause;
  for (const CauseText& c : kCauses) {
    if (c.code == code) cause.SetText(c.text);
  }
  if (cause.empty()) cause.Format("system error %u", static_cast<unsigned>(code));
  error->Format(format, first, second, cause.c_str());
}

int AppendWide(ByteString& out, const char16_t* text, size_t chars) {
  return out.Append(text, static_cast<int>(chars * sizeof(char16_t)));
}

constexpr win::DWORD kShareAll = win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
// The longest name of one folder entry the file systems here take, in bytes.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kRandomChars = 8;
constexpr int kNameAttempts = 16;
constexpr char kRandomAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// UTF-8 bytes of one UTF-16 unit (a surrogate counts half of its pair's four).
size_t Utf8Bytes(char16_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  return c >= 0xD800 && c < 0xE000 ? 2 : 3;
}

bool FillRandomName(char16_t* out, size_t n) {
  win::HCRYPTPROV provider = 0;
  uint8_t bytes[kRandomChars];
  if (n > sizeof bytes ||
      !win::CryptAcquireContextA(&provider, nullptr, nullptr, win::PROV_RSA_FULL, win::CRYPT_VERIFYCONTEXT)) {
    return false;
  }
  const bool ok = win::CryptGenRandom(provider, static_cast<win::DWORD>(n), bytes);
  win::CryptReleaseContext(provider, 0);
  for (size_t i = 0; ok && i < n; ++i) out[i] = static_cast<char16_t>(kRandomAlphabet[bytes[i] % 36]);
  return ok;
}

// A new empty file, for its owner alone, named folder + the start of base + "." + random letters
// + kSuffix: created only where no file of that name exists, so a file of anyone else's is never
// taken, and cut so that the name stays within the system's limit. 0 with the name in *chosen
// and the file held in *held, or the platform error.
win::DWORD CreateFresh(const char16_t* folder, size_t folder_chars, const char16_t* base,
                       size_t base_chars, ByteString* chosen, win::HANDLE* held) {
  static constexpr char16_t kNul = 0;
  const size_t suffix_chars = std::char_traits<char16_t>::length(kSuffix);
  const size_t room = kMaxNameBytes - 1 - kRandomChars - suffix_chars;
  size_t keep = 0;
  for (size_t bytes = 0; keep < base_chars && bytes + Utf8Bytes(base[keep]) <= room; ++keep) {
    bytes += Utf8Bytes(base[keep]);
  }
  if (keep > 0 && keep < base_chars && base[keep - 1] >= 0xD800 && base[keep - 1] < 0xDC00) --keep;
  win::DWORD code = win::ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < kNameAttempts && code == win::ERROR_FILE_EXISTS; ++attempt) {
    char16_t tag[1 + kRandomChars] = {u'.'};
    if (!FillRandomName(tag + 1, kRandomChars)) return win::ERROR_NOT_ENOUGH_MEMORY;
    chosen->Reset();
    int rc = AppendWide(*chosen, folder, folder_chars);
    if (rc == kOk) rc = AppendWide(*chosen, base, keep);
    if (rc == kOk) rc = AppendWide(*chosen, tag, 1 + kRandomChars);
    if (rc == kOk) rc = AppendWide(*chosen, kSuffix, suffix_chars);
    if (rc == kOk) rc = AppendWide(*chosen, &kNul, 1);
    if (rc != kOk) return win::ERROR_NOT_ENOUGH_MEMORY;
    // The new content is the owner's alone until the commit gives it the target's mode and owner.
    *held = win::CreateFileW(chosen->wide(), 0, kShareAll, win::OwnerOnlySecurity(), win::CREATE_NEW,
                             win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*held != win::INVALID_HANDLE_VALUE) return 0;
    *held = nullptr;
    code = win::GetLastError();
    if (code == win::ERROR_ALREADY_EXISTS) code = win::ERROR_FILE_EXISTS;
  }
  chosen->Reset();
  return code != 0 ? code : win::ERROR_ACCESS_DENIED;
}

bool Exists(const char16_t* path) {
  return win::GetFileAttributesW(path) != win::INVALID_FILE_ATTRIBUTES;
}

void Release(win::HANDLE* held) {
  if (*held != nullptr) win::CloseHandle(*held);
  *held = nullptr;
}

}  // namespace

int FileReplacement::Begin(const FilePath& target, ByteString* error) {
  Discard();
  ByteString widened;
  const char16_t* wide = target.wide();
  if (!target.is_wide()) {
    if (WidenName(target.narrow(), 0, widened) != kOk) {
      Describe(error, kFormatCreate, ".", target.Utf8(), win::ERROR_INVALID_NAME);
      return kFileOpenWriteFailed;
    }
    wide = widened.wide();
  }
  const size_t length = std::char_traits<char16_t>::length(wide);
  size_t base = length;
  while (base > 0 && wide[base - 1] != u'/') --base;

  ByteString chosen;
  win::DWORD failure = CreateFresh(wide, base, wide + base, length - base, &chosen, &held_);
  if (failure != 0) {
    // A folder the process cannot add to: the temporary folder, with the path's hash in the name
    // so that files of one name in different folders are told apart.
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < length; ++i) hash = (hash ^ wide[i]) * 16777619u;
    char16_t folder[win::MAX_PATH];
    const win::DWORD n = win::GetTempPathW(win::MAX_PATH, folder);
    char hex[10];
    std::snprintf(hex, sizeof hex, "%08x.", hash);
    std::u16string name(wide + base, length - base);
    name.insert(0, std::u16string(hex, hex + 9));
    if (n == 0 || n >= win::MAX_PATH ||
        CreateFresh(folder, n, name.data(), name.size(), &chosen, &held_) != 0) {
      FilePath place;
      place.SetWide(base > 0 ? std::u16string(wide, base).c_str() : u".");
      Describe(error, kFormatCreate, place.Utf8(), target.Utf8(), failure);
      return kFileOpenWriteFailed;
    }
  }
  int rc = temp_.SetWide(chosen.wide());
  if (rc == kOk) rc = target_.SetWide(wide);
  if (rc != kOk) {
    win::DeleteFileW(chosen.wide());
    Release(&held_);
    temp_ = FilePath();
    return rc;
  }
  slot_ = win::RegisterTempFileForRemoval(temp_.wide());
  return kOk;
}

int FileReplacement::Commit(ByteString* error) {
  if (!active()) return kOk;
  bool done = win::ReplaceFileW(target_.wide(), temp_.wide(), nullptr, 0, nullptr, nullptr);
  // A file removed while the transfer ran: the complete download takes its name, as a new file
  // with the access any new file gets.
  if (!done && win::GetLastError() == win::ERROR_FILE_NOT_FOUND) {
    done = stand_in::SetNewFileMode(held_) &&
           win::MoveFileExW(temp_.wide(), target_.wide(), win::MOVEFILE_WRITE_THROUGH);
  }
  if (!done) {
    const win::DWORD cause = win::GetLastError();
    Describe(error, kFormatReplace, target_.Utf8(), temp_.Utf8(), cause);
    // The new bytes are not thrown away with a failure to put them in place.
    if (!Exists(temp_.wide())) {
      Discard();
      return kFileWriteFailed;
    }
    std::u16string kept_old(temp_.wide());
    for (const char* c = win::kReplacedContentSuffix; *c != '\0'; ++c) {
      kept_old.push_back(static_cast<char16_t>(*c));
    }
    ByteString more;
    if (Exists(kept_old.c_str())) {
      more.Format(kTextBothKept, temp_.Utf8(), win::kReplacedContentSuffix, temp_.Utf8());
    } else {
      more.Format(kTextNewKept, temp_.Utf8());
    }
    if (error != nullptr) error->AppendText(more.c_str());
    Forget();
    return kFileWriteFailed;
  }
  // The temporary name went with the rename; another transfer may already use it again.
  Forget();
  return kOk;
}

void FileReplacement::Forget() {
  win::UnregisterTempFile(slot_);
  slot_ = -1;
  temp_ = FilePath();
  Release(&held_);
}

void FileReplacement::Discard() {
  if (!active()) return;
  win::DeleteFileW(temp_.wide());
  win::UnregisterTempFile(slot_);
  slot_ = -1;
  temp_ = FilePath();
  Release(&held_);
}

void RemoveReplacementTempFiles() { win::RemoveRegisteredTempFiles(); }

}  // namespace tw
