/*
 * Seals and opens the records of one direction of a TLS connection, and fills hello randoms.
 * SetKeys wipes the state through Clear, stores the MAC key, cipher key and IV, and keys the
 * engines the suite uses through KeyCipher. Protect and Unprotect then take the AEAD path or the
 * MAC-then-encrypt path according to the suite. Each record sealed or opened takes the next value
 * of sequence_, which feeds the MAC header or the AEAD nonce. The CBC paths leave the last
 * ciphertext block in iv_, so the next record chains on from it. Records are built in caller
 * buffers, and opened records are opened in place.
 */
#include "tls/record_protection.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "crypto/symmetric/random_source.h"
#include "foundation/byte_ops.h"
#include "foundation/span_reader.h"

namespace tw {
namespace {

// These texts are stored in TlsRecordFault::text on failure. They live in static storage, so a
// fault stays valid after the call returns.
constexpr char kTextBadPadding[] = "Invalid padding found in encrypted packet";
constexpr char kTextBadMac[] = "Invalid MAC found in encrypted packet";
constexpr char kTextAeadShort[] = "AEAD encrypted packet is too short.";
constexpr char kTextOverflow[] = "SSL record exceeds the maximum length.";
// What TLS 1.3 protection may add to 2^14 bytes: inner type, padding and tag.
constexpr int kTls13MaxExpansion = 256;
// Returned for calls made while unkeyed, for out-of-range key lengths, for oversized fragments,
// and for record lengths that disagree with their header.
constexpr int kErrBadArgument = 202;
// Tag length of both AEAD ciphers. The 8-byte explicit nonce appears only in TLS 1.2 AEAD records,
// where Protect fills it with the sequence number.
constexpr int kAeadTagBytes = 16;
constexpr int kExplicitNonceBytes = 8;
// Blocks of ciphertext decrypted in one pass (the chain needs a copy of them).
constexpr size_t kCbcChunkBlocks = 64;
// Bytes encrypted, then hashed, in one step of a sealed CBC record.
constexpr size_t kMacStepBytes = 64;

// Writes v big-endian, high byte first, as TLS lays out its length and version fields.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// What a record's MAC or AEAD tag covers besides its bytes: sequence, type, version, length.
void PutSequenceHeader(uint8_t out[13], uint64_t seq, uint8_t type, uint16_t version, size_t n) {
  // The layout is bytes 0-7 sequence, byte 8 type, bytes 9-10 version and bytes 11-12 length. The
  // cast keeps only the low 16 bits of n.
  StoreBe64(out, seq);
  out[8] = type;
  PutU16(out + 9, version);
  PutU16(out + 11, static_cast<uint16_t>(n));
}

// All ones when a < b, else zero, with no branch on the values (both below 2^31).
uint32_t LessMask(uint32_t a, uint32_t b) { return static_cast<uint32_t>(0) - ((a - b) >> 31); }

// Gives all ones when a equals b, else zero. d is zero only then, so d - 1 wraps to set its top
// bit while ~d keeps its top bit set. For any other d, one of the two top bits is clear. Example:
// a = b = 7 gives d = 0, both shifts give 1, and the result is 0xFFFFFFFF.
uint32_t EqualMask(uint32_t a, uint32_t b) {
  const uint32_t d = a ^ b;
  return static_cast<uint32_t>(0) - ((d - 1) >> 31 & ~d >> 31);
}

}  // namespace

// Uses a RandomSource that lives only for this call.
int FillHelloRandom(uint8_t* out, int n) {
  RandomSource source;
  return FillHelloRandom(source, out, n);
}

int FillHelloRandom(RandomSource& source, uint8_t* out, int n) {
  const int rc = source.Fill(out, 0, n);
  // A failed fill returns its code unchanged. With four bytes or fewer the output stays wholly
  // random, and no time stamp is written.
  if (rc != kOk || n <= 4) return rc;
  // The time is cut to 32 bits and written big-endian into out[0..3]. For example, 0x01020304
  // becomes the bytes 01 02 03 04.
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  out[0] = static_cast<uint8_t>(now >> 24);
  out[1] = static_cast<uint8_t>(now >> 16);
  out[2] = static_cast<uint8_t>(now >> 8);
  out[3] = static_cast<uint8_t>(now);
  return kOk;
}

// Called first by SetKeys and by the destructor, so keys from an earlier suite never survive a
// rekey. Every engine is cleared, not only the one the suite used.
void TlsRecordState::Clear() {
  WipeBytes(mac_key_, sizeof mac_key_);
  WipeBytes(key_, sizeof key_);
  WipeBytes(iv_, sizeof iv_);
  mac_length_ = key_length_ = iv_length_ = 0;
  suite_ = nullptr;
  version_ = 0;
  tls13_ = false;
  active_ = false;
  keyed_ = false;
  sequence_ = 0;
  aes_.Clear();
  des_.Clear();
  tdes_.Clear();
  rc4_.Clear();
  gcm_.Clear();
  chacha_.Clear();
  hmac256_.Clear();
  use_hmac256_ = false;
}

// Returns the CBC block size of the bulk cipher, and 0 for stream and AEAD ciphers or before
// keying. Protect and UnprotectMacThenEncrypt take the RC4 path when this is 0.
int TlsRecordState::BlockBytes() const {
  if (suite_ == nullptr) return 0;
  switch (suite_->bulk) {
    case kBulkAesCbc:
      return 16;
    case kBulkDesCbc:
    case kBulkTripleDesCbc:
      return 8;
    default:
      return 0;
  }
}

int TlsRecordState::SetKeys(const TlsCipherSuite* suite, uint16_t version, bool tls13,
                            const uint8_t* mac_key, int mac_length, const uint8_t* key,
                            int key_length, const uint8_t* iv, int iv_length) {
  // Everything is wiped first, and keyed_ is set only at the very end. So every failure below
  // leaves the state unkeyed, and Protect and Unprotect refuse it.
  Clear();
  // Lengths are checked against the fixed arrays before any copy, so no copy exceeds mac_key_,
  // key_ or iv_.
  if (suite == nullptr || key_length < 0 || key_length > static_cast<int>(sizeof key_) ||
      iv_length < 0 || iv_length > static_cast<int>(sizeof iv_) || mac_length < 0 ||
      mac_length > static_cast<int>(sizeof mac_key_)) {
    return kErrBadArgument;
  }
  suite_ = suite;
  version_ = version;
  tls13_ = tls13;
  // AEAD suites have no MAC key: mac_key is not read and mac_length_ stays 0.
  if (!suite->aead()) {
    // The MAC key length must equal the suite's MAC size, because ComputeMac copies mac_length_
    // bytes of digest into the record.
    if (mac_length != suite->mac_bytes()) return kErrBadArgument;
    std::memcpy(mac_key_, mac_key, static_cast<size_t>(mac_length));
    mac_length_ = mac_length;
  }
  if (key_length > 0) std::memcpy(key_, key, static_cast<size_t>(key_length));
  key_length_ = key_length;
  if (iv_length > 0) std::memcpy(iv_, iv, static_cast<size_t>(iv_length));
  iv_length_ = iv_length;
  // The expected IV is 4 fixed nonce bytes for TLS 1.2 AEAD, 12 for TLS 1.3, and otherwise the
  // block size. For RC4 the block size is 0, so a stream suite must pass no IV.
  const int want_iv = suite->aead() ? (tls13 ? 12 : 4) : BlockBytes();
  if (iv_length != want_iv) return kErrBadArgument;
  // Keys the bulk cipher and the MAC engines. keyed_ is set only after all of that succeeds.
  const int rc = KeyCipher(true);
  if (rc != kOk) return rc;
  keyed_ = true;
  return kOk;
}

int TlsRecordState::KeyCipher(bool encrypt) {
  int rc = kOk;
  // The key goes only to the engine that the suite's bulk cipher names; the other engines stay
  // cleared from SetKeys.
  switch (suite_->bulk) {
    case kBulkAesCbc:
      rc = aes_.SetKey(key_, key_length_, 1, kCipherModeCbc);
      break;
    case kBulkDesCbc:
      rc = des_.SetKey(key_, key_length_);
      break;
    case kBulkTripleDesCbc:
      rc = tdes_.SetKey(key_, key_length_);
      break;
    case kBulkRc4:
      rc = rc4_.SetKey(key_, key_length_);
      break;
    case kBulkAesGcm:
      rc = gcm_.SetKey(key_, key_length_);
      break;
    case kBulkChaCha20Poly1305:
      rc = chacha_.SetKey(key_, key_length_);
      break;
  }
  // For MAC-then-encrypt suites, HMAC is keyed with the suite hash. hash_ is also set up, for the
  // SSL 3.0 MAC and for the extra timing hash in UnprotectMacThenEncrypt.
  if (rc == kOk && !suite_->aead()) rc = hmac_.SetKey(suite_->hash_id, mac_key_, mac_length_);
  // The separate SHA-256 engine serves TLS suites (not SSL 3.0) whose MAC hash is SHA-256.
  // ComputeMac and MacWhileEncrypting take it whenever this flag is set.
  use_hmac256_ = rc == kOk && !suite_->aead() && suite_->hash_id == kHashSha256 && version_ != kSsl30;
  if (use_hmac256_) hmac256_.SetKey(mac_key_, static_cast<size_t>(mac_length_));
  if (rc == kOk && !suite_->aead()) rc = hash_.SetAlgorithm(suite_->hash_id);
  return rc;
}

int TlsRecordState::CopyFrom(const TlsRecordState& other) {
  // Copying into itself does nothing.
  if (&other == this) return kOk;
  // An unkeyed source copies only the active flag and the sequence, and leaves this state wiped.
  if (!other.keyed_) {
    Clear();
    active_ = other.active_;
    sequence_ = other.sequence_;
    return kOk;
  }
  // Rekeys from the other state's stored material. This resets the sequence to 0 and active to
  // false, so both are copied afterwards.
  const int rc = SetKeys(other.suite_, other.version_, other.tls13_, other.mac_key_,
                         other.mac_length_, other.key_, other.key_length_, other.iv_,
                         other.iv_length_);
  if (rc != kOk) return rc;
  // The running stream and chain carry over.
  std::memcpy(iv_, other.iv_, sizeof iv_);
  // The RC4 keystream position cannot be rebuilt from the key alone, so the running cipher state
  // is copied.
  if (suite_->bulk == kBulkRc4) rc4_.CopyFrom(other.rc4_);
  active_ = other.active_;
  sequence_ = other.sequence_;
  return kOk;
}

namespace {

// CBC encryption over whole blocks of kBlock bytes; the chain block is carried in `chain`.
template <size_t kBlock, class Encrypt>
void CbcEncryptBlocks(const uint8_t* in, uint8_t* out, size_t n, uint8_t* chain, Encrypt encrypt) {
  // Each plaintext block is XORed with the chain and encrypted, and the ciphertext becomes the new
  // chain. A trailing part shorter than kBlock is left untouched.
  uint8_t block[kBlock];
  for (size_t off = 0; off + kBlock <= n; off += kBlock) {
    std::memcpy(block, in + off, kBlock);
    XorBytes(block, block, chain, kBlock);
    encrypt(block, out + off);
    std::memcpy(chain, out + off, kBlock);
  }
}

}  // namespace

// Encrypts n bytes in whole blocks and leaves the last ciphertext block in iv_. Consecutive calls
// therefore form one CBC chain across a record and across records. AES takes n / 16 blocks in one
// call; every other bulk cipher goes through CbcEncryptBlocks with 8-byte blocks.
void TlsRecordState::EncryptCbc(const uint8_t* in, uint8_t* out, size_t n) {
  switch (suite_->bulk) {
    case kBulkAesCbc:
      aes_.EncryptCbc(in, out, n / 16, iv_);
      break;
    case kBulkDesCbc:
      CbcEncryptBlocks<8>(in, out, n, iv_, [this](const uint8_t* b, uint8_t* o) { des_.EncryptBlock(b, o); });
      break;
    default:
      CbcEncryptBlocks<8>(in, out, n, iv_, [this](const uint8_t* b, uint8_t* o) { tdes_.EncryptBlock(b, o); });
      break;
  }
}

// Decrypts n bytes in place, where n is a multiple of the block size. DES and 3DES work in chunks,
// and each chunk's ciphertext is copied first, because decrypting in place overwrites the blocks
// that the next blocks must be XORed with.
void TlsRecordState::DecryptCbc(uint8_t* data, size_t n) {
  if (suite_->bulk == kBulkAesCbc) {
    aes_.DecryptCbc(data, data, n / 16, iv_);
    return;
  }
  const size_t bs = static_cast<size_t>(BlockBytes());
  uint8_t saved[kCbcChunkBlocks * 16];
  uint8_t chain[16];
  std::memcpy(chain, iv_, bs);
  for (size_t off = 0; off < n;) {
    // Example: with 8-byte blocks and n = 1000, the chunks are 64 and then 61 blocks, that is 512
    // + 488 bytes.
    const size_t blocks = std::min(kCbcChunkBlocks, (n - off) / bs);
    const size_t bytes = blocks * bs;
    std::memcpy(saved, data + off, bytes);
    switch (suite_->bulk) {
      case kBulkDesCbc:
        for (size_t b = 0; b < blocks; ++b) des_.DecryptBlock(data + off + b * bs, data + off + b * bs);
        break;
      default:
        for (size_t b = 0; b < blocks; ++b) tdes_.DecryptBlock(data + off + b * bs, data + off + b * bs);
        break;
    }
    // The chunk's first block is XORed with the previous chain; each later block is XORed with the
    // ciphertext block before it, taken from saved.
    XorBytes(data + off, data + off, chain, bs);
    XorBytes(data + off + bs, data + off + bs, saved, bytes - bs);
    // The chunk's last ciphertext block chains into the next chunk and, at the end, into iv_ for
    // the next record.
    std::memcpy(chain, saved + bytes - bs, bs);
    off += bytes;
  }
  std::memcpy(iv_, chain, bs);
  WipeBytes(saved, sizeof saved);
}

int TlsRecordState::ComputeMac(uint64_t seq, uint8_t type, const uint8_t* fragment, size_t n,
                               uint8_t* mac) {
  uint8_t header[13];
  // SSL 3.0 uses its own two-pass construction over the raw key and fixed pad bytes, not HMAC. Its
  // header carries no version, hence 11 bytes.
  if (version_ == kSsl30) {
    // hash(key + pad2 + hash(key + pad1 + seq + type + length + fragment))
    const int pad = suite_->hash_id == kHashMd5 ? 48 : 40;
    uint8_t pad1[48];
    uint8_t pad2[48];
    std::memset(pad1, 0x36, sizeof pad1);
    std::memset(pad2, 0x5C, sizeof pad2);
    StoreBe64(header, seq);
    header[8] = type;
    PutU16(header + 9, static_cast<uint16_t>(n));
    int rc = hash_.Restart();
    if (rc == kOk) rc = hash_.Update(mac_key_, mac_length_);
    if (rc == kOk) rc = hash_.Update(pad1, pad);
    if (rc == kOk) rc = hash_.Update(header, 11);
    if (rc == kOk) rc = hash_.Update(fragment, static_cast<int64_t>(n));
    if (rc == kOk) rc = hash_.Final();
    // Holds the first hash; mac_length_ bytes of it are fed into the outer pass.
    uint8_t inner[64];
    if (rc != kOk) return rc;
    std::memcpy(inner, hash_.digest().bytes(), static_cast<size_t>(mac_length_));
    rc = hash_.Restart();
    if (rc == kOk) rc = hash_.Update(mac_key_, mac_length_);
    if (rc == kOk) rc = hash_.Update(pad2, pad);
    if (rc == kOk) rc = hash_.Update(inner, mac_length_);
    if (rc == kOk) rc = hash_.Final();
    if (rc == kOk) std::memcpy(mac, hash_.digest().bytes(), static_cast<size_t>(mac_length_));
    return rc;
  }
  // The TLS MAC is HMAC over the 13-byte header and then the fragment, using engines keyed once in
  // KeyCipher.
  PutSequenceHeader(header, seq, type, version_, n);
  if (use_hmac256_) {
    hmac256_.Update(header, sizeof header);
    hmac256_.Update(fragment, n);
    hmac256_.Final(mac);
    return kOk;
  }
  int rc = hmac_.Update(header, sizeof header);
  if (rc == kOk) rc = hmac_.Update(fragment, static_cast<int64_t>(n));
  if (rc == kOk) rc = hmac_.Final();
  if (rc == kOk) std::memcpy(mac, hmac_.mac().bytes(), static_cast<size_t>(mac_length_));
  return rc;
}

int TlsRecordState::MacWhileEncrypting(uint64_t seq, uint8_t type, const uint8_t* fragment, size_t n,
                                       uint8_t* out, size_t whole, uint8_t* mac) {
  uint8_t header[13];
  PutSequenceHeader(header, seq, type, version_, n);
  // For SHA-256 with AES-CBC, a single engine call both hashes the fragment and encrypts whole /
  // 16 blocks of it.
  if (use_hmac256_ && suite_->bulk == kBulkAesCbc) {
    hmac256_.Update(header, sizeof header);
    hmac256_.UpdateBesideCbc(fragment, n, aes_, fragment, out, whole / 16, iv_);
    hmac256_.Final(mac);
    return kOk;
  }
  int rc = hmac_.Update(header, sizeof header);
  // The CBC chain leaves the cipher waiting on every block, and the digest's rounds fill the
  // waits: each step encrypts a few blocks, then hashes as many bytes, the digest's blocks kept
  // whole so that no byte passes through its buffer.
  const size_t block = static_cast<size_t>(HashBlockSizeOf(suite_->hash_id));
  // The first update tops the header up to one digest block. For example, with a 64-byte hash
  // block it takes 64 - 13 = 51 bytes.
  size_t hashed = std::min(n, block - sizeof header);
  if (rc == kOk) rc = hmac_.Update(fragment, static_cast<int64_t>(hashed));
  // Each step encrypts up to 64 bytes of the whole blocks, then hashes up to as many fragment
  // bytes not yet hashed. Hashing stays ahead of encryption by the length of the first update.
  for (size_t off = 0; off < whole && rc == kOk; off += kMacStepBytes) {
    const size_t step = std::min(kMacStepBytes, whole - off);
    EncryptCbc(fragment + off, out + off, step);
    const size_t take = std::min(step, n - hashed);
    rc = hmac_.Update(fragment + hashed, static_cast<int64_t>(take));
    hashed += take;
  }
  // Hashes whatever the loop did not reach, including the tail past the whole blocks.
  if (rc == kOk) rc = hmac_.Update(fragment + hashed, static_cast<int64_t>(n - hashed));
  if (rc == kOk) rc = hmac_.Final();
  if (rc == kOk) std::memcpy(mac, hmac_.mac().bytes(), static_cast<size_t>(mac_length_));
  return rc;
}

// TLS 1.3 builds the nonce from the 12-byte IV with the big-endian sequence XORed into its last 8
// bytes. TLS 1.2 uses the 4 fixed bytes followed by the sequence, which is also the explicit nonce
// that ProtectAead writes.
void TlsRecordState::Nonce(uint64_t seq, uint8_t nonce[12]) const {
  if (tls13_) {
    std::memcpy(nonce, iv_, 12);
    // Byte 4 + i takes sequence byte i, counted from the most significant. For example, seq 1
    // flips only the low bit of nonce[11].
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(seq >> (56 - 8 * i));
  } else {
    std::memcpy(nonce, iv_, 4);
    StoreBe64(nonce + 4, seq);
  }
}

int TlsRecordState::Protect(uint8_t type, uint16_t version, const uint8_t* in, size_t n,
                            uint8_t* out, size_t* out_length) {
  *out_length = 0;
  // Refused while unkeyed and above 16384 bytes; *out_length is already 0 in these cases.
  if (!keyed_) return kErrBadArgument;
  if (n > static_cast<size_t>(kTlsMaxPlaintext)) return kErrBadArgument;
  if (suite_->aead()) return ProtectAead(type, version, in, n, out, out_length);
  // The sequence number is taken before any later failure, so a failed call still uses one up.
  const uint64_t seq = sequence_++;
  out[0] = type;
  PutU16(out + 1, version);
  uint8_t* body = out + kTlsRecordHeaderBytes;
  size_t pos = 0;
  const size_t bs = static_cast<size_t>(BlockBytes());
  // TLS 1.1 and later put a random block before the CBC data as an explicit IV. That block is
  // encrypted under the running chain like the rest of the record.
  if (bs != 0 && version_ >= kTls11) {
    const int rc = FillHelloRandom(random_, body, static_cast<int>(bs));
    if (rc != kOk) return rc;
    pos = bs;
  }
  // For RC4, the fragment and its MAC are written out, then the stream cipher runs over both in
  // place.
  if (bs == 0) {
    std::memcpy(body, in, n);
    const int rc = ComputeMac(seq, type, in, n, body + n);
    if (rc != kOk) return rc;
    pos = n + static_cast<size_t>(mac_length_);
    rc4_.Crypt(body, pos, body);
  } else {
    // The whole blocks of the fragment are encrypted straight from the caller's buffer; the
    // rest of it, the MAC and the padding are put behind them.
    EncryptCbc(body, body, pos);
    // Example with 16-byte blocks, n = 100 and a 20-byte MAC: whole = 96 bytes are encrypted
    // straight from in, and t = 4 fragment bytes are left for the tail.
    const size_t whole = n - n % bs;
    uint8_t* tail = body + pos + whole;
    size_t t = n - whole;
    int rc = kOk;
    if (version_ == kSsl30) {
      EncryptCbc(in, body + pos, whole);
      // SSL 3.0 encrypts the whole blocks first and computes its MAC afterwards. Either way the
      // MAC lands at tail + t before the tail itself is filled in.
      rc = ComputeMac(seq, type, in, n, tail + t);
    } else {
      rc = MacWhileEncrypting(seq, type, in, n, body + pos, whole, tail + t);
    }
    if (rc != kOk) return rc;
    // The leftover fragment bytes are copied in front of the MAC that was already written behind
    // them.
    std::memcpy(tail, in + whole, t);
    t += static_cast<size_t>(mac_length_);
    // Continuing the example: t = 24, so p = 15 - 8 = 7, and 8 bytes of value 7 bring the tail to
    // 32 bytes, ending on a block edge. The body is then 16 + 96 + 32 = 144 bytes.
    const size_t p = bs - 1 - t % bs;
    std::memset(tail + t, static_cast<int>(p), p + 1);
    t += p + 1;
    // The tail continues the same chain, so every block of the record belongs to one CBC sequence.
    EncryptCbc(tail, tail, t);
    pos += whole + t;
  }
  // The body length goes into the header last, once the padding is known.
  PutU16(out + 3, static_cast<uint16_t>(pos));
  *out_length = pos + kTlsRecordHeaderBytes;
  return kOk;
}

int TlsRecordState::ProtectAead(uint8_t type, uint16_t version, const uint8_t* in, size_t n,
                                uint8_t* out, size_t* out_length) {
  const uint64_t seq = sequence_++;
  uint8_t nonce[12];
  Nonce(seq, nonce);
  uint8_t aad[13];
  size_t aad_length = 0;
  uint8_t* data = nullptr;
  size_t data_length = n;
  // TLS 1.3 hides the real type. The outer header always reads application data with the TLS 1.2
  // version, and the real type byte follows the copied fragment; no zero padding is added.
  if (tls13_) {
    out[0] = kContentApplicationData;
    PutU16(out + 1, kTls12);
    data = out + kTlsRecordHeaderBytes;
    std::memcpy(data, in, n);
    data[n] = type;
    data_length = n + 1;
    // The length counts the type byte and the tag, so a 100-byte fragment gives 117.
    PutU16(out + 3, static_cast<uint16_t>(data_length + kAeadTagBytes));
    // The TLS 1.3 additional data is the finished 5-byte outer header, which is why the length is
    // written before the header is copied.
    std::memcpy(aad, out, kTlsRecordHeaderBytes);
    aad_length = kTlsRecordHeaderBytes;
  } else {
    out[0] = type;
    PutU16(out + 1, version);
    // The TLS 1.2 body is explicit nonce, ciphertext and tag: 8 + 100 + 16 = 124 bytes for a
    // 100-byte fragment.
    PutU16(out + 3, static_cast<uint16_t>(kExplicitNonceBytes + n + kAeadTagBytes));
    StoreBe64(out + kTlsRecordHeaderBytes, seq);
    data = out + kTlsRecordHeaderBytes + kExplicitNonceBytes;
    // The additional data carries the plaintext length n and this state's version_.
    PutSequenceHeader(aad, seq, type, version_, n);
    aad_length = sizeof aad;
  }
  uint8_t* tag = data + data_length;
  // TLS 1.2 seals straight from the caller's fragment; TLS 1.3 needs the type byte behind it.
  const uint8_t* source = tls13_ ? data : in;
  const int rc = suite_->bulk == kBulkAesGcm
                     ? gcm_.Seal(nonce, 12, aad, aad_length, source, data, data_length, tag, kAeadTagBytes)
                     : chacha_.Seal(nonce, 12, aad, aad_length, source, data, data_length, tag);
  if (rc != kOk) return rc;
  *out_length = static_cast<size_t>(tag + kAeadTagBytes - out);
  return kOk;
}

int TlsRecordState::Unprotect(uint8_t* record, size_t length, uint8_t* type, uint8_t** content,
                              size_t* content_length, TlsRecordFault* fault) {
  *content = nullptr;
  *content_length = 0;
  // Only the 2-byte length at offset 3 is read. A stated length that differs from the buffer
  // length is refused before any decryption and before the sequence moves.
  SpanReader header(record, length);
  uint16_t body = 0;
  if (!keyed_ || !header.Skip(3) || !header.ReadU16(&body)) return kErrBadArgument;
  if (size_t{body} + kTlsRecordHeaderBytes != length) return kErrBadArgument;
  if (suite_->aead()) return UnprotectAead(record, length, type, content, content_length, fault);
  return UnprotectMacThenEncrypt(record, length, type, content, content_length, fault);
}

int TlsRecordState::UnprotectAead(uint8_t* record, size_t length, uint8_t* type, uint8_t** content,
                                  size_t* content_length, TlsRecordFault* fault) {
  const size_t body = length - kTlsRecordHeaderBytes;
  const uint64_t seq = sequence_++;
  uint8_t nonce[12];
  uint8_t aad[13];
  size_t aad_length = 0;
  uint8_t* data = nullptr;
  size_t data_length = 0;
  if (tls13_) {
    // Before the tag is checked: an oversized record is refused as such, whatever it holds.
    if (body > static_cast<size_t>(kTlsMaxPlaintext + kTls13MaxExpansion)) {
      fault->alert = kAlertRecordOverflow;
      fault->text = kTextOverflow;
      return kErrTlsProtocol;
    }
    // The body must be longer than the tag, since the inner plaintext holds at least its type
    // byte.
    if (body <= static_cast<size_t>(kAeadTagBytes)) {
      fault->alert = kAlertDecodeError;
      fault->text = kTextAeadShort;
      return kErrTlsRecordMac;
    }
    Nonce(seq, nonce);
    std::memcpy(aad, record, kTlsRecordHeaderBytes);
    aad_length = kTlsRecordHeaderBytes;
    data = record + kTlsRecordHeaderBytes;
    data_length = body - kAeadTagBytes;
  } else {
    // TLS 1.2 needs at least the explicit nonce and the tag, 24 bytes; an empty fragment is
    // allowed.
    if (body < static_cast<size_t>(kExplicitNonceBytes + kAeadTagBytes)) {
      fault->alert = kAlertDecodeError;
      fault->text = kTextAeadShort;
      return kErrTlsRecordMac;
    }
    // The nonce takes its last 8 bytes from the record itself, not from seq; seq goes only into
    // the additional data.
    std::memcpy(nonce, iv_, 4);
    std::memcpy(nonce + 4, record + kTlsRecordHeaderBytes, kExplicitNonceBytes);
    data = record + kTlsRecordHeaderBytes + kExplicitNonceBytes;
    data_length = body - kExplicitNonceBytes - kAeadTagBytes;
    // The additional data uses the ciphertext length, which for these ciphers equals the plaintext
    // length.
    PutSequenceHeader(aad, seq, record[0], version_, data_length);
    aad_length = sizeof aad;
  }
  const uint8_t* tag = data + data_length;
  // Opened in place: the plaintext overwrites the ciphertext.
  const int rc = suite_->bulk == kBulkAesGcm
                     ? gcm_.Open(nonce, 12, aad, aad_length, data, data, data_length, tag, kAeadTagBytes)
                     : chacha_.Open(nonce, 12, aad, aad_length, data, data, data_length, tag,
                                    kAeadTagBytes);
  if (rc != kOk) {
    // A forged or damaged record ends the connection; it must not leave the reader waiting.
    fault->alert = kAlertBadRecordMac;
    fault->text = kTextBadMac;
    return kErrTlsRecordMac;
  }
  if (tls13_) {
    // The inner plaintext counts its padding and type byte.
    if (data_length > static_cast<size_t>(kTlsMaxPlaintext + 1)) {
      fault->alert = kAlertRecordOverflow;
      fault->text = kTextOverflow;
      return kErrTlsProtocol;
    }
    while (data_length > 0 && data[data_length - 1] == 0) --data_length;
    // A plaintext of zeros only has no type byte: *type becomes 0 and the content is empty.
    if (data_length == 0) {
      *type = 0;
    } else {
      *type = data[--data_length];
    }
  } else {
    *type = record[0];
  }
  *content = data;
  *content_length = data_length;
  return kOk;
}

int TlsRecordState::UnprotectMacThenEncrypt(uint8_t* record, size_t length, uint8_t* type,
                                            uint8_t** content, size_t* content_length,
                                            TlsRecordFault* fault) {
  uint8_t* data = record + kTlsRecordHeaderBytes;
  const size_t n = length - kTlsRecordHeaderBytes;
  const uint64_t seq = sequence_++;
  const size_t bs = static_cast<size_t>(BlockBytes());
  const size_t mac_length = static_cast<size_t>(mac_length_);
  // Bytes of explicit IV to skip: one block for CBC suites at TLS 1.1 and later, none for RC4 or
  // earlier versions.
  const size_t iv_skip = bs != 0 && version_ >= kTls11 ? bs : 0;
  // Every failure below reports a bad record MAC alert; only the text may change, to name the
  // padding.
  fault->alert = kAlertBadRecordMac;
  fault->text = kTextBadMac;
  // Too short for IV, MAC and padding byte, or not whole blocks: nothing inside is read.
  if (n < iv_skip + mac_length + (bs != 0 ? 1 : 0) || (bs != 0 && n % bs != 0)) {
    return kErrTlsRecordMac;
  }
  if (bs == 0) {
    rc4_.Crypt(data, n, data);
  } else {
    // Decryption leaves the last ciphertext block in iv_. The explicit IV block decrypts too, but
    // its plaintext is skipped over.
    DecryptCbc(data, n);
  }
  // From here on the padding and MAC checks take the same path and time whatever they find.
  const size_t room = n - iv_skip - mac_length;  // content + padding
  uint32_t good = ~0u;
  uint32_t pad = 0;
  if (bs != 0) {
    pad = data[n - 1];
    // Example: room = 40 with pad = 7 passes; pad = 40 would need 41 bytes, so LessMask(40, 40) is
    // 0 and clears good.
    good &= LessMask(pad, static_cast<uint32_t>(room));  // pad + 1 <= room
    // SSL 3.0 padding bytes may hold any value, so for it only the padding length is checked.
    if (version_ >= kTls10) {
      // Every byte of the padding equals its length; the check spans the largest padding.
      const size_t span = std::min<size_t>(256, room);
      // The loop length depends only on room, never on pad; positions past pad + 1 are masked out.
      // i = 1 tests the length byte itself, which always matches.
      for (size_t i = 1; i <= span; ++i) {
        const uint32_t in_pad = LessMask(static_cast<uint32_t>(i - 1), pad + 1) &
                                LessMask(static_cast<uint32_t>(i - 1), static_cast<uint32_t>(room));
        good &= ~in_pad | EqualMask(data[n - i], pad);
      }
    }
  }
  // With bad padding the MAC is computed as if there were none, so the time does not tell.
  const size_t strip = (bs != 0 ? (pad & good) + 1 : 0);
  const size_t content_bytes = room - strip;
  uint8_t* plain = data + iv_skip;
  uint8_t mac[64];
  int rc = ComputeMac(seq, record[0], plain, content_bytes, mac);
  if (rc != kOk) return rc;
  if (bs != 0) {
    // Hash the bytes the shorter content left out, to even out the MAC's running time.
    const size_t extra = room - content_bytes;
    // Together with the content_bytes that ComputeMac hashed, this brings the bytes hashed to
    // room. Example: room 40 and pad 7 give 32 bytes to the MAC and 8 bytes here.
    hash_.Restart();
    hash_.Update(plain + content_bytes, static_cast<int64_t>(extra));
    hash_.Final();
  }
  // The expected MAC sits right after the content, whether the padding was good or not.
  const bool mac_ok = MacEquals(mac, plain + content_bytes, mac_length);
  WipeBytes(mac, sizeof mac);
  // One alert either way; only the local text names the padding.
  if (good != ~0u) fault->text = kTextBadPadding;
  // Content is handed out only when both checks pass; the sequence has moved on either way.
  if (!mac_ok || good != ~0u) return kErrTlsRecordMac;
  *type = record[0];
  *content = plain;
  *content_length = content_bytes;
  return kOk;
}

}  // namespace tw
