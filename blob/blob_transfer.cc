// Blob data transfer: creating blobs, single-request and automatic block uploads, blocks and
// block lists, append blocks, pages, and downloads with ranges and resumption.
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "blob/blob_client.h"
#include "blob/service_words.h"
#include "crypto/symmetric/random_source.h"
#include "foundation/file_handle.h"
#include "foundation/text_conversion.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace tw {

namespace {

// Error codes raised by this file itself; each is returned to the caller and also set, with one of
// the texts below, through TransferFailed or SetErrorTextCode.
constexpr int kErrAborted = 606;
constexpr int kErrLocalFileExists = 608;
constexpr int kErrNoDownloadTempFile = 610;
constexpr int kErrLocalFileAccess = 611;
constexpr int kErrUploadStream = 612;
constexpr unsigned kUtf8CodePage = 65001;

constexpr char kTextInterrupted[] = "Interrupted.";
constexpr char kTextContainerMissing[] = "The Container property must be set before calling this method.";
constexpr char kTextBlobMissing[] = "Blob must be specified when calling this method.";
constexpr char kTextBlockBlobMissing[] = "BlockBlob must be specified when calling this method.";
constexpr char kTextAppendBlobMissing[] = "AppendBlob must be specified when calling this method.";
constexpr char kTextPageBlobMissing[] = "PageBlob must be specified when calling this method.";
constexpr char kTextBlockIdMissing[] = "BlockId must be specified when calling this method.";
constexpr char kTextIdMissing[] = "Id must be specified when calling this method.";
constexpr char kTextBlobType[] = "BlobType must be 0, 1, or 2.";
constexpr char kTextBlockListType[] = "BlockListType must be 0, 1, or 2.";
constexpr char kTextPageBlobSize[] =
    "When creating a page blob, PageBlobSize must be greater than or equal to 0, and a multiple "
    "of 512.";
constexpr char kTextWriteOffset[] =
    "WriteOffset must be greater than or equal to 0, and a multiple of 512.";
constexpr char kTextByteOffset[] =
    "ByteOffset must be greater than or equal to 0, and a multiple of 512.";
constexpr char kTextPageCount[] = "PageCount must be greater than or equal to 1.";
constexpr char kTextPageCountTooLarge[] = "PageCount reaches past the largest byte offset.";
constexpr char kTextPageDataTooLarge[] = "The page data reaches past the largest byte offset.";
constexpr char kTextNotBlockBlob[] = "The specified blob is not a block blob.";
constexpr char kTextMalformedList[] = "Malformed block list string.";
constexpr char kTextMalformedItem[] =
    "Malformed block list string; each item must begin with \"C:\", \"U:\", or \"L:\".";
constexpr char kTextMalformedId[] = "Malformed block string; each item must include a block Id.";
constexpr char kTextAborted[] = "Upload was aborted by user.";
constexpr char kTextLocalFileExists[] = "LocalFile exists and Overwrite is set to False.";
// A body kept in BlobData that announces no length, with no TransferredDataLimit, stops here.
constexpr int64_t kMaxUnannouncedBlobData = 32 * 1024 * 1024;
constexpr char kTextNoDownloadTempFile[] =
    "DownloadTempFile must be specified when resuming download of an encrypted file.";
constexpr char kTextStreamSeekable[] = "Upload stream must support seeking.";
constexpr char kTextStreamSeek[] = "Failed to seek upload stream to StartByte.";
constexpr char kTextRangeFormat[] = "The Range property's value is not formatted correctly.";
constexpr char kTextRangeStart[] =
    "The StartByte property must be less than the size of the byte range specified by the Range "
    "property.";
// CheckResumeFile builds its message from this prefix, the quoted path, and exactly one of the
// suffix texts that follow, chosen by what the open and size check found.
constexpr char kFormatResumeStart[] = "Cannot resume the download at StartByte %lld: file ";
constexpr char kTextResumeMissing[] = " does not exist, so there is nothing to resume.";
constexpr char kTextReadInUse[] = " for reading: it is in use by another program.";
constexpr char kTextReadSocket[] =
    " for reading: it is a socket or a device that takes no open, not a regular file.";
constexpr char kTextShrank[] = ": the file shrank while it was being uploaded.";
// UploadData uses this only after a failed plain file upload whose file size, measured again,
// differs from the size the request was signed with.
constexpr char kFormatChanged[] =
    "File \"%s\" changed during the upload: it held %lld bytes when the upload began and %lld "
    "at its end.";
constexpr char kTextResumeInUse[] = " is in use by another program; resume once it is closed.";
constexpr char kTextResumeUnreadable[] = " cannot be read (system error %u).";
constexpr char kTextResumeSize[] = " holds %lld bytes; a download resumes where its file ends.";
constexpr char kTextResumeCoverage[] =
    "Cannot resume the upload: the block collection does not hold the bytes before StartByte.";

// Ten characters long: PutBlockList keeps only header names longer than ten, so a bare prefix with
// no metadata name after it is skipped.
constexpr char kMetaPrefix[] = "x-ms-meta-";

// The blob's settings a block list commit carries over to the new content. The old Content-MD5
// describes other bytes and is never among them.
constexpr const char* kCarriedSettings[][2] = {
    {"Cache-Control", "x-ms-blob-cache-control"},
    {"Content-Disposition", "x-ms-blob-content-disposition"},
    {"Content-Encoding", "x-ms-blob-content-encoding"},
    {"Content-Language", "x-ms-blob-content-language"},
    {"Content-Type", "x-ms-blob-content-type"},
};

// Null and "" are treated alike, so callers can pass either for an unset argument.
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// A lower-case GUID text of 16 random bytes, fields read as the platform's GUID lays them out.
int MakeBlockId(ByteString& out) {
  // Bytes 0 to 3 are read little-endian into the first field, and bytes 4 to 7 into two 16-bit
  // fields. For example, random bytes 01 02 03 04 give the field "04030201"; bytes 8 to 15 are
  // printed in order. The text is always 36 characters, so every fragment id of an upload has the
  // same length before and after Base64.
  ByteString bytes;
  int rc = FillRandom(16, bytes);
  if (rc != kOk) return rc;
  const uint8_t* b = bytes.bytes();
  const uint32_t d1 = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  const unsigned d2 = b[4] | (b[5] << 8);
  const unsigned d3 = b[6] | (b[7] << 8);
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", d1, d2, d3,
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out.SetText(text);
}

// Builds before + "name" + after and stops at the first failed step, returning its code. For
// example, ("Cannot open file ", "a.txt", " for writing.") gives: Cannot open file "a.txt" for
// writing.
int QuotedFileText(ByteString& out, const char* before, const char* name, const char* after) {
  int rc = out.SetText(before);
  if (rc == kOk) rc = out.AppendByte('"');
  if (rc == kOk) rc = out.AppendText(name);
  if (rc == kOk) rc = out.AppendByte('"');
  if (rc == kOk) rc = out.AppendText(after);
  return rc;
}

// Why an open file cannot take part in a transfer: "" for a regular file; a pipe has no size
// before it is read, and a device is not where a download's bytes can be kept.
const char* NotRegularFile(win::HANDLE file, bool write) {
  // The write flag only picks the wording. A pipe or device is refused either way, and every type
  // other than disk or pipe gets the device text.
  switch (win::GetFileType(file)) {
    case win::FILE_TYPE_DISK: return "";
    case win::FILE_TYPE_PIPE:
      return write ? " for writing: it is a pipe, not a regular file."
                   : " for reading: it is a pipe, not a regular file, so its size is not known.";
    default:
      return write ? " for writing: it is a device, not a regular file."
                   : " for reading: it is a device, not a regular file, so its size is not known.";
  }
}

// A handle that asks for no access: it stands in the way of no other.
win::HANDLE OpenToIdentify(const FilePath& path) {
  // Access 0 with every share mode lets the type and identity be read even while another program
  // has the file open with exclusive access.
  constexpr win::DWORD kShareAll =
      win::FILE_SHARE_READ | win::FILE_SHARE_WRITE | win::FILE_SHARE_DELETE;
  return path.is_wide() ? win::CreateFileW(path.wide(), 0, kShareAll, nullptr, win::OPEN_EXISTING,
                                           win::FILE_ATTRIBUTE_NORMAL, nullptr)
                        : win::CreateFileA(path.narrow(), 0, kShareAll, nullptr, win::OPEN_EXISTING,
                                           win::FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Accepts only a non-empty run of ASCII digits; "" and "1a" give false and leave *value untouched.
// The check before each step ensures v * 10 + digit cannot exceed INT64_MAX, so a 20-digit number
// fails instead of wrapping.
bool ParseDecimal(const char* p, const char* end, int64_t* value) {
  if (p == end) return false;
  int64_t v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    if (v > (INT64_MAX - (*p - '0')) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  *value = v;
  return true;
}

}  // namespace

// Checks only; the download itself opens the file later. An existing file is refused unless
// Overwrite is set or a resume (StartByte > 0) will append to it. The probe opens for append, so
// an existing file's bytes are not truncated.
int BlobClient::CheckLocalFileWritable() {
  const char* name = local_file_name_.Utf8();
  const bool existed = PathExists(name);
  // A positive StartByte means the download continues an existing file, so its presence is
  // expected there.
  if (existed && !overwrite_ && start_byte_ <= 0) {
    SetErrorTextCode(kErrLocalFileExists, kTextLocalFileExists);
    return kErrLocalFileExists;
  }
  const char* special = "";
  if (existed) {
    const win::HANDLE file = OpenToIdentify(local_file_name_);
    // The file is identified before the probe because opening a pipe or device for append could
    // block or consume it.
    if (file != win::INVALID_HANDLE_VALUE) special = NotRegularFile(file, true);
    if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  }
  FileHandle probe;
  if (*special != '\0' || probe.OpenAppend(local_file_name_) != kOk) {
    ByteString text;
    QuotedFileText(text, "Cannot open file ", name, *special != '\0' ? special : " for writing.");
    SetErrorTextCode(kErrLocalFileAccess, text.c_str());
    return kErrLocalFileAccess;
  }
  probe.Close();
  // The probe created a file that was not there; it is removed so a refused or failed download
  // leaves no empty file behind.
  if (!existed) DeleteFileByName(name, kUtf8CodePage);
  return kOk;
}

// Redirects the download into the replacement's temporary file. The original stays untouched until
// FinishReplacingDownload commits. Any failure here discards the temporary file before returning.
int BlobClient::StartReplacingDownload(FileReplacement& replacement) {
  ByteString text;
  int rc = replacement.Begin(local_file_name_, &text);
  // A failed open of the temporary file is reported as a local file access error, with the text
  // Begin wrote.
  if (rc == kFileOpenWriteFailed) return TransferFailed(kErrLocalFileAccess, text.c_str());
  if (rc == kOk) rc = SetLocalFileWide(replacement.temp().wide());
  if (rc == kOk) return kOk;
  replacement.Discard();
  return TransferFailed(rc, nullptr);
}

// Called once the request has ended. A failed download discards the temporary file and keeps the
// original rc; a complete one is committed over the original, and a failed commit is reported with
// Commit's text.
int BlobClient::FinishReplacingDownload(FileReplacement& replacement, int rc) {
  if (rc != kOk) {
    replacement.Discard();
    return rc;
  }
  ByteString text;
  if (replacement.Commit(&text) != kOk) return TransferFailed(kErrLocalFileAccess, text.c_str());
  return kOk;
}

// Confirms the downloaded file is still at its name after the request. When the request recorded
// an identity (local_file_known_), the file there must have the same volume serial and 64-bit
// index; otherwise it only has to open.
int BlobClient::CheckWrittenFile() {
  win::HANDLE file = OpenToIdentify(local_file_name_);
  win::BY_HANDLE_FILE_INFORMATION info;
  bool same = file != win::INVALID_HANDLE_VALUE && win::GetFileInformationByHandle(file, &info);
  if (file != win::INVALID_HANDLE_VALUE) win::CloseHandle(file);
  // Without bytes there was no handle to take the file from: its name must still be there.
  if (same && local_file_known_) {
    // The two 32-bit halves form one index. For example, high 1 and low 2 give 0x100000002.
    const uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    same = info.dwVolumeSerialNumber == local_file_volume_ && index == local_file_index_;
  }
  if (same) return kOk;
  ByteString text;
  QuotedFileText(text, "Cannot open file ", local_file_name_.Utf8(), " for writing.");
  return TransferFailed(kErrLocalFileAccess, text.c_str());
}

// A file that cannot be opened here is left as it is; the call reports nothing.
void BlobClient::GiveNewFileSecurity() {
  win::HANDLE file = OpenToIdentify(local_file_name_);
  if (file == win::INVALID_HANDLE_VALUE) return;
  stand_in::SetNewFileMode(file);
  win::CloseHandle(file);
}

// The file must hold exactly StartByte bytes. On success it stays open in held so the request
// appends through that handle. On any mismatch it is closed and a message is built. For example,
// StartByte 1000 against an 800-byte file says the file holds 800 bytes.
int BlobClient::CheckResumeFile(const FilePath& path, FileHandle& held) {
  int64_t size = -1;
  win::DWORD cause = 0;
  // One open both checks the file and keeps it: two resumes at once would otherwise both append.
  if (held.OpenHeld(path) == kOk) {
    size = held.GetSize();
  } else {
    // The error code is taken right after the failed open, before any other call can overwrite it.
    cause = win::GetLastError();
  }
  if (size == start_byte_) return kOk;
  held.Close();
  // Appending anywhere but at the file's end would leave a hole or a second copy of some bytes.
  ByteString before;
  ByteString after;
  int rc = before.Format(kFormatResumeStart, static_cast<long long>(start_byte_));
  if (rc == kOk) {
    if (size >= 0) {
      rc = after.Format(kTextResumeSize, static_cast<long long>(size));
    } else if (cause == win::ERROR_SHARING_VIOLATION) {
      rc = after.SetText(kTextResumeInUse);
    } else if (cause != 0 && cause != win::ERROR_FILE_NOT_FOUND &&
               cause != win::ERROR_PATH_NOT_FOUND) {
      rc = after.Format(kTextResumeUnreadable, static_cast<unsigned>(cause));
    } else {
      rc = after.SetText(kTextResumeMissing);
    }
  }
  ByteString text;
  if (rc == kOk) rc = QuotedFileText(text, before.c_str(), path.Utf8(), after.c_str());
  // If formatting the message failed, a null text makes TransferFailed fall back to the default
  // text for the code.
  return TransferFailed(kErrRestInvalidValue, rc == kOk ? text.c_str() : nullptr);
}

// Clears the headers and query parameters prepared for the request, so they do not leak into the
// next call. It returns the code so callers can return it in one statement; a null text uses the
// code's default text.
int BlobClient::TransferFailed(int code, const char* text) {
  ClearRequestState();
  SetErrorTextCode(code, text ? text : ::tw::DefaultErrorText(code));
  return code;
}

bool BlobClient::EncryptionConfigured() const {
  // Any one of password, IV or key turns encryption on.
  return !encryption_password_.empty() || !encryption_iv_.empty() || !encryption_key_.empty();
}

// size is passed through so the encrypted file's length can replace the plain one; the ciphertext
// is what gets sent.
int BlobClient::EncryptUploadToTempFile(ByteString& temp_file, int64_t* size) {
  return EncryptUploadData(temp_file, size);
}

int BlobClient::DecryptDownload() { return DecryptDownloadedData(); }

// Skips empty slots and empty names. A name without the prefix gets it (the check is
// case-sensitive): "owner" becomes "x-ms-meta-owner", while "x-ms-meta-owner" is sent unchanged.
// On a failure, headers already added stay in place.
int BlobClient::AddMetadataHeaders(const ByteStringPairArray& items) {
  ByteString name;
  for (int i = 0; i < items.Count(); ++i) {
    const ByteStringPair* item = items.At(i);
    if (item == nullptr || item->first.empty()) continue;
    int rc = kOk;
    // name is reset on each pass so a prefix or name from the previous item is not carried over.
    name.Reset();
    if (!item->first.StartsWith(kMetaPrefix)) rc = name.SetText(kMetaPrefix);
    if (rc == kOk) rc = name.AppendString(item->first);
    if (rc == kOk) rc = AddHeader(name.c_str(), item->second.c_str());
    if (rc != kOk) return rc;
  }
  return kOk;
}

// Validates the id and the type range before touching the collection. A failure inside AddBlock
// only sets the error text and leaves the request state as it is.
int BlobClient::AddBlockChecked(const char* id, int block_type) {
  if (Empty(id)) return TransferFailed(kErrRestInvalidValue, kTextIdMissing);
  if (block_type < kBlockCommitted || block_type > kBlockLatest) {
    return TransferFailed(kErrRestInvalidValue, kTextBlockListType);
  }
  const int rc = AddBlock(id, block_type);
  if (rc != kOk) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  return rc;
}

// ---- Upload sources ----

int BlobClient::UploadDataSize(int64_t* size) {
  // The source is chosen in a fixed order: a stream source, then LocalFile, then BlobData.
  // Whichever is set first decides, even if the others are set too.
  if (upload_source_ != nullptr) {
    *size = static_cast<int64_t>(upload_source_->GetSize());
    return kOk;
  }
  if (local_file_name_.Length() > 0) {
    // Opened once for the call: the body is read from the handle its size came from.
    FileHandle& file = upload_file_;
    // The open handle stays in upload_file_, so a later UploadDataSize in the same call reuses it
    // instead of reopening. UploadData adopts it and SendPieces takes it over.
    if (!file.IsOpen() && file.OpenRead(local_file_name_, 0) != kOk) {
      const win::DWORD code = win::GetLastError();
      ByteString text;
      QuotedFileText(text, "Cannot open file ", local_file_name_.Utf8(),
                     code == win::ERROR_SHARING_VIOLATION ? kTextReadInUse
                     : code == win::ERROR_NOT_SUPPORTED   ? kTextReadSocket
                                                          : " for reading.");
      return TransferFailed(kErrLocalFileAccess, text.c_str());
    }
    // Pipes and devices are refused after opening and the handle is closed, so a later attempt
    // opens afresh.
    if (const char* special = NotRegularFile(file.handle(), false); *special != '\0') {
      file.Close();
      ByteString text;
      QuotedFileText(text, "Cannot open file ", local_file_name_.Utf8(), special);
      return TransferFailed(kErrLocalFileAccess, text.c_str());
    }
    *size = file.GetSize();
    return kOk;
  }
  *size = blob_data_.length();
  return kOk;
}

// Measures the source and encrypts it to a temporary file when allowed. SetUploadSource then
// decides between a memory body and a streamed one, the request is sent, and the temporary file is
// deleted whatever the outcome.
int BlobClient::UploadData(const char* url, bool encryption_allowed) {
  UploadSourceHold hold(upload_file_);
  int64_t size = 0;
  int rc = UploadDataSize(&size);
  if (rc != kOk) return rc;
  ByteString temp_file;
  // An empty file or buffer is sent as it is. A stream source is always encrypted, since its
  // reported size alone does not decide.
  if (encryption_allowed && EncryptionConfigured() && (size > 0 || upload_source_ != nullptr)) {
    rc = EncryptUploadToTempFile(temp_file, &size);
    if (rc != kOk) return rc;
  }
  bool from_memory = true;
  rc = SetUploadSource(temp_file.c_str(), &from_memory);
  if (rc != kOk) {
    if (!temp_file.empty()) DeleteFileByName(temp_file.c_str(), static_cast<unsigned>(GetCodePage()));
    return TransferFailed(rc, nullptr);
  }
  // For a plain LocalFile upload, the request takes the handle that was measured, so the body and
  // its signed length come from one open file.
  if (!from_memory && temp_file.empty() && upload_source_ == nullptr) AdoptAttachedHandle(upload_file_);
  StartUploadProgress(size);
  if (from_memory) {
    rc = SendRequest(url, kRestVerbPut, blob_data_.data(), blob_data_.length(), false);
  } else {
    // A streamed body carries the measured length, which is the encrypted length when a temporary
    // file is sent.
    signer_.SetContentLength(size);
    rc = SendRequest(url, kRestVerbPut, nullptr, 0, false);
  }
  EndProgress(false);
  if (!temp_file.empty()) DeleteFileByName(temp_file.c_str(), static_cast<unsigned>(GetCodePage()));
  // A file that another program wrote to meanwhile went out with its first length: its size
  // says more of a refusal than the service, which sees a body that is not the one signed.
  if (rc != kOk && temp_file.empty() && !from_memory && upload_source_ == nullptr) {
    int64_t now = -1;
    if (FileHandle after; after.OpenRead(local_file_name_, 0) == kOk) now = after.GetSize();
    if (now >= 0 && now != size) {
      ByteString text;
      text.Format(kFormatChanged, local_file_name_.Utf8(), static_cast<long long>(size),
                  static_cast<long long>(now));
      rc = TransferFailed(kErrLocalFileAccess, text.c_str());
    }
  }
  return rc;
}

// ---- Blocks ----

int BlobClient::PutBlockData(const char* blob, const char* id, const void* piece, int length,
                             bool has_piece, ByteString* sent_id) {
  UploadSourceHold hold(upload_file_);
  Resendable resend(*this);
  ByteString url;
  int rc = BuildRequestUrl(container_.c_str(), blob, &url);
  if (rc != kOk) return rc;
  ByteString wire_id;
  // The id is encoded before the query is built, so the blockid parameter and sent_id hold the
  // same text.
  rc = encode_block_ids_ ? Base64Encode(wire_id, id, static_cast<int>(std::strlen(id)), false, 64,
                                        false)
                         : wire_id.SetText(id);
  if (rc == kOk) rc = SetQueryParam("comp", "block");
  if (rc == kOk) rc = SetQueryParam("blockid", wire_id.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc != kOk) return TransferFailed(rc, nullptr);
  int64_t size = length;
  if (has_piece) {
    rc = SendRequest(url.c_str(), kRestVerbPut, piece, length, false);
  } else {
    // The body's size is measured here too so the recorded block gets its length. UploadData
    // measures again through the same held handle.
    rc = UploadDataSize(&size);
    if (rc != kOk) return rc;
    // UploadData runs its own requests; the query and headers above ride along.
    rc = UploadData(url.c_str(), false);
  }
  if (rc != kOk) return rc;
  if (sent_id != nullptr) sent_id->Assign(wire_id);
  if (auto_add_blocks_) {
    BlockRecord record;
    record.block_type = kBlockUncommitted;
    // Sizes above INT32_MAX are clamped; for example, a 3 GiB body is recorded as 2147483647.
    record.size = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    rc = record.id.SetText(id);
    // Inserting at Count appends, so the collection keeps upload order, and that is the order
    // PutBlockList commits.
    if (rc == kOk) rc = blocks_.InsertCopy(blocks_.Count(), record);
    if (rc != kOk) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  }
  return rc;
}

int BlobClient::PutBlock(const char* block_blob, const char* block_id, ByteString* sent_id) {
  // sent_id is cleared first, so any failed call leaves it empty rather than holding an earlier
  // id.
  if (sent_id != nullptr) sent_id->Reset();
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(block_blob)) return TransferFailed(kErrBlobMissing, kTextBlockBlobMissing);
  if (Empty(block_id)) return TransferFailed(kErrRestInvalidValue, kTextBlockIdMissing);
  return PutBlockData(block_blob, block_id, nullptr, 0, false, sent_id);
}

// The automatic path needs every fragment recorded and encoded whatever the caller's settings, so
// both flags are forced on and restored on every path. On success StartByte advances by the
// fragment length, so it always marks where a resumed upload would continue.
int BlobClient::UploadBlockFragment(const void* piece, int length) {
  const bool saved_auto_add = auto_add_blocks_;
  const bool saved_encode = encode_block_ids_;
  auto_add_blocks_ = true;
  encode_block_ids_ = true;
  ByteString id;
  int rc = MakeBlockId(id);
  if (rc != kOk) {
    TransferFailed(rc, nullptr);
  } else {
    rc = PutBlockData(upload_blob_name_.c_str(), id.c_str(), piece, length, true, nullptr);
    if (rc == kOk) start_byte_ += length;
  }
  auto_add_blocks_ = saved_auto_add;
  encode_block_ids_ = saved_encode;
  return rc;
}

// Reads the blob with a HEAD request, then commits the collection with a Put Block List whose body
// is a BlockList element. A non-empty list text first replaces the collection. The HEAD result
// supplies the ETag, the lease state and, unless this is a fresh commit, the metadata and settings
// carried over.
int BlobClient::PutBlockList(const char* block_blob, const char* block_list) {
  Resendable resend(*this);
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(block_blob)) return TransferFailed(kErrBlobMissing, kTextBlockBlobMissing);

  // The list text is checked whole before anything is sent or the collection changes.
  std::vector<std::pair<int, std::string>> parsed;
  // The text is split at any character of the separator property; with an empty separator the
  // whole text is one item. Empty items are skipped. For example, with "," the text "C:a,,U:b"
  // gives a committed "a" and an uncommitted "b". "X:a" is a malformed item, "C:" lacks an id, and
  // "," alone yields no items and a malformed list.
  if (!Empty(block_list)) {
    const char* separators = block_list_separator_.c_str();
    const char* p = block_list;
    while (true) {
      const size_t n = *separators ? std::strcspn(p, separators) : std::strlen(p);
      if (n > 0) {
        const std::string item(p, n);
        int type = -1;
        if (n >= 2 && item[1] == ':') {
          type = item[0] == 'C' ? kBlockCommitted
                 : item[0] == 'U' ? kBlockUncommitted
                 : item[0] == 'L' ? kBlockLatest
                                  : -1;
        }
        if (type < 0) return TransferFailed(kErrRestInvalidValue, kTextMalformedItem);
        if (n == 2) return TransferFailed(kErrRestInvalidValue, kTextMalformedId);
        parsed.emplace_back(type, item.substr(2));
      }
      // The end of the text stops the walk; otherwise p moves past the item and the one separator
      // that ended it.
      if (p[n] == '\0') break;
      p += n + 1;
    }
    if (parsed.empty()) return TransferFailed(kErrRestInvalidValue, kTextMalformedList);
  }

  ByteString url;
  int rc = BuildRequestUrl(container_.c_str(), block_blob, &url);
  if (rc != kOk) return rc;

  // The raw capture is cleared and kept across the HEAD and PUT unless a caller such as
  // AutomaticBlockUpload already owns it. Only the owner turns it off again.
  const bool own_capture = !keep_capture_;
  if (own_capture) {
    keep_capture_ = true;
    ClearRawCapture();
  }
  // Every exit after this point goes through finish, which restores the capture flag and clears
  // the request state, including the exits after a TransferFailed.
  auto finish = [&](int code) {
    if (own_capture) keep_capture_ = false;
    ClearRequestState();
    return code;
  };

  // The blob's present state, read without the caller's extra headers.
  ByteString saved_headers;
  rc = saved_headers.Assign(other_headers_property_);
  if (rc != kOk) return finish(TransferFailed(rc, nullptr));
  other_headers_property_.Reset();
  // The caller's If-Match applies to the HEAD as well, so a stale ETag fails before anything
  // changes.
  rc = AddHeaderIfSet("If-Match", if_match_.c_str());
  if (rc == kOk) rc = SendRequest(url.c_str(), kRestVerbHead, nullptr, 0, false);
  // The caller's extra headers are restored before the commit, so they go with the PUT only.
  other_headers_property_.Assign(saved_headers);
  bool exists = false;
  ByteString etag;
  bool leased = false;
  ByteStringPairArray old_metadata;
  ByteStringPairArray old_settings;
  if (rc == kOk) {
    exists = true;
    const ParsedHeaderStore& headers = parsed_headers();
    // A blob of another type is refused. A missing type header is tolerated, so the existing blob
    // is treated as a block blob.
    if (std::strcmp(headers.Find("x-ms-blob-type"), "BlockBlob") != 0 &&
        !Empty(headers.Find("x-ms-blob-type"))) {
      return finish(TransferFailed(kErrBlobMissing, kTextNotBlockBlob));
    }
    // The ETag read here later goes in the PUT's If-Match, so a blob changed between the HEAD and
    // the commit makes the commit fail instead of being replaced.
    etag.SetText(headers.Find("ETag"));
    leased = LeaseStatusIsLocked(headers.Find("x-ms-lease-status"));
    for (int i = 0; rc == kOk && i < headers.Count(); ++i) {
      const char* name = headers.Name(i);
      // Metadata headers are matched without regard to case, and the names are kept as the HEAD
      // returned them.
      if (name != nullptr && std::strlen(name) > 10 && StartsWithNoCase(name, kMetaPrefix)) {
        rc = old_metadata.Add(name, headers.Value(i));
      }
    }
    for (const auto& setting : kCarriedSettings) {
      const char* value = headers.Find(setting[0]);
      if (rc == kOk && !Empty(value)) rc = old_settings.Add(setting[1], value);
    }
    if (rc != kOk) return finish(TransferFailed(rc, nullptr));
  } else if (status_code() != 404) {
    return finish(rc);
  }
  (void)exists;

  // Only a non-empty list text replaces the collection. AutomaticBlockUpload passes "" so the
  // blocks it recorded are committed as they stand.
  if (!parsed.empty()) {
    blocks_.Clear();
    for (const auto& [type, id] : parsed) {
      rc = AddBlock(id.c_str(), type);
      if (rc != kOk) return finish(TransferFailed(rc, nullptr));
    }
  }

  rc = SetQueryParam("comp", "blocklist");
  if (rc == kOk) rc = AddHeaderIfSet("If-Match", etag.empty() ? if_match_.c_str() : etag.c_str());
  if (rc == kOk) {
    // With send_metadata_on_put_block_list_ the caller's metadata is sent. Otherwise the old
    // metadata is kept, except on a fresh commit, which sends none.
    if (send_metadata_on_put_block_list_) {
      rc = AddMetadataHeaders(metadata_);
    } else if (!fresh_commit_) {
      rc = AddMetadataHeaders(old_metadata);
    }
  }
  // The lease id is sent only when the HEAD reported the blob as locked.
  if (rc == kOk && leased) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  // The old settings are carried only when the caller's extra headers name no "x-ms-blob-" header
  // at all; any such header makes the caller's choice replace all five.
  if (rc == kOk && !fresh_commit_ && !other_headers_property_.Contains("x-ms-blob-")) {
    for (int i = 0; rc == kOk && i < old_settings.Count(); ++i) {
      const ByteStringPair& s = SlotOrBlank(old_settings, i);
      rc = AddHeader(s.first.c_str(), s.second.c_str());
    }
  }
  if (rc != kOk) return finish(TransferFailed(rc, nullptr));

  ByteString body;
  rc = ResetWriter();
  if (rc == kOk) rc = WriteStartElement("BlockList");
  ByteString wire;
  for (int i = 0; rc == kOk && i < blocks_.Count(); ++i) {
    const BlockRecord* block = &SlotOrBlank(blocks_, i);
    // A stored type outside 0 to 2 is written as Latest, and the type indexes the element name
    // written for the block.
    const int type = block->block_type >= kBlockCommitted && block->block_type <= kBlockLatest
                         ? block->block_type
                         : kBlockLatest;
    wire.Reset();
    // An id kept in the encoded form the service listed goes out unchanged. A plain id is
    // Base64-encoded only when encoding is on.
    if (encode_block_ids_ && !block->id_is_encoded) {
      rc = Base64Encode(wire, block->id.data(), block->id.length(), false, 64, false);
    } else {
      rc = wire.Assign(block->id);
    }
    if (rc == kOk) rc = WriteElement(kBlockElements[type], wire.c_str());
  }
  if (rc == kOk) rc = FinishBody(body);
  if (rc != kOk) return finish(TransferFailed(rc, nullptr));
  rc = SendRequest(url.c_str(), kRestVerbPut, body.data(), body.length(), false);
  return finish(rc);
}

// ---- Automatic block upload ----

int BlobClient::CheckResumedBlocks(int64_t size) {
  // Every byte before StartByte must be in a block of the collection, or the commit would make
  // a shorter blob than the data and call it a success.
  int64_t covered = 0;
  for (int i = 0; i < blocks_.Count(); ++i) {
    const BlockRecord* block = blocks_.At(i);
    if (block == nullptr || block->size < 0) {
      covered = -1;
      break;
    }
    covered += block->size;
  }
  if (covered != start_byte_ || start_byte_ > size) {
    return TransferFailed(kErrRestInvalidValue, kTextResumeCoverage);
  }
  return kOk;
}

// Reads the data fragment by fragment from a temporary file, LocalFile, a stream or BlobData,
// starting at StartByte, and uploads each fragment as a block through UploadBlockFragment. On
// success StartByte and both counters return to 0; on failure StartByte keeps the offset of the
// first fragment not sent.
int BlobClient::SendPieces(int64_t size, const ByteString& temp_file) {
  // A zero-length body sends no block but still reports progress 0 and 100, and the commit that
  // follows makes an empty blob.
  if (size == 0) {
    fragment_count_ = 0;
    fragment_number_ = 0;
    int rc = FireProgress(kProgressUpload, 0, 0, 0);
    const int end = FireProgress(kProgressUpload, 0, 0, 100);
    return rc != kOk ? rc : end;
  }
  FileHandle file;
  const bool from_stream = temp_file.empty() && upload_source_ != nullptr;
  if (!temp_file.empty() || (!from_stream && local_file_name_.Length() > 0)) {
    FilePath path;
    int rc = !temp_file.empty() ? path.SetText(temp_file.c_str(), static_cast<unsigned>(GetCodePage())) : kOk;
    const FilePath& name = temp_file.empty() ? local_file_name_ : path;
    // LocalFile as the size check of this call opened it: the pieces come from that same file.
    if (temp_file.empty()) file.Swap(upload_file_);
    if (rc == kOk && file.IsOpen()) {
      // A resumed upload skips the bytes already sent; a seek that lands elsewhere counts as an
      // access failure.
      if (file.Seek(start_byte_, win::FILE_BEGIN) != start_byte_) rc = kErrLocalFileAccess;
    } else if (rc == kOk) {
      rc = file.OpenRead(name, start_byte_);
    }
    if (rc != kOk) {
      ByteString text;
      QuotedFileText(text, "Cannot open file ", name.Utf8(), " for reading; code ");
      text.AppendInt(static_cast<int32_t>(win::GetLastError()));
      return TransferFailed(kErrLocalFileAccess, text.c_str());
    }
  } else if (from_stream && start_byte_ > 0) {
    // Resuming from a stream needs the seek callback; without it, or when the seek lands
    // elsewhere, the call fails before any block is sent.
    if (!upload_stream_seek_) return TransferFailed(kErrUploadStream, kTextStreamSeekable);
    if (upload_stream_seek_(start_byte_) != start_byte_) {
      return TransferFailed(kErrUploadStream, kTextStreamSeek);
    }
  }

  const int64_t fragment = fragment_size_ > 0 ? fragment_size_ : kBlobDefaultFragmentSize;
  // The count rounds up. For example, 10 MiB in 4 MiB fragments gives 3 (4, 4 and 2 MiB), and
  // StartByte 4 MiB gives fragment number 1.
  fragment_count_ = static_cast<int32_t>(size / fragment + (size % fragment != 0 ? 1 : 0));
  fragment_number_ = static_cast<int32_t>(start_byte_ / fragment);
  // A StartByte at or past the end leaves nothing to send; the counters are reset and the caller
  // commits.
  if (start_byte_ >= size) {
    start_byte_ = 0;
    fragment_count_ = 0;
    fragment_number_ = 0;
    return kOk;
  }

  // One piece buffer for the whole upload: memory stays at one fragment whatever the size.
  ByteString buffer;
  const bool from_memory = !file.IsOpen() && !from_stream;
  StartUploadProgress(size);
  int rc = kOk;
  while (rc == kOk && start_byte_ < size) {
    const int length = static_cast<int>(std::min<int64_t>(fragment, size - start_byte_));
    const void* piece = nullptr;
    if (from_memory) {
      // A memory body is not copied: each piece points straight into BlobData at StartByte.
      piece = blob_data_.bytes() + start_byte_;
    } else {
      rc = buffer.Resize(length);
      if (rc != kOk) {
        TransferFailed(rc, nullptr);
        break;
      }
      int got = 0;
      int failure = 0;
      if (file.IsOpen()) {
        size_t n = 0;
        // Reads until the fragment is full, a read fails, or a read returns no bytes.
        while (got < length && (failure = file.ReadSome(buffer.data() + got, length - got, &n)) == kOk && n > 0) {
          got += static_cast<int>(n);
        }
      } else {
        while (got < length) {
          const int n = upload_source_->Read(buffer.data() + got, length - got);
          // A negative Read result takes its code from the stream source; zero is treated as the
          // end of the data.
          if (n <= 0) {
            failure = n < 0 ? upload_source_->error() : 0;
            break;
          }
          got += n;
        }
      }
      if (got < length) {
        ByteString text;
        text.SetText(file.IsOpen() ? "Error when reading file; code " : "Error when reading stream; code ");
        // A short read with no error code reports kFileShortRead, and for a file also says that it
        // shrank during the upload.
        text.AppendInt(failure != 0 ? failure : kFileShortRead);
        if (failure == 0 && file.IsOpen()) text.AppendText(kTextShrank);
        rc = TransferFailed(file.IsOpen() ? kErrLocalFileAccess : kErrUploadStream, text.c_str());
        break;
      }
      piece = buffer.data();
    }
    rc = UploadBlockFragment(piece, length);
    if (rc != kOk) break;
    ++fragment_number_;
    int interrupt = 0;
    NotifyFragmentComplete(fragment_number_, fragment_count_, &interrupt);
    if (interrupt != 0) {
      rc = TransferFailed(kErrAborted, kTextAborted);
    } else if (call_interrupted() && start_byte_ < size) {
      rc = TransferFailed(kErrInterrupted, kTextInterrupted);
    }
  }
  EndProgress(false);
  if (rc == kOk) {
    start_byte_ = 0;
    fragment_count_ = 0;
    fragment_number_ = 0;
  }
  return rc;
}

// Encrypts if configured, checks that a resume's blocks cover StartByte, uploads the remaining
// fragments and commits them with an empty list text. Flags and the temporary file are restored or
// removed on every outcome. When StartByte already reaches the end, it commits without sending.
int BlobClient::AutomaticBlockUpload(const char* blob, int64_t size) {
  // The capture is set here so PutBlockList does not take ownership of it and clear it between the
  // uploads and the commit.
  keep_capture_ = true;
  ClearRawCapture();
  const bool saved_send_metadata = send_metadata_on_put_block_list_;
  ByteString temp_file;
  int rc = kOk;
  // Encrypt first: a resume is measured against the ciphertext that was sent, which is longer
  // than the plain data, so checking against the plain size would commit a truncated blob.
  if (EncryptionConfigured() && (size > 0 || upload_source_ != nullptr)) {
    rc = EncryptUploadToTempFile(temp_file, &size);
  }
  if (rc == kOk && start_byte_ > 0) rc = CheckResumedBlocks(size);
  if (rc == kOk && start_byte_ < size) {
    // A fresh start drops earlier records, so uncommitted blocks from another attempt are not
    // committed; a resume keeps them, since they hold the bytes before StartByte.
    if (start_byte_ == 0) blocks_.Clear();
    if (rc == kOk) rc = upload_blob_name_.SetText(blob);
    if (rc == kOk) rc = SendPieces(size, temp_file);
  }
  if (rc == kOk) {
    // The commit sends the caller's metadata only when send_metadata_ is set. fresh_commit_ stops
    // the old blob's metadata and settings from being carried over to new content.
    send_metadata_on_put_block_list_ = send_metadata_;
    fresh_commit_ = true;
    rc = PutBlockList(blob, "");
    fresh_commit_ = false;
    if (rc == kOk) start_byte_ = 0;
  }
  keep_capture_ = false;
  send_metadata_on_put_block_list_ = saved_send_metadata;
  if (!temp_file.empty()) DeleteFileByName(temp_file.c_str(), static_cast<unsigned>(GetCodePage()));
  ClearRequestState();
  return rc;
}

// ---- Creating blobs ----

int BlobClient::CreateBlob(const char* blob, int blob_type, int64_t page_blob_size) {
  UploadSourceHold hold(upload_file_);
  Resendable resend(*this);
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(blob)) return TransferFailed(kErrBlobMissing, kTextBlobMissing);
  if (blob_type < kBlockBlob || blob_type > kAppendBlob) {
    return TransferFailed(kErrRestInvalidValue, kTextBlobType);
  }
  // The page size must be a non-negative multiple of 512; for example, 1024 passes and 1000 is
  // refused.
  if (blob_type == kPageBlob && (page_blob_size < 0 || page_blob_size % 512 != 0)) {
    return TransferFailed(kErrRestInvalidValue, kTextPageBlobSize);
  }
  int64_t size = 0;
  if (blob_type == kBlockBlob) {
    int rc = UploadDataSize(&size);
    if (rc != kOk) return rc;
    if (start_byte_ > 0) return AutomaticBlockUpload(blob, size);
  }
  // in_blocks holds only when the block blob's size exceeds simple_upload_limit_; a size equal to
  // the limit still goes in one request.
  const bool in_blocks = blob_type == kBlockBlob && size > simple_upload_limit_;
  // Replacing through blocks: the old blob stays whole until the new list commits, so a failed
  // upload loses nothing. Only a blob that must not exist yet is created up front.
  if (in_blocks && overwrite_) return AutomaticBlockUpload(blob, size);

  ByteString url;
  int rc = BuildRequestUrl(container_.c_str(), blob, &url);
  if (rc != kOk) return rc;
  // kBlobTypeHeaders is indexed by blob_type, which was checked above to be 0, 1 or 2.
  rc = AddHeader("x-ms-blob-type", kBlobTypeHeaders[blob_type]);
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc == kOk && blob_type == kPageBlob) {
    rc = AddHeaderInt64("x-ms-blob-content-length", page_blob_size);
  }
  if (rc == kOk && send_metadata_) rc = AddMetadataHeaders(metadata_);
  if (rc == kOk) {
    // If-None-Match "*" makes the service refuse when the blob already exists. With Overwrite,
    // only the caller's If-Match conditions the PUT.
    if (!overwrite_) {
      rc = AddHeader("If-None-Match", "*");
    } else {
      rc = AddHeaderIfSet("If-Match", if_match_.c_str());
    }
  }
  if (rc != kOk) return TransferFailed(rc, nullptr);
  // Only the single-request block blob path allows encryption here.
  if (blob_type == kBlockBlob && !in_blocks) return UploadData(url.c_str(), true);
  rc = SendRequest(url.c_str(), kRestVerbPut, nullptr, 0, false);
  // After the empty blob is created, the blocks are uploaded and committed over it; the commit's
  // HEAD finds that blob and pins its ETag.
  if (rc != kOk || !in_blocks) return rc;
  return AutomaticBlockUpload(blob, size);
}

// ---- Append blobs and pages ----

int BlobClient::AppendBlock(const char* append_blob) {
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(append_blob)) return TransferFailed(kErrBlobMissing, kTextAppendBlobMissing);
  ByteString url;
  int rc = BuildRequestUrl(container_.c_str(), append_blob, &url);
  if (rc != kOk) return rc;
  rc = SetQueryParam("comp", "appendblock");
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("If-Match", if_match_.c_str());
  if (rc != kOk) return TransferFailed(rc, nullptr);
  rc = UploadData(url.c_str(), false);
  if (rc == kOk) {
    const char* count = parsed_headers().Find("x-ms-blob-committed-block-count");
    if (!Empty(count)) appended_block_count_ = std::strtoll(count, nullptr, 10);
  }
  return rc;
}

// The range covers the whole body starting at write_offset. For example, offset 512 and a
// 1024-byte body give "bytes=512-1535". The overflow check keeps offset + size within int64.
int BlobClient::PutPages(const char* page_blob, int64_t write_offset) {
  UploadSourceHold hold(upload_file_);
  Resendable resend(*this);
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(page_blob)) return TransferFailed(kErrBlobMissing, kTextPageBlobMissing);
  if (write_offset < 0 || write_offset % 512 != 0) {
    return TransferFailed(kErrRestInvalidValue, kTextWriteOffset);
  }
  int64_t size = 0;
  int rc = UploadDataSize(&size);
  if (rc != kOk) return rc;
  if (size > INT64_MAX - write_offset) {
    return TransferFailed(kErrRestInvalidValue, kTextPageDataTooLarge);
  }
  ByteString url;
  rc = BuildRequestUrl(container_.c_str(), page_blob, &url);
  if (rc != kOk) return rc;
  char range[64];
  std::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, write_offset,
                write_offset + size - 1);
  rc = SetQueryParam("comp", "page");
  if (rc == kOk) rc = AddHeader("x-ms-page-write", "update");
  if (rc == kOk) rc = AddHeader("x-ms-range", range);
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("If-Match", if_match_.c_str());
  if (rc != kOk) return TransferFailed(rc, nullptr);
  return UploadData(url.c_str(), false);
}

// The range covers page_count pages of 512 bytes. For example, offset 0 and 2 pages give
// "bytes=0-1023". The division keeps page_count * 512 + byte_offset from overflowing.
int BlobClient::ClearPages(const char* page_blob, int64_t byte_offset, int64_t page_count) {
  Resendable resend(*this);
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(page_blob)) return TransferFailed(kErrBlobMissing, kTextPageBlobMissing);
  if (byte_offset < 0 || byte_offset % 512 != 0) {
    return TransferFailed(kErrRestInvalidValue, kTextByteOffset);
  }
  if (page_count < 1) return TransferFailed(kErrRestInvalidValue, kTextPageCount);
  if (page_count > (INT64_MAX - byte_offset) / 512) {
    return TransferFailed(kErrRestInvalidValue, kTextPageCountTooLarge);
  }
  ByteString url;
  int rc = BuildRequestUrl(container_.c_str(), page_blob, &url);
  if (rc != kOk) return rc;
  char range[64];
  std::snprintf(range, sizeof range, "bytes=%" PRId64 "-%" PRId64, byte_offset,
                byte_offset + page_count * 512 - 1);
  rc = SetQueryParam("comp", "page");
  if (rc == kOk) rc = AddHeader("x-ms-page-write", "clear");
  if (rc == kOk) rc = AddHeader("x-ms-range", range);
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("If-Match", if_match_.c_str());
  if (rc != kOk) return TransferFailed(rc, nullptr);
  return SendRequest(url.c_str(), kRestVerbPut, nullptr, 0, false);
}

// ---- Downloads ----

int BlobClient::BuildRangeText(ByteString& out) {
  out.Reset();
  const char* range = range_text_.c_str();
  if (start_byte_ <= 0) {
    if (range_text_.empty()) return kOk;
    int rc = out.SetText("bytes=");
    if (rc == kOk) rc = out.AppendString(range_text_);
    return rc;
  }
  int64_t start = start_byte_;
  int64_t end = -1;
  if (!range_text_.empty()) {
    const char* dash = std::strchr(range, '-');
    int64_t first = 0;
    // The start must be a non-empty decimal before the first dash; an empty end is allowed and
    // means up to the blob's end.
    if (dash == nullptr || dash == range || !ParseDecimal(range, dash, &first)) {
      return TransferFailed(kErrRestInvalidValue, kTextRangeFormat);
    }
    const char* last = dash + 1;
    const char* last_end = last + std::strlen(last);
    if (last != last_end && !ParseDecimal(last, last_end, &end)) {
      return TransferFailed(kErrRestInvalidValue, kTextRangeFormat);
    }
    if (first > INT64_MAX - start_byte_) return TransferFailed(kErrRestInvalidValue, kTextRangeStart);
    start = first + start_byte_;
    // A start past the end is refused. For example, "100-120" with StartByte 30 gives 130 > 120; a
    // start equal to the end still downloads one byte.
    if (end >= 0 && start > end) return TransferFailed(kErrRestInvalidValue, kTextRangeStart);
  }
  int rc = out.SetText("bytes=");
  if (rc == kOk) rc = out.AppendInt64(start);
  if (rc == kOk) rc = out.AppendByte('-');
  if (rc == kOk && end >= 0) rc = out.AppendInt64(end);
  return rc;
}

// Validates the arguments and builds the range, then checks any resume file and LocalFile. It
// picks the download target (memory, file, caller's target, or an encrypted temporary file) and
// runs one GET, restoring the request settings it changed. Finally it commits a replacement,
// checks the written file, or decrypts, as the case requires.
int BlobClient::GetBlob(const char* blob) {
  if (container_.empty()) return TransferFailed(kErrBlobMissing, kTextContainerMissing);
  if (Empty(blob)) return TransferFailed(kErrBlobMissing, kTextBlobMissing);
  ByteString range;
  int rc = BuildRangeText(range);
  if (rc != kOk) return rc;
  const bool encrypted = EncryptionConfigured();
  // An encrypted resume continues the ciphertext in the named temporary file, so without that name
  // there is nothing to continue.
  if (encrypted && download_temp_file_.empty() && start_byte_ > 0) {
    return TransferFailed(kErrNoDownloadTempFile, kTextNoDownloadTempFile);
  }

  const bool to_file = download_target_ == nullptr && local_file_name_.Length() > 0;
  // A resumed download appends to the file it wrote so far, which must end at StartByte.
  FileHandle resumed;
  // An encrypted resume checks the temporary file and a plain file resume checks LocalFile. Either
  // way the file stays open in resumed for the request to append to.
  if (start_byte_ > 0 && encrypted) {
    FilePath temp;
    rc = temp.SetText(download_temp_file_.c_str(), static_cast<unsigned>(GetCodePage()));
    if (rc != kOk) return TransferFailed(rc, nullptr);
    if (rc = CheckResumeFile(temp, resumed); rc != kOk) return rc;
  } else if (start_byte_ > 0 && to_file) {
    if (rc = CheckResumeFile(local_file_name_, resumed); rc != kOk) return rc;
  }
  bool replace = false;
  bool fresh = false;
  if (to_file && !(resumed.IsOpen() && !encrypted)) {  // a held file is known to be writable
    // Whether the file was absent is recorded before the writability probe, which removes any file
    // it creates. It decides whether the file is replaced and whether a decrypted file gets
    // new-file security later.
    fresh = !PathExists(local_file_name_.Utf8());
    replace = !encrypted && start_byte_ <= 0 && !fresh;
    rc = CheckLocalFileWritable();
    if (rc != kOk) {
      ClearRequestState();
      return rc;
    }
  }

  ByteString url;
  rc = BuildRequestUrl(container_.c_str(), blob, &url);
  if (rc != kOk) return rc;
  rc = SetQueryParamIfSet("snapshot", snapshot_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-lease-id", lease_id_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("If-Match", if_match_.c_str());
  if (rc == kOk) rc = AddHeaderIfSet("x-ms-range", range.c_str());
  if (rc != kOk) return TransferFailed(rc, nullptr);

  // The transferred data limit is applied to this request.
  set_max_transferred_data(transferred_data_limit_);
  if (encrypted) {
    // An encrypted download without a named temporary file gets one in temp_path_. Its name stays
    // in download_temp_file_, so an interrupted call can resume from it.
    if (download_temp_file_.empty()) {
      ByteString temp;
      rc = MakeTempFileName(temp, "tmp", temp_path_.c_str(), static_cast<unsigned>(GetCodePage()));
      if (rc != kOk) {
        ByteString text;
        return TransferFailed(rc, TempFileFailureText(text, rc, temp_path_.c_str()) == kOk ? text.c_str() : nullptr);
      }
      rc = download_temp_file_.Assign(temp);
    }
    if (rc == kOk) rc = SetDownloadTempTarget();
  } else {
    rc = SetDownloadTarget();
  }
  // An existing file is replaced only by a complete body: a failed download leaves it as it was.
  FileReplacement replacement;
  if (rc != kOk) return TransferFailed(rc, nullptr);
  // The replacement starts only after the target is set up, so a failure before this point leaves
  // the original file untouched and creates nothing.
  if (replace && (rc = StartReplacingDownload(replacement)) != kOk) return rc;
  const bool to_memory = !encrypted && download_target_ == nullptr && local_file_name_.Length() == 0;
  // Only a body kept in memory is capped; file, caller-target and encrypted downloads pass 0.
  set_max_unannounced_body(to_memory ? kMaxUnannouncedBlobData : 0);
  // A resumed download continues the file it has written so far.
  const bool caller_append = append();
  set_append(start_byte_ > 0);
  // A file found absent is created by this download alone; one that another process made or
  // finished meanwhile is not overwritten.
  set_local_file_new(to_file && !replace && !encrypted && start_byte_ <= 0);
  StartDownloadProgress(-1);
  // Cleared before the request so CheckWrittenFile compares identity only when this request
  // recorded one.
  local_file_known_ = false;
  // The held resume file is handed to the request and taken back right after, so nothing uses the
  // handle once it is closed.
  set_held_append_file(resumed.IsOpen() ? &resumed : nullptr);
  rc = SendRequest(url.c_str(), kRestVerbGet, nullptr, 0, false);
  set_held_append_file(nullptr);
  resumed.Close();
  EndProgress(true);
  set_local_file_new(false);
  set_append(caller_append);
  set_max_unannounced_body(0);
  ClearRequestState();
  // The replacement is finished after the request state is cleared: it is committed only on
  // success and discarded otherwise.
  if (replacement.active()) rc = FinishReplacingDownload(replacement, rc);
  if (rc != kOk) return rc;
  // Only a plain file written under its own name needs the identity check; a replaced file was
  // committed from the temporary file.
  if (to_file && !replace && !encrypted && (rc = CheckWrittenFile()) != kOk) return rc;
  if (encrypted && !download_temp_file_.empty()) {
    // An interrupted call keeps the downloaded file for its next attempt.
    if (call_interrupted()) return TransferFailed(kErrInterrupted, kTextInterrupted);
    rc = DecryptDownload();
    // A file that did not exist before gets new-file security once decryption has written it.
    if (rc == kOk && to_file && fresh) GiveNewFileSecurity();
    return rc;
  }
  // The body moves into BlobData, which answers TransferredData too: a copy would hold a large
  // download twice.
  if (download_target_ == nullptr && local_file_name_.Length() == 0) {
    blob_data_ = std::move(transferred_data_);
    // The flag records that BlobData now holds the downloaded body.
    blob_data_is_body_ = true;
  }
  return rc;
}

}  // namespace tw
