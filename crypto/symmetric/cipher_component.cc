/*
 * Encrypts and decrypts whole messages for a component whose settings are kept as fields and only
 * turned into engine state when a message starts. Process picks a source (caller stream, input
 * file or input message) and a sink (caller stream, a temporary file put in place at the end, or
 * the output message). It then feeds pieces to Run, optionally decoding or producing hexadecimal
 * text. On its first piece Run calls Prepare, which checks FIPS rules, reselects and configures
 * the engine, derives a key from a password, settles the IV and starts the engine or the
 * ChaCha20-Poly1305 object. Run holds back the last block and any trailing tag in held_ until the
 * final call, with state_ tracking a message across calls. Keys, IVs, passwords, messages and tags
 * are wiped whenever they are replaced or dropped.
 */
#include "crypto/symmetric/cipher_component.h"

#include <climits>
#include <cstring>

#include "crypto/symmetric/hmac.h"
#include "crypto/symmetric/kdf.h"
#include "crypto/symmetric/random_source.h"
#include "foundation/file_handle.h"
#include "foundation/file_path.h"
#include "foundation/file_replacement.h"
#include "foundation/text_conversion.h"
#include "platform/file.h"
#include "platform/last_error.h"

namespace tw {
namespace {

// ---------------------------------------------------------------------------------------------
// Messages

constexpr char kTextUnsupportedAlgorithm[] = "Unsupported algorithm";
constexpr char kTextInvalidCipherMode[] = "Invalid CipherMode.";
constexpr char kTextInvalidPaddingMode[] = "Invalid PaddingMode.";
constexpr char kTextInvalidDigest[] = "Invalid KeyPasswordAlgorithm.";
constexpr char kTextInvalidIterations[] = "Invalid KeyPasswordIterations.";
constexpr char kTextInvalidTeaRounds[] = "Invalid TeaRounds.";
constexpr char kTextNoKey[] = "No Key specified.";
constexpr char kTextNoIv[] = "IV must be specified.";
constexpr char kTextBlockSize[] = "Block size is not valid for this algorithm.";
constexpr char kTextKeySize[] = "Key size is not valid for this algorithm.";
constexpr char kTextKeyLength[] = "Specified key is not a valid size for this algorithm.";
constexpr char kTextIvLength[] = "Specified IV is not a valid size for this algorithm.";
constexpr char kTextOutputExists[] = "OutputFile already exists and Overwrite is False.";
constexpr char kTextEmptyInput[] = "Input cannot be empty.";
constexpr char kTextTagMissing[] = "AuthTag must be specified.";
constexpr char kTextAadNotHex[] = "AdditionalAuthData must be hex encoded.";
constexpr char kTextNoAuthTag[] = "No AuthTag found!";
constexpr char kTextInvalidCiphertext[] = "Invalid cipher text.";
constexpr char kTextGcmReuse[] = "Cannot reuse IV for AES GCM encryption.";
constexpr char kTextSalsaRounds[] = "The number of rounds must be 8, 12, or 20.";
constexpr char kTextFipsGcm[] = "FIPS compliant AES-GCM is not implement yet.";
constexpr char kTextFipsAlgorithm[] = "This algorithm is not FIPS compliant.";
constexpr char kTextFipsMode[] = "CTS and OFB are not supported in FIPS compliant mode.";
constexpr char kTextFipsDigest1[] = "The KeyPasswordAlgorithm ";
constexpr char kTextFipsDigest2[] =
    " is not supported in FIPS compliant mode. The supported KeyPasswordAlgorithm values are: "
    "HMAC-SHA1, HMAC-SHA256, HMAC-SHA384, and HMAC-SHA512.";
constexpr char kTextSecurityLibrary[] = "The security library could not be loaded.";
constexpr char kTextLengthEncrypt[] = "Length is not a multiple of InputBlockSize and Padding is set to None.";
constexpr char kTextLengthDecrypt[] = "Length must be a multiple of InputBlockSize.";
constexpr char kTextBadPadding[] = "Invalid padding. This may be an indication that the key is incorrect.";
constexpr char kTextCtsTooShort[] = "CTS require the plaintext to be longer than one block.";
constexpr char kTextTagLength[] = "Tag length is not valid.";
constexpr char kTextTooManyBlocks[] = "Too many blocks.";
constexpr char kTextOutOfMemory[] = "Out of memory.";
constexpr char kTextReadInput[] = "Cannot read from the input.";
constexpr char kTextWriteOutput[] = "Cannot write to the output.";
constexpr char kTextOpenInput[] = "Cannot open InputFile \"";
constexpr char kTextCreateOutput[] = "Cannot create OutputFile \"";
constexpr char kTextReplaceOutput[] = "Cannot replace OutputFile \"";
constexpr char kTextCipherError[] = "Cipher error ";

// A code the platform cipher layer gives for a bad padding in FIPS mode.
constexpr int kErrPlatformPadding = 603;

// MessageSink::UseFile passes this prefix to MakeTempFileName for the file written beside the
// target before Commit moves it into place.
constexpr char kTempPrefix[] = "tmp";
// IvBytesNeeded returns this nonce length for AES-GCM, whatever the IV length setting holds.
constexpr int kGcmNonceBytes = 12;
// The ChaCha20-Poly1305 tag length, used by AeadTagBytes for both making and stripping a tag.
constexpr int kAeadTagBytes = 16;
// Both AEAD kinds use this hold-back unit in Run, and ConfigureEngine accepts no other block size
// with them (16 bytes, that is 128 bits).
constexpr int kAeadBlockBytes = 16;
// AeadTagBytes falls back to this when AuthTagLength is 0 or negative, giving a 12-byte GCM tag.
constexpr int kDefaultGcmTagBits = 96;
// A pad count is one byte: blocks of this many bits or more cannot carry one.
constexpr int kCountedPadBlockLimitBits = 2048;
// The iteration count used when KeyPasswordIterations is -1 and the cleaned digest name contains
// HMAC.
constexpr int kHmacIterations = 10000;
// The iteration count used when KeyPasswordIterations is -1 for a plain digest name.
constexpr int kDigestIterations = 10;

// ---------------------------------------------------------------------------------------------
// Tables

struct AlgorithmInfo {
  int engine_id;         // -1: the TEA family, chosen by TeaAlgorithm
  int block_bits;        // the engine's default
  int default_key_bits;  // 0: the engine's default
  bool stream;
};

// Indexed directly by the algorithm value, so the order must follow the enumerators;
// ValidAlgorithm guards every lookup. A stream entry makes Run pass all held bytes on at once, and
// a nonzero default key length is pushed to the engine by ApplyDefaultKeySize (448 bits for
// Blowfish, for example).
constexpr AlgorithmInfo kAlgorithms[kEncryptionAlgorithmCount] = {
    {kCipherAes, 128, 0, false},         // eaAES
    {kCipherBlowfish, 64, 448, false},   // eaBlowfish
    {kCipherCast128, 64, 0, false},      // eaCAST
    {kCipherDes, 64, 0, false},          // eaDES
    {kCipherIdea, 64, 0, false},         // eaIDEA
    {kCipherRc2, 64, 128, false},        // eaRC2
    {kCipherRc4, 64, 2048, true},        // eaRC4
    {-1, 64, 0, false},                  // eaTEA
    {kCipherTripleDes, 64, 192, false},  // eaTripleDES
    {kCipherTwofish, 128, 0, false},     // eaTwofish
    {kCipherRijndael, 128, 0, false},    // eaRijndael
    {kCipherChaCha20, 512, 0, true},     // eaChaCha
    {kCipherSalsa20, 512, 0, true},      // eaXSalsa20
};

// TeaAlgorithm 0, 1, 2.
constexpr int kTeaEngineIds[] = {kCipherXxtea, kCipherXtea, kCipherTea};

// engine_mode is the engine's mode constant. feedback8 makes ConfigureEngine set 8 feedback bits
// instead of a whole block.
struct ModeInfo {
  int engine_mode;
  bool feedback8;
};

// By CipherMode; GCM keeps the engine's mode (AES-GCM is its own engine cipher).
constexpr ModeInfo kModes[] = {
    {kCipherModeCbc, false}, {kCipherModeEcb, false}, {kCipherModeOfb, false},
    {kCipherModeCfb, false}, {kCipherModeCts, false}, {kCipherModeOfb, true},
    {kCipherModeGcm, false}, {kCipherModeCfb, true},  {kCipherModeCtr, false},
};
// ConfigureEngine rejects any cipher_mode_ outside [0, kModeCount) before it indexes kModes.
constexpr int kModeCount = static_cast<int>(sizeof kModes / sizeof kModes[0]);

// By PaddingMode.
constexpr int kPaddings[] = {kPaddingPkcs7, kPaddingZeros, kPaddingNone, kPaddingAnsiX923, kPaddingIso10126};
// Bounds padding_mode_ before kPaddings is indexed by it in ConfigureEngine.
constexpr int kPaddingCount = static_cast<int>(sizeof kPaddings / sizeof kPaddings[0]);

// KeyPasswordAlgorithm: names starting with "hmac" must hold one of these digests.
constexpr const char* kHmacDigests[] = {"ripemd160", "sha1", "md5", "sha224", "sha256", "sha384", "sha512"};
// Names that do not start with "hmac" must equal one of these, ignoring case; being a substring is
// not enough.
constexpr const char* kPlainDigests[] = {"sha1", "md5", "md2"};
// CheckFips compares the whole KeyPasswordAlgorithm text to these, ignoring case, and only when a
// key password is set.
constexpr const char* kFipsDigests[] = {"HMAC-SHA1", "HMAC-SHA256", "HMAC-SHA384", "HMAC-SHA512"};

// Guards every index into kAlgorithms; a value outside the table means the engine's own defaults
// are used.
bool ValidAlgorithm(int algorithm) { return algorithm >= 0 && algorithm < kEncryptionAlgorithmCount; }

// Only ASCII letters and digits count; DerivePasswordKey uses this to decide whether the salt text
// is used at all.
bool IsAsciiAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The upper-case hexadecimal text of n bytes.
int AppendHexUpper(ByteString& out, const uint8_t* p, int n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const int old = out.length();
  // The new length plus a terminator must fit an int: with old = 10, n may be at most (INT_MAX -
  // 11) / 2 before the text would overflow.
  if (n > (INT_MAX - 1 - old) / 2) return kErrOutOfMemory;
  // The string grows once, to the exact final size, and the digits are then written in place.
  int rc = out.Resize(old + 2 * n);
  if (rc != kOk) return rc;
  char* d = out.data() + old;
  for (int i = 0; i < n; ++i) {
    // High nibble first: the byte 0x3C becomes "3C".
    d[2 * i] = kDigits[p[i] >> 4];
    d[2 * i + 1] = kDigits[p[i] & 15];
  }
  return kOk;
}

// Hex digits of a piece into bytes; a digit without its partner waits in *high for the next
// piece, so hexadecimal text may be split anywhere. Other characters are skipped.
size_t DecodeHexPiece(const uint8_t* in, size_t n, int* high, uint8_t* out) {
  // The returned count is the number of bytes written, at most half the hex digits seen plus one
  // for a digit left waiting from the previous piece.
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    // Negative for any character that is not a hexadecimal digit; such characters are skipped
    // without breaking a pair.
    const int v = HexDigitValue(in[i]);
    if (v < 0) continue;
    if (*high < 0) {
      *high = v;
    } else {
      // A byte is written only after its second digit has been read, and count never passes i, so
      // out may be the same buffer as in. Example: "A" gives nothing and leaves *high = 10; a next
      // piece "B1" gives 0xAB and leaves *high = 1.
      out[count++] = static_cast<uint8_t>(*high << 4 | v);
      *high = -1;
    }
  }
  return count;
}

// The UTF-16 form of a file name under the naming rule of the file functions.
int WideFileName(const char* name, unsigned cp, ByteString& wide) {
  // The name is parsed under the code page so that a path held as UTF-16 can be copied as it is.
  FilePath path;
  int rc = path.SetText(name, cp);
  if (rc != kOk) return rc;
  if (path.is_wide()) {
    // The copy includes the terminating UTF-16 unit, hence Length() + 1 code units.
    return wide.Set(path.wide(), (path.Length() + 1) * static_cast<int>(sizeof(char16_t)));
  }
  // A narrow path is widened by WidenName instead.
  return WidenName(path.narrow(), 0, wide);
}

// The folder part of a file name, through its last "/" ("\\" is a character of names here);
// "./" when it has none.
int FolderOf(const ByteString& name, ByteString& folder) {
  // Stays -1 when no "/" appears; the loop keeps the last one found.
  int cut = -1;
  for (int i = 0; i < name.length(); ++i) {
    // Only "/" splits: "out/sub/data.bin" gives cut = 7 and folder "out/sub/".
    if (name.data()[i] == '/') cut = i;
  }
  // A bare name makes the temporary file in the current folder.
  if (cut < 0) return folder.SetText("./");
  return folder.Set(name.data(), cut + 1);
}

// The output of one run step. A lead of bytes that are never written out keeps the string's heap
// block from one piece to the next, instead of freeing and allocating a piece's worth each time.
class StepOutput {
 public:
  // One byte longer than the inline capacity, so a string resized to the lead still holds a heap
  // block that later pieces can grow into.
  static constexpr int kLead = ByteString::kInline + 1;

  // The bytes of the last step may be ciphertext or plaintext, so they are wiped before the string
  // goes.
  ~StepOutput() { WipeString(text_); }
  int Begin() {
    // Wipes the previous step's bytes beyond the lead before shrinking, so no plaintext survives
    // in the unused part of the block.
    if (text_.length() > kLead) WipeBytes(text_.data() + kLead, static_cast<size_t>(text_.length() - kLead));
    return text_.Resize(kLead);
  }
  ByteString& text() { return text_; }
  // Run appends after the lead, so a step's output starts kLead bytes in.
  const uint8_t* data() const { return text_.bytes() + kLead; }
  // Zero before anything has been appended, or when Resize left the string shorter than the lead.
  int size() const { return text_.length() > kLead ? text_.length() - kLead : 0; }

 private:
  ByteString text_;
};

// Where one Process reads from: the caller's stream, a file or the input message.
class MessageSource {
 public:
  // The announced size only drives the progress percent and the piece size; reading goes on until
  // the stream returns 0.
  void UseStream(CallerStream* stream) {
    stream_ = stream;
    // A size the stream cannot tell shows up as 0, in which case OnProgress reports -1 as the
    // percent.
    total_ = static_cast<int64_t>(stream->Size());
  }
  // Returns the open error unchanged; Process turns it into kErrCipherOpenInput with the file's
  // name.
  int UseFile(const char* name, unsigned cp) {
    int rc = file_.OpenReadText(name, 0, cp);
    if (rc != kOk) return rc;
    total_ = file_.GetSize();
    return kOk;
  }
  void UseMemory(const ByteString& message) {
    // The message is read in place, so it must not change until the Process that owns this source
    // ends.
    memory_ = message.bytes();
    total_ = message.length();
  }

  // Bytes read (0 at the end), or -1.
  int Read(uint8_t* buffer, int n) {
    // Exactly one kind of source is set per Process; stream, file and memory are tried in that
    // order.
    if (stream_ != nullptr) {
      int got = stream_->Read(buffer, n);
      // A stream that claims more bytes than were asked for is clamped to n, so callers never read
      // past their buffer.
      return got < 0 ? -1 : (got > n ? n : got);
    }
    if (file_.IsOpen()) {
      size_t got = 0;
      // A failed read gives -1, and 0 bytes at the end of the file.
      return file_.ReadSome(buffer, static_cast<size_t>(n), &got) == kOk ? static_cast<int>(got) : -1;
    }
    // With no source set at all, Read behaves like an empty input.
    if (memory_ == nullptr) return 0;
    int64_t left = total_ - position_;
    // Copies from the position reached so far: with 100 bytes and n = 64, the reads return 64,
    // then 36, then 0.
    int take = left < n ? static_cast<int>(left) : n;
    if (take > 0) std::memcpy(buffer, memory_ + position_, static_cast<size_t>(take));
    position_ += take;
    return take;
  }

  int64_t total() const { return total_; }
  // Lets go of an input file (it may be the file the output replaces).
  void Close() { file_.Close(); }

 private:
  CallerStream* stream_ = nullptr;
  FileHandle file_;
  const uint8_t* memory_ = nullptr;
  int64_t total_ = 0;
  int64_t position_ = 0;
};

// Where one Process writes to. A file target is written under a temporary name beside it and
// put in place by Commit; anything not committed is removed (the file) or wiped (the message).
class MessageSink {
 public:
  // An output not committed is removed (a temporary file) or wiped (the output message) when the
  // sink goes away, including on every error path of Process.
  ~MessageSink() { Discard(); }

  void UseStream(CallerStream* stream) { stream_ = stream; }
  void UseMemory(ByteString* message) {
    // The earlier result is wiped before new output is appended to the same string.
    WipeString(*message);
    memory_ = message;
  }
  // 0, or kErrCipherCreateOutput (also for a target folder that cannot take a new file).
  int UseFile(const ByteString& target, unsigned cp, bool replace) {
    // Kept for Commit and Discard, which delete or rename by name under the same code page.
    cp_ = cp;
    replace_ = replace;
    // An existing file keeps its links, mode and owner, and its old bytes until the end.
    if (replace && GetFileAttributeFlags(target.c_str(), cp) != 0) {
      // Replacing an existing file goes through FileReplacement, which supplies the temporary name
      // and later swaps it in.
      FilePath path;
      if (path.SetText(target.c_str(), cp) != kOk) return kErrOutOfMemory;
      if (replacement_.Begin(path, nullptr) != kOk) return kErrCipherCreateOutput;
      if (file_.OpenWrite(replacement_.temp(), 0) != kOk) {
        // The replacement is dropped when its temporary file cannot be opened, so nothing is left
        // half begun.
        replacement_.Discard();
        return kErrCipherCreateOutput;
      }
      return kOk;
    }
    ByteString folder;
    // Without an existing file (or when replacing is off) the output gets a temporary name in the
    // target's folder, so that Commit's move stays within one folder.
    if (target_.Assign(target) != kOk || FolderOf(target, folder) != kOk) return kErrOutOfMemory;
    if (MakeTempFileName(temp_, kTempPrefix, folder.c_str(), cp) != kOk) {
      temp_.Reset();
      return kErrCipherCreateOutput;
    }
    if (file_.OpenWriteText(temp_.c_str(), 0, cp) != kOk) {
      // MakeTempFileName may already have made the file, so a failed open deletes it before giving
      // up.
      DeleteFileByName(temp_.c_str(), cp_);
      temp_.Reset();
      return kErrCipherCreateOutput;
    }
    return kOk;
  }

  int Write(const uint8_t* p, int n) {
    // An empty or negative count writes nothing and reports success.
    if (n <= 0) return kOk;
    if (stream_ != nullptr) {
      int done = 0;
      // Streams may take part of a buffer; the loop asks again for the rest.
      while (done < n) {
        int put = stream_->Write(p + done, n - done);
        // A stream that takes nothing would be asked for ever.
        if (put <= 0) return kErrCipherWriteOutput;
        // Progress is capped at what was still owed, so a stream reporting more than it was given
        // still ends the loop.
        done += put < n - done ? put : n - done;
      }
      return kOk;
    }
    if (file_.IsOpen()) return file_.Write(p, static_cast<size_t>(n)) == kOk ? kOk : kErrCipherWriteOutput;
    // Output to memory just grows the output message; its error code is returned as it is.
    if (memory_ != nullptr) return memory_->Append(p, n);
    // With no target set the bytes are dropped and the write still succeeds.
    return kOk;
  }

  // Puts a file target in place: 0, kErrCipherOutputExists when a file appeared meanwhile and may
  // not be replaced, or kErrCipherCreateOutput.
  int Commit() {
    // Cleared first so that the destructor's Discard no longer wipes a finished output message.
    memory_ = nullptr;
    // The replacement path closes the file before committing, so every byte is flushed before the
    // swap.
    if (replacement_.active()) {
      if (file_.Close() != kOk) return kErrCipherWriteOutput;
      return replacement_.Commit(nullptr) == kOk ? kOk : kErrCipherCreateOutput;
    }
    // No temporary name means a stream or memory target, with nothing to put in place.
    if (temp_.empty()) return kOk;
    if (file_.Close() != kOk) return kErrCipherWriteOutput;
    ByteString from, to;
    if (WideFileName(temp_.c_str(), cp_, from) != kOk || WideFileName(target_.c_str(), cp_, to) != kOk) {
      return kErrCipherCreateOutput;
    }
    // Without Overwrite the move does not replace; a file created at the target after Process
    // checked for one then surfaces as ERROR_ALREADY_EXISTS.
    if (!win::MoveFileExW(from.wide(), to.wide(), replace_ ? win::MOVEFILE_REPLACE_EXISTING : 0)) {
      return win::GetLastError() == win::ERROR_ALREADY_EXISTS ? kErrCipherOutputExists : kErrCipherCreateOutput;
    }
    // Forgetting the temporary name keeps Discard from deleting the file that now holds the
    // result.
    temp_.Reset();
    return kOk;
  }

  void Discard() {
    // Each kind of target is undone on its own, and the calls clear what they undo, so a second
    // Discard does nothing more.
    if (memory_ != nullptr) {
      WipeString(*memory_);
      memory_ = nullptr;
    }
    if (!temp_.empty()) {
      file_.Close();
      DeleteFileByName(temp_.c_str(), cp_);
      temp_.Reset();
    }
    if (replacement_.active()) {
      file_.Close();
      replacement_.Discard();
    }
  }

 private:
  CallerStream* stream_ = nullptr;
  FileHandle file_;
  ByteString* memory_ = nullptr;
  ByteString target_;
  ByteString temp_;
  FileReplacement replacement_;
  unsigned cp_ = 0;
  bool replace_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hex settings

int DecodeHexSetting(const char* text, ByteString& out) {
  // Decoded straight into the setting's own string, sized once: no copy of the key, IV or
  // password is left in a buffer freed unwiped. Digits pair up, anything between them is
  // skipped and a last digit without a partner is dropped.
  WipeString(out);
  // A null text leaves the setting empty, which is also the result for text without two hex
  // digits.
  if (text == nullptr) return kOk;
  size_t digits = 0;
  // Counts digits first so that the output is sized exactly once: "0A:1b2" has 5 digits, which
  // gives 2 bytes, 0x0A and 0x1B, and the lone "2" is dropped.
  for (const char* p = text; *p != '\0'; ++p) digits += HexDigitValue(static_cast<unsigned char>(*p)) >= 0;
  // Half the digit count must fit the int length of a ByteString.
  if (digits / 2 > static_cast<size_t>(INT32_MAX)) return kErrOutOfMemory;
  const int count = static_cast<int>(digits / 2);
  if (count == 0) return kOk;
  if (int rc = out.Resize(count); rc != kOk) return rc;
  uint8_t* to = out.bytes();
  int high = -1, at = 0;
  // Stops once count bytes are written, so an unpaired last digit is never read.
  for (const char* p = text; *p != '\0' && at < count; ++p) {
    const int v = HexDigitValue(static_cast<unsigned char>(*p));
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      to[at++] = static_cast<uint8_t>(high << 4 | v);
      high = -1;
    }
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------
// Life cycle and properties

CipherComponent::CipherComponent() { Reset(); }

// Every field that may hold a key, IV, password, message or tag is wiped before its storage is
// freed.
CipherComponent::~CipherComponent() {
  WipeString(key_);
  WipeString(iv_);
  WipeString(iv_in_use_);
  WipeString(key_password_);
  WipeString(input_message_);
  WipeString(output_message_);
  WipeString(last_gcm_key_);
  WipeString(last_gcm_iv_);
}

// Restores every setting to its default and wipes all secret fields; returns false only when AES
// cannot be selected on the engine.
bool CipherComponent::Reset() {
  algorithm_ = eaAES;
  WipeString(iv_);
  WipeString(iv_in_use_);
  WipeString(key_);
  WipeString(input_message_);
  WipeString(output_message_);
  WipeString(key_password_);
  input_file_.Reset();
  output_file_.Reset();
  padding_mode_ = kComponentPaddingPkcs7;
  cipher_mode_ = kComponentModeCbc;
  input_stream_ = nullptr;
  output_stream_ = nullptr;
  held_.Clear();
  state_ = kIdle;
  total_size_ = 0;
  processed_ = 0;
  full_reported_ = false;
  overwrite_ = false;
  use_hex_ = false;
  tea_algorithm_ = 0;
  tea_rounds_ = kTeaDefaultCycles;
  xtea_algorithm_ = 0;
  aad_bytes_.Reset();
  WipeString(tag_bytes_);
  aad_text_.Reset();
  tag_text_.Reset();
  auth_tag_length_ = 128;
  chacha_aead_ = 0;
  salsa20_algorithm_ = 1;
  salsa_rounds_ = 20;
  close_input_stream_ = true;
  close_output_stream_ = true;
  block_size_ = 0;
  key_size_ = 0;
  // Used by DerivePasswordKey only when a key password is set.
  key_password_algorithm_.SetText("MD5");
  key_password_salt_.Reset();
  include_iv_ = false;
  include_auth_tag_ = false;
  // -1 means DerivePasswordKey picks kHmacIterations or kDigestIterations from the digest name.
  key_password_iterations_ = -1;
  iv_length_ = 12;
  use_fips_ = false;
  initial_counter_ = 0;
  engine_.Wipe();
  // Selects AES on the engine and then its default key length, the same order SetAlgorithm uses.
  if (ApplyAlgorithm() != kOk) return false;
  ApplyDefaultKeySize();
  return true;
}

int CipherComponent::SetAlgorithm(int algorithm) {
  // Setting the same algorithm again returns early, so a key length already on the engine is not
  // reset to the default.
  if (algorithm == algorithm_) return kOk;
  algorithm_ = algorithm;
  int rc = ApplyAlgorithm();
  // The default key length is applied only once the engine has accepted the new cipher.
  if (rc == kOk) ApplyDefaultKeySize();
  return rc;
}

int CipherComponent::SetTeaAlgorithm(int which) {
  // Stored before the check: ApplyAlgorithm fails for values outside 0 to 2, but the value stays
  // set.
  tea_algorithm_ = which;
  return ApplyAlgorithm();
}

int CipherComponent::ApplyAlgorithm() {
  // The platform-cipher flag must be on the engine before the cipher is chosen, so that the choice
  // is made in the right layer.
  engine_.SetUsePlatformCipher(use_fips_);
  int id = -1;
  if (ValidAlgorithm(algorithm_)) {
    id = kAlgorithms[algorithm_].engine_id;
    // The TEA entry has no id of its own; TeaAlgorithm 0, 1 and 2 pick XXTEA, XTEA and TEA through
    // kTeaEngineIds.
    if (algorithm_ == eaTEA) id = tea_algorithm_ >= 0 && tea_algorithm_ <= 2 ? kTeaEngineIds[tea_algorithm_] : -1;
  }
  // An id of -1 (a value outside the table, or TeaAlgorithm outside 0 to 2) reports the same error
  // as an id the engine refuses.
  if (id < 0 || engine_.SetAlgorithm(id) != kOk) return Fail(kErrCipherSetting, kTextUnsupportedAlgorithm);
  return kOk;
}

void CipherComponent::ApplyDefaultKeySize() {
  // An entry of 0 leaves the key length the engine chose for the cipher.
  if (ValidAlgorithm(algorithm_) && kAlgorithms[algorithm_].default_key_bits != 0) {
    engine_.SetKeyBits(kAlgorithms[algorithm_].default_key_bits);
  }
}

int CipherComponent::ApplyAlgorithmOptions(int direction) {
  // TEA rounds are checked by the engine and reported as TeaRounds; XTEAAlgorithm is passed on
  // unchecked.
  if (algorithm_ == eaTEA) {
    if (engine_.SetTeaRounds(tea_rounds_) != kOk) return Fail(kErrInvalidValue, kTextInvalidTeaRounds);
    engine_.SetXteaVariant(xtea_algorithm_);
  }
  if (algorithm_ == eaXSalsa20) {
    // Salsa20Algorithm 0 gives Salsa20 with an 8-byte IV; any other value gives XSalsa20 with 24
    // bytes, matching IvBytesNeeded.
    engine_.SetSalsaVariant(salsa20_algorithm_ == 0 ? kSalsa20Variant : kXSalsa20Variant);
    if (engine_.SetSalsaRounds(salsa_rounds_) != kOk) return Fail(kErrCipherSalsaRounds, kTextSalsaRounds);
  }
  return kOk;
}

int CipherComponent::SetKey(const void* bytes, int length) {
  // The old key is wiped before the string is reused, so a shorter new key leaves no tail of the
  // old one.
  WipeString(key_);
  return key_.Set(bytes, length);
}

int CipherComponent::SetIv(const void* bytes, int length) {
  WipeString(iv_);
  return iv_.Set(bytes, length);
}

int CipherComponent::SetKeyPassword(const char* password) {
  WipeString(key_password_);
  // A null password becomes empty, which Prepare treats as "no password, use Key".
  return key_password_.SetText(password != nullptr ? password : "");
}

int CipherComponent::SetInputMessage(const void* bytes, int length) {
  // The message is copied; MessageSource later reads this copy in place.
  WipeString(input_message_);
  return input_message_.Set(bytes, length);
}

// An empty name means the input comes from the input message, unless an input stream is set.
int CipherComponent::SetInputFile(const char* name) { return input_file_.SetText(name != nullptr ? name : ""); }

// An empty name means the output goes to the output message, unless an output stream is set.
int CipherComponent::SetOutputFile(const char* name) { return output_file_.SetText(name != nullptr ? name : ""); }

void CipherComponent::GetOutputBytes(const uint8_t** bytes, int* length) const {
  // The pointer refers into output_message_ and stays valid only until the next Process or Reset
  // changes that string.
  if (bytes != nullptr) *bytes = output_message_.bytes();
  if (length != nullptr) *length = output_message_.length();
}

int CipherComponent::Fail(int code, const char* text) {
  // Records both code and text and returns the code, so callers can write return Fail(...).
  SetErrorTextCode(code, text);
  return code;
}

// ---------------------------------------------------------------------------------------------
// Settings

int CipherComponent::Config(ConfigRequest& request, const char** answer) {
  const bool read = request.is_read();
  // Each helper either answers with the field's current value (read) or parses the request into it
  // (write).
  auto flag = [&](bool& field) -> int {
    if (read) return SetConfigAnswer(field ? "1" : "0", answer);
    field = request.ValueAsBool();
    return kOk;
  };
  auto flag32 = [&](int32_t& field) -> int {
    if (read) return SetConfigAnswer(field ? "1" : "0", answer);
    // Stored as 0 or 1 in an int field.
    field = request.ValueAsBool() ? 1 : 0;
    return kOk;
  };
  auto number = [&](int32_t& field) -> int {
    if (read) return SetConfigAnswerSigned(field, answer);
    field = request.ValueAsInt();
    return kOk;
  };
  auto text = [&](ByteString& field) -> int {
    if (read) return SetConfigAnswer(field.c_str(), answer);
    // Copies the request's text as given; any decoding happens when a message starts.
    return field.Assign(request.value());
  };

  if (request.NameIs("CloseInputStreamAfterProcessing")) return flag(close_input_stream_);
  if (request.NameIs("CloseOutputStreamAfterProcessing")) return flag(close_output_stream_);
  // For RC4 the name falls through to the base class, so its block size can be neither read nor
  // set here.
  if (request.NameIs("BlockSize") && algorithm_ != eaRC4) {
    // 0 means not set, and a read reports the cipher's default from kAlgorithms instead.
    if (read) return SetConfigAnswerSigned(block_size_ != 0 ? block_size_ : DefaultBlockBits(), answer);
    block_size_ = request.ValueAsInt();
    return kOk;
  }
  if (request.NameIs("KeySize")) {
    // 0 means not set, and a read reports the engine's current key length.
    if (read) return SetConfigAnswerSigned(key_size_ != 0 ? key_size_ : engine_.KeyBits(), answer);
    key_size_ = request.ValueAsInt();
    return kOk;
  }
  if (request.NameIs("UseFIPSCompliantAPI")) {
    if (read) return SetConfigAnswer(use_fips_ ? "1" : "0", answer);
    const bool on = request.ValueAsBool();
    // A change reselects the cipher and its default key length at once, so that the engine's
    // platform flag and the length reported by KeySize match the new mode.
    if (on != use_fips_) {
      use_fips_ = on;
      ApplyAlgorithm();
      ApplyDefaultKeySize();
    }
    return kOk;
  }
  if (request.NameIs("IncludeIV")) return flag(include_iv_);
  if (request.NameIs("includeAuthTag")) return flag(include_auth_tag_);
  if (request.NameIs("TeaRounds")) return number(tea_rounds_);
  if (request.NameIs("XTEAAlgorithm")) return number(xtea_algorithm_);
  if (request.NameIs("KeyPasswordAlgorithm")) return text(key_password_algorithm_);
  if (request.NameIs("CipherMode")) return number(cipher_mode_);
  if (request.NameIs("KeyPasswordSalt")) return text(key_password_salt_);
  // Both names set the same iteration count.
  if (request.NameIs("KeyPasswordIterations") || request.NameIs("DigestPasswordIterations")) {
    return number(key_password_iterations_);
  }
  if (request.NameIs("AdditionalAuthData")) {
    // A write keeps only the text; StartMessage checks that it is hex and decodes it into
    // aad_bytes_.
    if (!read) return aad_text_.Assign(request.value());
    // A read returns the text as set when there is one, and otherwise the hex of the decoded
    // bytes.
    if (!aad_text_.empty()) return SetConfigAnswer(aad_text_.c_str(), answer);
    ByteString hex;
    if (int rc = AppendHexUpper(hex, aad_bytes_.bytes(), aad_bytes_.length()); rc != kOk) return rc;
    return SetConfigAnswer(hex.c_str(), answer);
  }
  if (request.NameIs("AuthTag")) {
    if (read) {
      // Always from the current tag bytes: a text kept from an earlier message would describe
      // the wrong one.
      ByteString hex;
      if (int rc = AppendHexUpper(hex, tag_bytes_.bytes(), tag_bytes_.length()); rc != kOk) return rc;
      return SetConfigAnswer(hex.c_str(), answer);
    }
    // The text is kept and the old tag bytes are wiped, so an odd-length text such as "ABC" leaves
    // no tag at all.
    if (int rc = tag_text_.Assign(request.value()); rc != kOk) return rc;
    WipeString(tag_bytes_);
    if (tag_text_.length() % 2 != 0) return kOk;
    // Digits pair up as in DecodeHexSetting; characters that are not hex digits are skipped.
    return DecodeHexSetting(tag_text_.c_str(), tag_bytes_);
  }
  if (request.NameIs("AuthTagLength")) return number(auth_tag_length_);
  if (request.NameIs("InitialCounter")) {
    if (read) return SetConfigAnswerInt64(static_cast<int64_t>(initial_counter_), answer);
    // Sent to the engine now, and again by ConfigureEngine for each message; StartMessage also
    // passes it to the ChaCha20-Poly1305 object.
    initial_counter_ = static_cast<uint64_t>(request.ValueAsInt64());
    engine_.SetInitialCounter(initial_counter_);
    return kOk;
  }
  if (request.NameIs("IVLength")) return number(iv_length_);
  if (request.NameIs("chachaAEAD")) return flag32(chacha_aead_);
  if (request.NameIs("Salsa20Algorithm")) return number(salsa20_algorithm_);
  if (request.NameIs("SalsaRounds")) return number(salsa_rounds_);
  // Any name not matched above goes to the base class.
  return ComponentBase::Config(request, answer);
}

// ---------------------------------------------------------------------------------------------
// What the settings mean for one message

CipherComponent::AeadKind CipherComponent::CurrentAeadKind() const {
  // GCM counts as AEAD only with AES; other block ciphers with GCM are refused in ConfigureEngine.
  if (cipher_mode_ == kComponentModeGcm && algorithm_ == eaAES) return kAeadGcm;
  // ChaCha20 becomes ChaCha20-Poly1305 only when chachaAEAD is nonzero, whatever CipherMode holds.
  if (algorithm_ == eaChaCha && chacha_aead_ != 0) return kAeadChaCha;
  return kAeadNone;
}

// Only RC4, ChaCha20 and XSalsa20 are marked as stream ciphers in kAlgorithms.
bool CipherComponent::IsStreamAlgorithm() const { return ValidAlgorithm(algorithm_) && kAlgorithms[algorithm_].stream; }

int CipherComponent::DefaultBlockBits() const {
  // An algorithm outside the table falls back to the engine's current block length.
  if (!ValidAlgorithm(algorithm_)) return engine_.BlockBits();
  return kAlgorithms[algorithm_].block_bits;
}

int CipherComponent::IvBytesNeeded() const {
  // Examples: AES-GCM gives 12; ChaCha20 gives IVLength (12 by default, 0 when not positive);
  // Salsa20 gives 8 and XSalsa20 24; AES-CBC gives 128 / 8 = 16, and a set BlockSize of 256 gives
  // 32.
  if (CurrentAeadKind() == kAeadGcm) return kGcmNonceBytes;
  if (algorithm_ == eaChaCha) return iv_length_ > 0 ? iv_length_ : 0;
  if (algorithm_ == eaXSalsa20) return salsa20_algorithm_ == 0 ? 8 : 24;
  // RC4 ignores BlockSize and takes its table default of 64 bits, so an IV it is asked to include
  // is 8 bytes.
  const int bits = block_size_ > 0 && algorithm_ != eaRC4 ? block_size_ : DefaultBlockBits();
  return bits / 8;
}

int CipherComponent::AeadTagBytes() const {
  // Only GCM follows AuthTagLength: 128 gives 16 bytes; 0 or a negative value falls back to 96
  // bits, 12 bytes.
  if (CurrentAeadKind() == kAeadChaCha) return kAeadTagBytes;
  return (auth_tag_length_ > 0 ? auth_tag_length_ : kDefaultGcmTagBits) / 8;
}

int CipherComponent::CheckFips() {
  // Nothing is checked unless UseFIPSCompliantAPI is on.
  if (!use_fips_) return kOk;
  // AES-GCM is refused before the general AES test, so it gets its own message.
  if (CurrentAeadKind() == kAeadGcm) return Fail(kErrCipherNotFips, kTextFipsGcm);
  if (algorithm_ != eaAES) return Fail(kErrCipherNotFips, kTextFipsAlgorithm);
  if (cipher_mode_ == kComponentModeCts || cipher_mode_ == kComponentModeOfb) {
    return Fail(kErrCipherNotFips, kTextFipsMode);
  }
  // The digest is checked only when a key password will actually be used for derivation.
  if (!key_password_.empty()) {
    bool allowed = false;
    for (const char* name : kFipsDigests) allowed = allowed || key_password_algorithm_.EqualsNoCase(name);
    if (!allowed) {
      // The message names the refused KeyPasswordAlgorithm between the two fixed parts.
      SetErrorText4(kTextFipsDigest1, key_password_algorithm_.c_str(), kTextFipsDigest2, "");
      set_error_code(kErrCipherNotFips);
      return kErrCipherNotFips;
    }
  }
  return kOk;
}

// Selects the engine's cipher afresh and applies every setting to it, so that nothing of an
// earlier message (AES-GCM's own cipher id, a block length set then) carries over.
int CipherComponent::ConfigureEngine() {
  // Reselecting also undoes a switch to AES-GCM made for an earlier message.
  int rc = ApplyAlgorithm();
  if (rc != kOk) return rc;
  ApplyDefaultKeySize();
  engine_.SetInitialCounter(initial_counter_);
  const AeadKind aead = CurrentAeadKind();
  // AES-GCM is a cipher of its own on the engine, chosen in place of AES.
  if (aead == kAeadGcm && (rc = engine_.SetAlgorithm(kCipherAesGcm)) != kOk) return rc;

  // Checked before the first use of kModes.
  if (cipher_mode_ < 0 || cipher_mode_ >= kModeCount) return Fail(kErrCipherSetting, kTextInvalidCipherMode);
  // GCM exists for AES only; any other block cipher would quietly run unauthenticated CBC.
  if (cipher_mode_ == kComponentModeGcm && aead != kAeadGcm && !IsStreamAlgorithm()) {
    return Fail(kErrCipherSetting, kTextInvalidCipherMode);
  }
  if (padding_mode_ < 0 || padding_mode_ >= kPaddingCount) return Fail(kErrCipherSetting, kTextInvalidPaddingMode);
  const ModeInfo& mode = kModes[cipher_mode_];
  // Stream ciphers take no mode or padding, so only block ciphers receive them.
  if (!engine_.IsStream()) {
    engine_.SetMode(mode.engine_mode);
    engine_.SetPadding(kPaddings[padding_mode_]);
  }

  // The ChaCha20-Poly1305 key goes to its own object, not the engine, so for it only 256 bits is
  // accepted and nothing is set.
  if (key_size_ != 0 && key_size_ != engine_.KeyBits()) {
    if (aead == kAeadChaCha) {
      if (key_size_ != 256) return Fail(kErrCipherKeySize, kTextKeySize);
    } else if (engine_.SetKeyBits(key_size_) != kOk) {
      return Fail(kErrCipherKeySize, kTextKeySize);
    }
  }
  // For either AEAD kind only 128 bits is accepted; other ciphers ask the engine, which refuses
  // lengths the cipher lacks.
  if (block_size_ != 0 && algorithm_ != eaRC4 && block_size_ != engine_.BlockBits()) {
    if (aead != kAeadNone) {
      if (block_size_ != kAeadBlockBytes * 8) return Fail(kErrCipherBlockSize, kTextBlockSize);
    } else if (engine_.SetBlockBits(block_size_) != kOk) {
      return Fail(kErrCipherBlockSize, kTextBlockSize);
    }
  }
  // The 8-bit OFB and CFB entries set 8 feedback bits; every other mode feeds back a whole block,
  // read after any BlockSize change.
  if (!engine_.IsStream()) engine_.SetFeedbackBits(mode.feedback8 ? 8 : engine_.BlockBits());

  // A one-byte pad count cannot describe a pad of 256 bytes or more: refuse before any data.
  const bool counted = padding_mode_ == kComponentPaddingPkcs7 || padding_mode_ == kComponentPaddingAnsiX923 ||
                       padding_mode_ == kComponentPaddingIso10126;
  const bool pads =
      cipher_mode_ != kComponentModeOfb && cipher_mode_ != kComponentModeOfb8 && cipher_mode_ != kComponentModeCts;
  // Only XXTEA takes block lengths this large: 2048 bits is 256 bytes, and a pad of up to 256
  // bytes cannot be counted in one byte (at most 255). OFB and CTS do not pad, so they may go on.
  if (engine_.CipherId() == kCipherXxtea && engine_.BlockBits() >= kCountedPadBlockLimitBits && counted && pads) {
    return Fail(kErrCipherPaddingForBlock, kTextInvalidPaddingMode);
  }
  return kOk;
}

int CipherComponent::DerivePasswordKey() {
  ByteString lower;
  // Checked on a lower-case copy; the name used for derivation is built separately below.
  if (lower.Assign(key_password_algorithm_) != kOk) return kErrOutOfMemory;
  lower.ToLower();
  bool known = false;
  if (lower.StartsWith("hmac")) {
    // HMAC names need only contain a listed digest: "HMAC-SHA256" passes because it contains
    // "sha256".
    for (const char* digest : kHmacDigests) known = known || lower.Contains(digest);
  } else {
    for (const char* digest : kPlainDigests) known = known || lower.EqualsNoCase(digest);
  }
  if (!known) return Fail(kErrCipherSetting, kTextInvalidDigest);

  ByteString name;
  for (int i = 0; i < key_password_algorithm_.length(); ++i) {
    const char c = key_password_algorithm_.data()[i];
    // Dashes and underscores are dropped and the rest upper-cased: "hmac-sha256" becomes
    // "HMACSHA256" for the KDF.
    if (c != '-' && c != '_' && name.AppendByte(static_cast<uint8_t>(c)) != kOk) return kErrOutOfMemory;
  }
  name.ToUpper();
  int iterations = key_password_iterations_;
  if (iterations == -1) iterations = name.Contains("HMAC") ? kHmacIterations : kDigestIterations;

  // Stored data depends on it: without a usable salt text the derivation runs without salt.
  ByteString salt;
  // Only a salt whose first two characters are ASCII letters or digits is decoded, and then only
  // its hex digits count: "zz12" gives the single byte 0x12.
  if (key_password_salt_.length() >= 2 && IsAsciiAlnum(key_password_salt_.ByteAt(0)) &&
      IsAsciiAlnum(key_password_salt_.ByteAt(1))) {
    if (int rc = DecodeHexSetting(key_password_salt_.c_str(), salt); rc != kOk) return rc;
  }
  // The platform's PBKDF2 is never bound here.
  if (use_fips_) return Fail(kErrCipherSecurityLibrary, kTextSecurityLibrary);

  // Key length: 32 bytes for ChaCha20-Poly1305, otherwise the engine's key length after
  // ConfigureEngine applied KeySize (32 for AES-256).
  const int key_bytes = CurrentAeadKind() == kAeadChaCha ? 32 : engine_.KeyBits() / 8;
  // The IV is derived together with the key, in the length this message needs.
  const int iv_bytes = IvBytesNeeded();
  PasswordKdf kdf;
  if (kdf.digest_name().Assign(name) != kOk || kdf.password().Assign(key_password_) != kOk ||
      kdf.salt().Assign(salt) != kOk) {
    return kErrOutOfMemory;
  }
  int rc = kdf.DeriveKeyAndIv(iterations, nullptr, key_bytes, nullptr, iv_bytes, 0);
  // The KDF's refusal of a digest name and of an iteration count get their own messages; other
  // errors pass through unchanged.
  if (rc == kErrKdfDigestName) return Fail(kErrCipherSetting, kTextInvalidDigest);
  if (rc == kErrInvalidValue) return Fail(kErrInvalidValue, kTextInvalidIterations);
  if (rc != kOk) return rc;
  // The derived key replaces Key, so a key password takes precedence over a key set directly.
  if (SetKey(kdf.key().bytes(), kdf.key().length()) != kOk) return kErrOutOfMemory;
  // A derived IV replaces IV too, unless no IV is needed (ChaCha20 with IVLength not positive).
  if (iv_bytes > 0 && SetIv(kdf.iv().bytes(), kdf.iv().length()) != kOk) return kErrOutOfMemory;
  return kOk;
}

int CipherComponent::Prepare(int direction) {
  // Any direction other than decryption counts as encryption.
  const bool encrypting = direction != kCipherDecrypt;
  int rc = CheckFips();
  if (rc == kOk) rc = ConfigureEngine();
  if (rc == kOk) rc = ApplyAlgorithmOptions(direction);
  if (rc != kOk) return rc;
  const AeadKind aead = CurrentAeadKind();
  // Derivation runs after the engine is configured because the key and IV lengths come from it.
  if (!key_password_.empty() && (rc = DerivePasswordKey()) != kOk) return rc;

  // Only an IV that was given is compared: a random IV made below never triggers this, and a
  // repeat needs both the same IV and the same key as the last GCM encryption.
  if (encrypting && aead == kAeadGcm && !iv_.empty() && iv_.Equals(last_gcm_iv_) && !last_gcm_key_.empty() &&
      key_.Equals(last_gcm_key_)) {
    return Fail(kErrCipherGcmIvReuse, kTextGcmReuse);
  }

  if (key_.empty()) return Fail(kErrCipherNoKey, kTextNoKey);
  // The ChaCha20-Poly1305 key must be exactly 32 bytes and is handed over in StartMessage, not to
  // the engine.
  if (aead == kAeadChaCha) {
    if (key_.length() != 32) return Fail(kErrCipherKeySize, kTextKeyLength);
  } else if (engine_.SetKey(key_.bytes(), key_.length()) != kOk) {
    return Fail(kErrCipherKeySize, kTextKeyLength);
  }

  WipeString(iv_in_use_);
  // The IV used for this message is kept apart from the IV setting, so a random IV does not become
  // the setting.
  if (iv_in_use_.Assign(iv_) != kOk) return kErrOutOfMemory;
  if (iv_in_use_.empty()) {
    // RC4 and the ECB mode of a block cipher use no IV; an encryption that writes the IV into
    // its output still makes one, so that the output always has the layout its decryption reads.
    const bool needs_iv =
        algorithm_ != eaRC4 && (IsStreamAlgorithm() || aead != kAeadNone || cipher_mode_ != kComponentModeEcb);
    // A decryption that needs an IV has no way to make one.
    if (!encrypting && needs_iv) return Fail(kErrCipherNoIv, kTextNoIv);
    // The random IV takes the length this message needs, and ECB or RC4 get one too when IncludeIV
    // is on, so the output has the layout a decryption with IncludeIV reads.
    if (encrypting && (needs_iv || include_iv_) && (rc = FillRandom(IvBytesNeeded(), iv_in_use_)) != kOk) {
      return rc == kErrRandomUnavailable ? Fail(rc, kTextSecurityLibrary) : rc;
    }
  }
  if (!iv_in_use_.empty()) {
    if (aead == kAeadChaCha) {
      // The ChaCha20-Poly1305 nonce may be 8 or 12 bytes; any other length is refused here.
      if (iv_in_use_.length() != 8 && iv_in_use_.length() != 12) return Fail(kErrCipherIvSize, kTextIvLength);
    } else if (engine_.SetIv(iv_in_use_.bytes(), iv_in_use_.length()) != kOk) {
      return Fail(kErrCipherIvSize, kTextIvLength);
    }
  }
  return StartMessage(direction);
}

int CipherComponent::StartMessage(int direction) {
  // Runs at the end of Prepare, once key and IV are settled.
  const bool encrypting = direction != kCipherDecrypt;
  const AeadKind aead = CurrentAeadKind();
  // The tag bytes describe one message: an encryption makes new ones, and a decryption that finds
  // its tag in the input takes that one. Only an expected tag given for this decryption stays.
  if (encrypting || aead == kAeadNone || include_auth_tag_) WipeString(tag_bytes_);
  // Without AEAD the engine just starts in the chosen direction.
  if (aead == kAeadNone) return encrypting ? engine_.StartEncrypt() : engine_.StartDecrypt();

  if (!aad_text_.empty()) {
    // The AAD text must have an even length and consist of hex digits only; "0A1" or "0G" is
    // refused.
    bool hex = aad_text_.length() % 2 == 0;
    for (int i = 0; hex && i < aad_text_.length(); ++i) hex = HexDigitValue(aad_text_.ByteAt(i)) >= 0;
    if (!hex) return Fail(kErrCipherAadNotHex, kTextAadNotHex);
    if (int rc = DecodeHexSetting(aad_text_.c_str(), aad_bytes_); rc != kOk) return rc;
  }
  // A decryption needs a tag given beforehand, a tag in the input, or an AuthTagLength of 0 or
  // less.
  if (!encrypting && tag_bytes_.empty() && !include_auth_tag_ && auth_tag_length_ > 0) {
    return Fail(kErrCipherTagMissing, kTextTagMissing);
  }

  int rc;
  if (aead == kAeadGcm) {
    // A negative AuthTagLength leaves the engine's tag length as it is.
    if (auth_tag_length_ >= 0 && (rc = engine_.SetTagBits(auth_tag_length_)) != kOk) return rc;
    if ((rc = engine_.SetAad(aad_bytes_.bytes(), aad_bytes_.length())) != kOk) return rc;
    if (encrypting) {
      if ((rc = engine_.StartEncrypt()) != kOk) return rc;
      // Recorded only after the engine has started, for Prepare's check against reusing the key
      // and IV.
      if (last_gcm_key_.Assign(key_) != kOk || last_gcm_iv_.Assign(iv_in_use_) != kOk) return kErrOutOfMemory;
      return kOk;
    }
    // An expected tag given before decryption goes to the engine now; a tag found in the input is
    // set by Run at the end.
    if (!tag_bytes_.empty() && (rc = engine_.SetTag(tag_bytes_.bytes(), tag_bytes_.length())) != kOk) return rc;
    return engine_.StartDecrypt();
  }

  aead_.SetInitialCounter(initial_counter_);
  // The ChaCha20-Poly1305 object takes the key, the nonce and the direction together.
  rc = aead_.Configure(key_.bytes(), key_.length(), iv_in_use_.bytes(), iv_in_use_.length(),
                       AeadCipher::kChaCha20Poly1305, encrypting ? 1 : 0);
  // This object reports a bad nonce length as a data-length error, which is reported here as an IV
  // size error.
  if (rc == kErrCipherDataLength) return Fail(kErrCipherIvSize, kTextIvLength);
  if (rc == kOk) rc = aead_.SetAad(aad_bytes_.bytes(), aad_bytes_.length());
  if (rc == kOk && auth_tag_length_ >= 0) rc = aead_.SetTagBits(auth_tag_length_);
  if (rc == kOk && !encrypting && !tag_bytes_.empty()) rc = aead_.SetTag(tag_bytes_.bytes(), tag_bytes_.length());
  return rc;
}

// ---------------------------------------------------------------------------------------------
// One run step

int CipherComponent::RunFail(int code, int direction) {
  // Any failure drops the message in progress, so the next Run starts a fresh one.
  state_ = kIdle;
  held_.Clear();
  // A message set earlier (by Fail) is kept with the code it came with.
  if (!error_text().empty()) return code;
  // In FIPS mode the platform's code for bad padding is treated like the engine's.
  if (use_fips_ && code == kErrPlatformPadding) code = kErrCipherPadding;
  // Engine codes are turned into component codes and messages; several settings errors map back to
  // the property they concern.
  switch (code) {
    case kErrCipherDataLength:
      return Fail(code, direction != kCipherDecrypt ? kTextLengthEncrypt : kTextLengthDecrypt);
    case kErrCipherPadding:
      return Fail(code, kTextBadPadding);
    case kErrCipherCtsTooShort:
      return Fail(code, kTextCtsTooShort);
    case kErrCipherAuthentication:
      return Fail(kErrCipherInvalidCiphertext, kTextInvalidCiphertext);
    case kErrCipherTagBits:
      return Fail(code, kTextTagLength);
    case kErrCipherTooManyBlocks:
      return Fail(code, kTextTooManyBlocks);
    case kErrPlatformCipherMissing:
      return Fail(code, kTextSecurityLibrary);
    case kErrCipherNoTag:
      return Fail(kErrCipherTagMissing, kTextTagMissing);
    case kErrCipherKeyBits:
    case kErrCipherKeyLength:
      return Fail(kErrCipherKeySize, kTextKeyLength);
    case kErrCipherNonceLength:
      return Fail(kErrCipherIvSize, kTextIvLength);
    case kErrCipherBlockBits:
      return Fail(kErrCipherBlockSize, kTextBlockSize);
    case kErrCipherRounds:
      return Fail(kErrCipherSalsaRounds, kTextSalsaRounds);
    case kErrCipherUnknown:
      return Fail(kErrCipherSetting, kTextUnsupportedAlgorithm);
    case kErrOutOfMemory:
      return Fail(code, kTextOutOfMemory);
    default:
      // Any other code keeps its value, and the message carries the number.
      SetErrorTextNum(kTextCipherError, code, ".");
      set_error_code(code);
      return code;
  }
}

int CipherComponent::Run(int direction, const uint8_t* data, int length, bool last, ByteString& out) {
  const bool encrypting = direction != kCipherDecrypt;
  // Each call starts with no error set, so RunFail can tell whether a message was already given.
  SetErrorTextCode(0, "");
  // A call in the other direction abandons a message in progress and starts a new one with this
  // piece.
  if ((state_ == kEncrypting && !encrypting) || (state_ == kDecrypting && encrypting) ||
      (state_ == kCollectingIv && encrypting)) {
    state_ = kIdle;
  }
  // A negative length, or bytes promised with no data, fails before anything is held.
  if (length < 0 || (length > 0 && data == nullptr)) return RunFail(kErrInvalidValue, direction);
  int rc;
  if (state_ == kIdle || state_ == kCollectingIv) {
    // With IncludeIV a decryption takes its IV from the first IvBytesNeeded bytes of the input,
    // replacing the IV setting; it may arrive over several calls.
    if (include_iv_ && !encrypting) {
      if (state_ == kIdle) {
        WipeString(iv_);
        state_ = kCollectingIv;
      }
      const int need = IvBytesNeeded();
      // Example: a 16-byte IV in pieces of 10 and 30 bytes. The first call takes 10 and waits; the
      // second takes 6 and goes on with the remaining 24.
      int take = need - iv_.length();
      if (take > length) take = length;
      if (take > 0) {
        if (iv_.Append(data, take) != kOk) return RunFail(kErrOutOfMemory, direction);
        data += take;
        length -= take;
      }
      if (iv_.length() < need) {
        if (!last) return kOk;
        // The input ended before a whole IV arrived.
        return RunFail(Fail(kErrCipherInvalidCiphertext, kTextInvalidCiphertext), direction);
      }
    }
    // The message starts only once its IV is complete, so Prepare sees the final IV.
    if ((rc = Prepare(direction)) != kOk) return RunFail(rc, direction);
    held_.Clear();
    // An encryption with IncludeIV puts the IV in front of the ciphertext.
    if (encrypting && include_iv_ && out.AppendString(iv_in_use_) != kOk) return RunFail(kErrOutOfMemory, direction);
    state_ = encrypting ? kEncrypting : kDecrypting;
  }

  // New bytes join what earlier calls held back.
  if (length > 0 && held_.Append(data, static_cast<size_t>(length)) != kOk) return RunFail(kErrOutOfMemory, direction);
  const AeadKind aead = CurrentAeadKind();
  // With IncludeAuthTag a decryption treats the last tag-length bytes of the input as the tag, so
  // they are never passed to the cipher.
  const bool strip_tag = !encrypting && aead != kAeadNone && include_auth_tag_;
  const size_t tag_bytes = strip_tag ? static_cast<size_t>(AeadTagBytes()) : 0;

  // Process all but what must stay for the end: the tag, and for block ciphers at least one
  // block (padding and ciphertext stealing work on the last one or two). A piece shorter than a
  // block processes nothing.
  size_t amount = held_.size() > tag_bytes ? held_.size() - tag_bytes : 0;
  // Block ciphers, and any tag stripping, keep back the last whole block together with any partial
  // one. Example with 16-byte blocks: 40 held bytes make 2 whole blocks, so 16 are processed and
  // 24 kept; with a 16-byte tag also stripped, 24 count, 1 block, and nothing is processed yet.
  if (!IsStreamAlgorithm() || strip_tag) {
    const size_t block = aead != kAeadNone ? kAeadBlockBytes : static_cast<size_t>(engine_.BlockBits() / 8);
    // A block length of 0 processes nothing until the final call.
    const size_t blocks = block > 0 ? amount / block : 0;
    amount = blocks > 0 ? (blocks - 1) * block : 0;
  }
  if (amount > 0) {
    int n = static_cast<int>(amount);
    // n goes in as the byte count and comes back as what the engine consumed, which is then
    // dropped from the front of held_.
    rc = aead == kAeadChaCha ? aead_.Process(held_.data(), 0, n, out, false) : engine_.Update(held_.data(), 0, &n, out);
    if (rc != kOk) return RunFail(rc, direction);
    held_.EraseFront(static_cast<size_t>(n));
  }
  // Between pieces nothing more happens; the tag and the final block wait for the last call.
  if (!last) return kOk;

  ByteString found_tag;
  if (strip_tag) {
    // Fewer held bytes than a tag means the input cannot carry one.
    if (held_.size() < tag_bytes) return RunFail(Fail(kErrCipherInvalidCiphertext, kTextNoAuthTag), direction);
    const uint8_t* tag = held_.data() + held_.size() - tag_bytes;
    // The tag is copied before held_ shrinks over it, so it can become the AuthTag value
    // afterwards.
    if (found_tag.Set(tag, static_cast<int>(tag_bytes)) != kOk) return RunFail(kErrOutOfMemory, direction);
    rc = aead == kAeadChaCha ? aead_.SetTag(tag, static_cast<int>(tag_bytes))
                             : engine_.SetTag(tag, static_cast<int>(tag_bytes));
    if (rc != kOk) return RunFail(rc, direction);
    // Only the bytes before the tag go through the final step.
    held_.Resize(held_.size() - tag_bytes);
  }
  const int rest = static_cast<int>(held_.size());
  // The final step handles padding, ciphertext stealing and tag checking on what remains.
  rc =
      aead == kAeadChaCha ? aead_.Process(held_.data(), 0, rest, out, true) : engine_.Final(held_.data(), 0, rest, out);
  // The message ends here whether or not the final step succeeded.
  held_.Clear();
  state_ = kIdle;
  if (rc != kOk) return RunFail(rc, direction);
  if (aead != kAeadNone) {
    if (encrypting) {
      // After an encryption the new tag can be read through AuthTag, and with IncludeAuthTag it is
      // appended to the output.
      const ByteString& tag = aead == kAeadChaCha ? aead_.GetTag() : engine_.GetTag();
      if (tag_bytes_.Assign(tag) != kOk) return RunFail(kErrOutOfMemory, direction);
      if (include_auth_tag_ && out.AppendString(tag) != kOk) return RunFail(kErrOutOfMemory, direction);
    } else if (strip_tag && tag_bytes_.Assign(found_tag) != kOk) {
      return RunFail(kErrOutOfMemory, direction);
    }
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------
// The whole message

void CipherComponent::OnProgress(int64_t n) {
  // Only positive counts are reported.
  if (n <= 0) return;
  processed_ += n;
  int percent = -1;
  if (total_size_ > 0) {
    // Example: a total of 1000 with 250 processed gives 25; an unknown total leaves the percent at
    // -1.
    percent = processed_ >= total_size_ ? 100 : static_cast<int>(processed_ * 100 / total_size_);
    // One report of completion, even when the input runs past the size it announced.
    if (percent == 100) {
      // A repeated report of 100 is dropped.
      if (full_reported_) return;
      full_reported_ = true;
    }
  }
  FireProgress(processed_, percent);
}

int CipherComponent::Process(int direction) {
  // Any direction other than decryption counts as encryption.
  direction = direction != kCipherDecrypt ? kCipherEncrypt : kCipherDecrypt;
  const bool encrypting = direction == kCipherEncrypt;
  const unsigned cp = static_cast<unsigned>(GetCodePage());
  SetErrorTextCode(0, "");
  // A message left in progress by direct Run calls is abandoned.
  state_ = kIdle;
  held_.Clear();
  processed_ = 0;
  total_size_ = 0;
  full_reported_ = false;

  MessageSource source;
  MessageSink sink;
  SecretBuffer piece;  // a piece of input, and its decoded bytes when it is hexadecimal
  SecretBuffer hex_out;
  StepOutput step;

  // Every exit passes through here: a failure discards the output and drops held data, input and
  // output streams are closed when asked, the engine is wiped, and an error is fired.
  auto finish = [&](int rc) -> int {
    if (rc != kOk) {
      sink.Discard();
      state_ = kIdle;
      held_.Clear();
    }
    if (input_stream_ != nullptr && close_input_stream_) input_stream_->Close();
    if (output_stream_ != nullptr && close_output_stream_) output_stream_->Close();
    engine_.Wipe();
    if (rc != kOk) FireError(error_code(), error_text().c_str());
    return rc;
  };

  // Output and input.
  const bool to_file = output_stream_ == nullptr && !output_file_.empty();
  // Without Overwrite an existing output file fails before any input is read; Commit catches a
  // file that appears later.
  if (to_file && !overwrite_ && GetFileAttributeFlags(output_file_.c_str(), cp) != 0) {
    return finish(Fail(kErrCipherOutputExists, kTextOutputExists));
  }
  // An input stream comes before InputFile, which comes before the input message.
  if (input_stream_ != nullptr) {
    source.UseStream(input_stream_);
  } else if (!input_file_.empty()) {
    if (source.UseFile(input_file_.c_str(), cp) != kOk) {
      SetErrorText4(kTextOpenInput, input_file_.c_str(), "\".", "");
      set_error_code(kErrCipherOpenInput);
      return finish(kErrCipherOpenInput);
    }
  } else {
    source.UseMemory(input_message_);
  }
  total_size_ = source.total();
  // An output stream comes before OutputFile, which comes before the output message.
  if (output_stream_ != nullptr) {
    sink.UseStream(output_stream_);
  } else if (to_file) {
    if (int rc = sink.UseFile(output_file_, cp, overwrite_); rc != kOk) {
      // Memory exhaustion keeps its own message; any other failure names the output file.
      if (rc == kErrOutOfMemory) return finish(Fail(rc, kTextOutOfMemory));
      SetErrorText4(kTextCreateOutput, output_file_.c_str(), "\".", "");
      set_error_code(rc);
      return finish(rc);
    }
  } else {
    sink.UseMemory(&output_message_);
  }
  // A short message needs no full-sized piece buffer; one longer than announced is still read.
  int piece_bytes = kPieceBytes;
  // A short input gets a buffer of its own size: 100 announced bytes give a 100-byte buffer.
  if (total_size_ > 0 && total_size_ < kPieceBytes) piece_bytes = static_cast<int>(total_size_);
  // An empty input message still gets a 1-byte buffer, and its first read then returns 0.
  if (input_stream_ == nullptr && input_file_.empty()) piece_bytes = total_size_ > 0 ? piece_bytes : 1;
  if (piece.Resize(static_cast<size_t>(piece_bytes)) != kOk) return finish(Fail(kErrOutOfMemory, kTextOutOfMemory));

  // Writes a step's output, as upper-case hexadecimal for an encryption with UseHex.
  auto emit = [&]() -> int {
    // Nothing is written for a step that produced no bytes.
    const int n = step.size();
    if (n == 0) return kOk;
    // Hex output applies to encryption only; decryption with UseHex reads hex and writes raw
    // bytes.
    if (!(use_hex_ && encrypting)) return sink.Write(step.data(), n);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Each byte becomes two upper-case digits, so the buffer is twice the step's size.
    if (hex_out.Resize(static_cast<size_t>(n) * 2) != kOk) return kErrOutOfMemory;
    for (int i = 0; i < n; ++i) {
      hex_out.data()[2 * i] = static_cast<uint8_t>(kDigits[step.data()[i] >> 4]);
      hex_out.data()[2 * i + 1] = static_cast<uint8_t>(kDigits[step.data()[i] & 15]);
    }
    return sink.Write(hex_out.data(), 2 * n);
  };
  auto write_failed = [&](int rc) -> int {
    // Memory exhaustion keeps its own message; every other write error is reported as a failed
    // write.
    return rc == kErrOutOfMemory ? Fail(rc, kTextOutOfMemory) : Fail(kErrCipherWriteOutput, kTextWriteOutput);
  };

  // Holds a digit left unpaired at the end of one piece until the next.
  int hex_high = -1;
  for (;;) {
    const int n = source.Read(piece.data(), piece_bytes);
    if (n < 0) return finish(Fail(kErrCipherReadInput, kTextReadInput));
    // A decryption that ends without having started a message (empty input, or only part of an IV)
    // fails as empty input; RC4 and encryption may end empty.
    if (n == 0) {
      if (!encrypting && state_ != kDecrypting && algorithm_ != eaRC4) {
        return finish(Fail(kErrCipherEmptyInput, kTextEmptyInput));
      }
      break;
    }
    // Each piece starts a fresh step, with the previous step's bytes wiped.
    if (step.Begin() != kOk) return finish(Fail(kErrOutOfMemory, kTextOutOfMemory));
    int rc;
    if (use_hex_ && !encrypting) {
      // Decoded in place: the bytes never outrun the digits they come from.
      const size_t m = DecodeHexPiece(piece.data(), static_cast<size_t>(n), &hex_high, piece.data());
      // Each call passes last = false; the final call comes after the loop with no data.
      rc = Run(direction, piece.data(), static_cast<int>(m), false, step.text());
    } else {
      rc = Run(direction, piece.data(), n, false, step.text());
    }
    if (rc != kOk) return finish(rc);
    if ((rc = emit()) != kOk) return finish(write_failed(rc));
    // Progress counts the bytes read, which means hex digits when the input is hexadecimal.
    OnProgress(n);
  }
  if (step.Begin() != kOk) return finish(Fail(kErrOutOfMemory, kTextOutOfMemory));
  // The final call releases the held-back block and any tag.
  int rc = Run(direction, nullptr, 0, true, step.text());
  if (rc != kOk) return finish(rc);
  if ((rc = emit()) != kOk) return finish(write_failed(rc));

  // The input file is closed first because the output may replace it.
  source.Close();
  rc = sink.Commit();
  // A file that appeared at the target while Overwrite is off gets the same message as one found
  // at the start.
  if (rc == kErrCipherOutputExists) return finish(Fail(rc, kTextOutputExists));
  if (rc != kOk) {
    // A failed close is reported as a write error; a failed move or swap names the output file.
    SetErrorText4(rc == kErrCipherWriteOutput ? kTextWriteOutput : kTextReplaceOutput,
                  rc == kErrCipherWriteOutput ? "" : output_file_.c_str(), rc == kErrCipherWriteOutput ? "" : "\".",
                  "");
    set_error_code(rc);
    return finish(rc);
  }
  // Even success goes through finish, which closes the streams and wipes the engine.
  return finish(kOk);
}

// ---------------------------------------------------------------------------------------------
// The variant with events

int CipherComponentWithEvents::Config(ConfigRequest& request, const char** answer) {
  // TeaAlgorithm can be read and set only on this variant, and setting it reselects the engine's
  // cipher at once through SetTeaAlgorithm.
  if (request.NameIs("TeaAlgorithm")) {
    if (request.is_read()) return SetConfigAnswerSigned(tea_algorithm(), answer);
    SetTeaAlgorithm(request.ValueAsInt());
    return kOk;
  }
  return CipherComponent::Config(request, answer);
}

// Progress goes out as an event with the byte count and the percent, which is -1 when the size is
// unknown.
void CipherComponentWithEvents::FireProgress(int64_t processed, int percent) {
  FireEvent(kEventProgress, processed, percent);
}

// An error event carries the same code and text that the failing call returned and recorded.
void CipherComponentWithEvents::FireError(int code, const char* text) { FireEvent(kEventError, code, text); }

}  // namespace tw
