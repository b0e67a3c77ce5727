// AES-GCM, ChaCha20-Poly1305 and Poly1305: the vectors of the GCM paper and RFC 8439, every
// Wycheproof case with its verdict, differential runs against python's `cryptography` (or
// OpenSSL's libcrypto through ctypes when that is missing), tampering, counter limits and wiping.
// Every test that touches a context runs once per code path: the portable code, then the vector
// paths from the narrowest (AES-NI, PCLMULQDQ and SSE) to the widest, each forced by masking the
// processor's features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/symmetric/aead_cipher.h"
#include "crypto/symmetric/aes.h"
#include "crypto/symmetric/chacha20.h"
#include "crypto/symmetric/chacha20_poly1305.h"
#include "crypto/symmetric/cpu_features.h"
#include "crypto/symmetric/gcm.h"
#include "crypto/symmetric/poly1305.h"
#include "platform/heap.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tw::AeadCipher;
using tw::ByteString;
using tw::ChaCha20Poly1305Context;
using tw::GcmContext;

// Copies the decoded text into a byte vector, so results compare with == and failures print as
// byte lists.
Bytes Unhex(const std::string& text) {
  const std::string bytes = testsupport::Unhex(text);
  return Bytes(bytes.begin(), bytes.end());
}

using testsupport::Hex;
// Overloads that route vectors and ByteStrings to the shared hex formatter, so expected values can
// stay as hex literals in the tables.
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
std::string Hex(const ByteString& b) { return Hex(b.bytes(), static_cast<size_t>(b.length())); }

// Each byte is the low eight bits of one generator draw. A fixed seed therefore gives the same
// keys, nonces and messages on every run and on every code path, so failures reproduce.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// ---- A small JSON reader, enough for the Wycheproof files.

struct Json {
  // A default Json is null with empty text, items and keys. A missing lookup returns such a value,
  // so a missing field reads as an empty string and a missing array as no items.
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  std::string text;  // string value, or the number's text
  // An array's elements, in document order.
  std::vector<Json> items;
  // An object's keys and their values, in order (a pair would need Json complete here).
  std::vector<std::string> keys;
  std::vector<Json> values;

  // Searches the keys in order, so with a repeated key the first occurrence wins. A missing key
  // yields a reference to one shared static null value rather than a new object, so the returned
  // reference stays valid for the whole run.
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return values[i];
    }
    return kMissing;
  }
  // Parses the kept number text with std::stol, which stops at the first character that cannot
  // continue a decimal integer and throws when there is none.
  long Int() const { return std::stol(text); }
};

// A recursive-descent reader that fills a Json tree from a string it only references, so the
// string must outlive the reader. pos_ is the single cursor that every method advances.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  // Succeeds only when one whole value parsed and nothing but whitespace follows it, so trailing
  // text makes the whole document fail.
  bool Parse(Json* out) {
    const bool ok = Value(out);
    Skip();
    return ok && pos_ == s_.size();
  }

 private:
  void Skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool String(std::string* out) {
    if (s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\' && pos_ < s_.size()) {
        const char e = s_[pos_++];
        if (e == 'u') {
          const unsigned v = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          c = v < 0x80 ? static_cast<char>(v) : '?';  // only comments carry such text
        } else {
          c = e == 'n' ? '\n' : e == 't' ? '\t' : e;
        }
      }
      out->push_back(c);
    }
    // The end of the text came before a closing quote.
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  // Dispatches on the first non-space character: a brace, a bracket or a quote starts an object,
  // an array or a string, and anything else is read as a bare word.
  bool Value(Json* out) {
    Skip();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      out->type = Json::kObject;
      ++pos_;
      Skip();
      // An empty object; the comma operator steps past the brace and yields true.
      if (s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        Skip();
        std::string key;
        // Keys must be quoted strings.
        if (!String(&key)) return false;
        Skip();
        if (s_[pos_++] != ':') return false;
        Json v;
        // The member is parsed into a local and pushed only on success, so a failure leaves keys
        // and values the same length.
        if (!Value(&v)) return false;
        out->keys.push_back(std::move(key));
        out->values.push_back(std::move(v));
        Skip();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        // After a member, anything but a comma must be the closing brace.
        return s_[pos_++] == '}';
      }
    }
    if (c == '[') {
      out->type = Json::kArray;
      ++pos_;
      Skip();
      // An empty array.
      if (s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        Json v;
        if (!Value(&v)) return false;
        out->items.push_back(std::move(v));
        Skip();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        return s_[pos_++] == ']';
      }
    }
    if (c == '"') {
      out->type = Json::kString;
      return String(&out->text);
    }
    // Bare words are a run of letters, digits, signs and dots. null and true/false get their own
    // types, with the word kept in text. Every other run is typed as a number without checking its
    // form. An empty run, such as a stray colon, fails.
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '-' ||
                                s_[pos_] == '+' || s_[pos_] == '.')) {
      ++pos_;
    }
    out->text = s_.substr(start, pos_ - start);
    out->type = out->text == "null" ? Json::kNull
                : (out->text == "true" || out->text == "false") ? Json::kBool
                                                                 : Json::kNumber;
    return pos_ > start;
  }

  // A reference only; the reader keeps no copy of the document.
  const std::string& s_;
  size_t pos_ = 0;
};

// ---- Thin wrappers over the one-shot calls.

struct Sealed {
  // Starts at -99, so a Sealed that no call has filled never reads as success, which is 0.
  int rc = -99;
  Bytes ct;
  Bytes tag;
};

// Seals with a fresh GcmContext per call, so no state carries over between cases. tag_len is
// passed on unchecked, so tests see the context's own refusal of a bad length.
Sealed GcmSeal(bool hw, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& pt, size_t tag_len = 16) {
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw);
  Sealed s;
  s.rc = gcm.SetKey(key.data(), static_cast<int>(key.size()));
  if (s.rc != 0) return s;
  s.ct.resize(pt.size());
  // A tag length of 0 asks for the 96-bit default and writes 12 bytes, so the buffer must hold
  // that many.
  s.tag.assign(tag_len == 0 ? 12 : tag_len, 0);
  s.rc = gcm.Seal(iv.data(), iv.size(), aad.data(), aad.size(), pt.data(), s.ct.data(), pt.size(), s.tag.data(),
                  tag_len);
  return s;
}

// Opens with a fresh context. The output is first filled with 0xA5, so a test can see whether a
// failed open wrote anything. When SetKey fails, pt comes back exactly as the caller passed it.
int GcmOpen(bool hw, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& ct, const Bytes& tag,
            Bytes* pt) {
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw);
  int rc = gcm.SetKey(key.data(), static_cast<int>(key.size()));
  if (rc != 0) return rc;
  pt->assign(ct.size(), 0xA5);
  return gcm.Open(iv.data(), iv.size(), aad.data(), aad.size(), ct.data(), pt->data(), ct.size(), tag.data(),
                  tag.size());
}

// The ChaCha20-Poly1305 counterpart of GcmSeal; its tag is always 16 bytes.
Sealed ChaChaSeal(bool hw, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& pt) {
  ChaCha20Poly1305Context ctx;
  ctx.SetHardwareAllowed(hw);
  Sealed s;
  s.rc = ctx.SetKey(key.data(), static_cast<int>(key.size()));
  if (s.rc != 0) return s;
  s.ct.resize(pt.size());
  s.tag.assign(16, 0);
  s.rc = ctx.Seal(nonce.data(), nonce.size(), aad.data(), aad.size(), pt.data(), s.ct.data(), pt.size(),
                  s.tag.data());
  return s;
}

// Uses the same 0xA5 prefill as GcmOpen. The tag length goes through as given, so tests can offer
// short tags.
int ChaChaOpen(bool hw, const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& ct, const Bytes& tag,
               Bytes* pt) {
  ChaCha20Poly1305Context ctx;
  ctx.SetHardwareAllowed(hw);
  int rc = ctx.SetKey(key.data(), static_cast<int>(key.size()));
  if (rc != 0) return rc;
  pt->assign(ct.size(), 0xA5);
  return ctx.Open(nonce.data(), nonce.size(), aad.data(), aad.size(), ct.data(), pt->data(), ct.size(), tag.data(),
                  tag.size());
}

// The step interface with the IV, the AAD and the data each cut into random pieces.
Sealed GcmSteps(bool hw, std::mt19937& rng, const Bytes& key, const Bytes& iv, const Bytes& aad, const Bytes& in,
                bool encrypt, const Bytes& expected_tag = {}, size_t max_piece = 300) {
  // When encrypting, ct holds the ciphertext; when decrypting, ct holds the plaintext. rc is the
  // first non-zero step result, and nothing more is fed after it.
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw);
  Sealed s;
  s.rc = gcm.SetKey(key.data(), static_cast<int>(key.size()));
  if (s.rc != 0) return s;
  // Feeds b in pieces of 0 to 39 bytes, empty pieces included, so the context also sees
  // zero-length calls between real ones. It stops at the first non-zero return and passes it up.
  auto pieces = [&](const Bytes& b, const std::function<int(const uint8_t*, size_t)>& step) {
    size_t at = 0;
    while (at < b.size()) {
      const size_t n = std::min(b.size() - at, static_cast<size_t>(rng() % 40));
      const int rc = step(b.data() + at, n);
      if (rc != 0) return rc;
      at += n;
    }
    return 0;
  };
  // The IV, then the AAD, then the data, then the tag: this is the order the context requires.
  // GcmStepsOutOfOrderAreRefused shows that calls out of this order are refused.
  if ((s.rc = pieces(iv, [&](const uint8_t* p, size_t n) { return gcm.AddIv(p, n); })) != 0) return s;
  if ((s.rc = pieces(aad, [&](const uint8_t* p, size_t n) { return gcm.AddAad(p, n); })) != 0) return s;
  s.ct.resize(in.size());
  size_t at = 0;
  while (at < in.size()) {
    // Data pieces run up to max_piece - 1 bytes. The larger limits that long-message tests pass
    // let a single call reach the grouped loops.
    const size_t n = std::min(in.size() - at, static_cast<size_t>(rng() % max_piece));
    if ((s.rc = gcm.Crypt(in.data() + at, n, s.ct.data() + at, encrypt)) != 0) return s;
    at += n;
  }
  if (encrypt) {
    s.tag.assign(16, 0);
    int n = 16;
    // n carries the buffer size in and the written tag length out, and the tag is trimmed to what
    // Finish reports.
    s.rc = gcm.Finish(s.tag.data(), &n, true);
    s.tag.resize(static_cast<size_t>(n));
  } else {
    // A copy, because Finish takes a writable pointer. With the default empty expected tag, n is
    // 0.
    Bytes tag = expected_tag;
    int n = static_cast<int>(tag.size());
    s.rc = gcm.Finish(tag.data(), &n, false);
  }
  return s;
}

Sealed ChaChaSteps(bool hw, std::mt19937& rng, const Bytes& key, const Bytes& nonce, const Bytes& aad,
                   const Bytes& in, bool encrypt, uint64_t counter = 0, const Bytes& expected_tag = {},
                   size_t max_piece = 700) {
  // Unlike GCM, the key, nonce, starting counter and direction all go in through one Start call.
  // counter is the block used for the Poly1305 key, and data begins at the block after it.
  ChaCha20Poly1305Context ctx;
  ctx.SetHardwareAllowed(hw);
  Sealed s;
  s.rc = ctx.Start(key.data(), static_cast<int>(key.size()), nonce.data(), static_cast<int>(nonce.size()), counter,
                   encrypt);
  if (s.rc != 0) return s;
  size_t at = 0;
  while (at < aad.size()) {
    const size_t n = std::min(aad.size() - at, static_cast<size_t>(rng() % 40));
    if ((s.rc = ctx.AddAad(aad.data() + at, n)) != 0) return s;
    at += n;
  }
  s.ct.resize(in.size());
  at = 0;
  while (at < in.size()) {
    const size_t n = std::min(in.size() - at, static_cast<size_t>(rng() % max_piece));
    if ((s.rc = ctx.Crypt(in.data() + at, n, s.ct.data() + at, encrypt)) != 0) return s;
    at += n;
  }
  if (encrypt) {
    s.tag.assign(16, 0);
    // The ChaCha tag length is passed by value and not reported back.
    s.rc = ctx.Finish(s.tag.data(), 16, true);
  } else {
    Bytes tag = expected_tag;
    s.rc = ctx.Finish(tag.data(), static_cast<int>(tag.size()), false);
  }
  return s;
}

// The code paths, each as the features it may use. A path whose features this processor lacks
// runs the widest narrower one it has.
struct CodePath {
  // Also the suffix of each parameterized test's name.
  const char* name;
  // The mask handed to SetCpuFeatureMask. A mask of 0 also means the contexts are told not to use
  // hardware.
  uint32_t features;
};
// Ordered from portable to widest. EveryPathAgreesWithThePortableCode relies on the portable entry
// coming first, because that entry records the reference results.
constexpr CodePath kCodePaths[] = {
    {"Portable", 0},
    {"AesNiSse", tw::kCpuSsse3 | tw::kCpuSse41 | tw::kCpuAesNi | tw::kCpuClmul},
    {"Avx2", tw::kCpuSsse3 | tw::kCpuSse41 | tw::kCpuAesNi | tw::kCpuClmul | tw::kCpuAvx2},
    {"Vaes", tw::kCpuAll & ~tw::kCpuAvx512},
    {"Avx512", tw::kCpuAll},
};

// Parameterized on an index into kCodePaths. SetUp narrows the feature mask before each test body,
// and TearDown restores every feature, so tests outside this suite run with the full detected set.
class AeadPaths : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { tw::SetCpuFeatureMask(kCodePaths[GetParam()].features); }
  void TearDown() override { tw::SetCpuFeatureMask(tw::kCpuAll); }
  // False only for the portable entry, whose contexts are then also told not to use hardware.
  bool hw() const { return kCodePaths[GetParam()].features != 0; }
};

// Names each instance after its path, e.g. Each/AeadPaths.GcmPaperVectors/Avx2.
std::string PathName(const ::testing::TestParamInfo<int>& info) { return kCodePaths[info.param].name; }

// ---------------------------------------------------------------------------------------------
// AES-GCM: the test cases of the GCM paper (McGrew and Viega), also in SP 800-38D's validation set.

struct GcmKat {
  // Hex strings, where an empty string stands for empty input.
  const char* key;
  const char* iv;
  const char* pt;
  const char* aad;
  const char* ct;
  const char* tag;
};

// 64 bytes of plaintext, used with no AAD.
const char kP3[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b391aafd255";
// The first 60 bytes of kP3, used with the 20-byte AAD kA, so the last data block is partial.
const char kP4[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
    "ba637b39";
const char kA[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";
// A 60-byte IV, so J0 comes from GHASH over the zero-padded IV and its length block.
const char kIv60[] =
    "9313225df88406e555909c5aff5269aa6a7a9538534f7da1e4c303d2a318a728c3c0c95156809539fcf0e2429a6b525416aedbf5a0de6a57"
    "a637b39b";

// Eighteen cases: the same six shapes for 128-, 192- and 256-bit keys in turn. The shapes are
// empty input, one zero block, 64 bytes without AAD, 60 bytes with AAD, an 8-byte IV and a 60-byte
// IV.
const GcmKat kGcmKats[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kP3, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    // 60 bytes with 20 bytes of AAD.
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kP4, kA,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    // An 8-byte IV: J0 comes from GHASH.
    {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbad", kP4, kA,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07"
     "c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    // A 60-byte IV.
    {"feffe9928665731c6d6a8f9467308308", kIv60, kP4, kA,
     "8ce24998625615b603a033aca13fb894be9112a5c3a211a8ba262a3cca7e2ca701e4a9a4fba43c90ccdcb281d48c7c6fd62875d2aca41703"
     "4c34aee5",
     "619cc5aefffe0bfa462af43c1699d050"},
    {"000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "cd33b28ac773f74ba00ed1f312572435"},
    {"000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "98e7247c07f0fe411c267e4384b0f600", "2ff58d80033927ab8ef4d4587514f0fb"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", kP3, "",
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
     "ccda2710acade256",
     "9924a7c8587336bfb118024db8674a14"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbaddecaf888", kP4, kA,
     "3980ca0b3c00e841eb06fac4872a2757859e1ceaa6efd984628593b40ca1e19c7d773d00c144c525ac619d18c84a3f4718e2448b2fe324d9"
     "ccda2710",
     "2519498e80f1478f37ba55bd6d27618c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", "cafebabefacedbad", kP4, kA,
     "0f10f599ae14a154ed24b36e25324db8c566632ef2bbb34f8347280fc4507057fddc29df9a471f75c66541d4d4dad1c9e93a19a58e8b473f"
     "a0f062f7",
     "65dcc57fcf623a24094fcca40d3533f8"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c", kIv60, kP4, kA,
     "d27e88681ce3243c4830165a8fdcf9ff1de9a1d8e6b447ef6ef7b79828666e4581e79012af34ddd9e2f037589b292db3e67c036745fa22e7"
     "e9b7373b",
     "dcf566ff291c25bbb8568fc3d376a6d9"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kP3, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", kP4, kA,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbad", kP4, kA,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe499"
     "f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", kIv60, kP4, kA,
     "5a8def2f0c9e53f1f75d7853659e2a20eeb2b22aafde6419a058ab4f6f746bf40fc0c3b780f244452da3ebf1c5d82cdea2418997200ef82e"
     "44ae7e3f",
     "a44a8266ee1c8eb0c8b5d4cf5ae9f19a"},
};

// Checks each known vector through the one-shot seal and open. It then checks it through the step
// interface, four times, with different random cuts drawn from one generator.
TEST_P(AeadPaths, GcmPaperVectors) {
  std::mt19937 rng(1);
  int index = 0;
  for (const GcmKat& v : kGcmKats) {
    // The count is 1-based, so a failure names the case by its position in kGcmKats.
    SCOPED_TRACE("test case " + std::to_string(++index));
    const Bytes key = Unhex(v.key), iv = Unhex(v.iv), pt = Unhex(v.pt), aad = Unhex(v.aad);
    const Sealed s = GcmSeal(hw(), key, iv, aad, pt);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(Hex(s.ct), v.ct);
    EXPECT_EQ(Hex(s.tag), v.tag);
    Bytes back;
    EXPECT_EQ(GcmOpen(hw(), key, iv, aad, s.ct, s.tag, &back), 0);
    EXPECT_EQ(back, pt);
    // The step interface, fed in random pieces, agrees in both directions.
    for (int round = 0; round < 4; ++round) {
      const Sealed e = GcmSteps(hw(), rng, key, iv, aad, pt, true);
      ASSERT_EQ(e.rc, 0);
      EXPECT_EQ(Hex(e.ct), v.ct);
      EXPECT_EQ(Hex(e.tag), v.tag);
      // The step decryption checks against the one-shot tag; its plaintext comes back in the ct
      // field.
      const Sealed d = GcmSteps(hw(), rng, key, iv, aad, s.ct, false, s.tag);
      EXPECT_EQ(d.rc, 0);
      EXPECT_EQ(d.ct, pt);
    }
  }
}

// The 12-byte shortcut depends on the IV's total length, not on any single AddIv call. 6 + 6 bytes
// must still match the shortcut's result, and 6 + 7 must match the 13-byte GHASH result.
TEST_P(AeadPaths, GcmIvPiecesKeepOrLoseTheShortcut) {
  std::mt19937 rng(2);
  const Bytes key = RandomBytes(rng, 16), pt = RandomBytes(rng, 50), aad = RandomBytes(rng, 7);
  for (size_t iv_len : {size_t{12}, size_t{13}}) {
    const Bytes iv = RandomBytes(rng, iv_len);
    const Sealed whole = GcmSeal(hw(), key, iv, aad, pt);
    ASSERT_EQ(whole.rc, 0);
    GcmContext gcm;
    gcm.SetHardwareAllowed(hw());
    ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
    // Two halves (6 + 6, or 6 + 7), then the rest.
    ASSERT_EQ(gcm.AddIv(iv.data(), 6), 0);
    ASSERT_EQ(gcm.AddIv(iv.data() + 6, iv_len - 6), 0);
    ASSERT_EQ(gcm.AddAad(aad.data(), aad.size()), 0);
    Bytes ct(pt.size());
    ASSERT_EQ(gcm.Crypt(pt.data(), pt.size(), ct.data(), true), 0);
    Bytes tag(16);
    int n = 16;
    ASSERT_EQ(gcm.Finish(tag.data(), &n, true), 0);
    EXPECT_EQ(ct, whole.ct);
    EXPECT_EQ(tag, whole.tag);
  }
  // The 96-bit shortcut is J0 = IV || 0^31 || 1; a 12-byte IV through GHASH would differ.
  const Bytes iv12 = RandomBytes(rng, 12);
  // Byte 15 is 1 here, which makes this J0 for the IV.
  Bytes j0 = Concat(iv12, {0, 0, 0, 1});
  Bytes ks(16);
  tw::AesContext aes;
  ASSERT_EQ(aes.SetEncryptKey(key.data(), 16), 0);
  // Byte 15 was 1, so inc32 only raises it to 2, with no carry into byte 14.
  j0[15] = 2;  // the first data block uses inc32(J0)
  ASSERT_EQ(aes.EncryptBlock(j0.data(), ks.data()), 0);
  // Encrypting one zero block with no AAD leaves exactly the first keystream block as the
  // ciphertext.
  const Sealed zero = GcmSeal(hw(), key, iv12, {}, Bytes(16, 0));
  EXPECT_EQ(zero.ct, ks);
}

// A zero-length IV is refused by both one-shot calls before any output, and the open leaves its
// output at the 0xA5 fill.
TEST_P(AeadPaths, GcmRefusesAnEmptyIv) {
  const Bytes key(16, 7), pt(20, 1);
  const Sealed s = GcmSeal(hw(), key, {}, {}, pt);
  EXPECT_EQ(s.rc, tw::kErrAeadNonceLength);
  Bytes out;
  EXPECT_EQ(GcmOpen(hw(), key, {}, {}, pt, Bytes(16), &out), tw::kErrAeadNonceLength);
  EXPECT_EQ(out, Bytes(pt.size(), 0xA5));
  // The step interface refuses at whichever step ends the IV, and keeps refusing.
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw());
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  // An empty IV piece is accepted, since more IV may follow. The refusal comes with the first call
  // that closes the IV, here AddAad.
  EXPECT_EQ(gcm.AddIv(nullptr, 0), 0);
  EXPECT_EQ(gcm.AddAad(pt.data(), 3), tw::kErrAeadNonceLength);
  Bytes ct(pt.size());
  EXPECT_EQ(gcm.Crypt(pt.data(), pt.size(), ct.data(), true), tw::kErrAeadNonceLength);
  uint8_t tag[16];
  int n = 16;
  EXPECT_EQ(gcm.Finish(tag, &n, true), tw::kErrAeadNonceLength);
}

// A tag length of 0 gives the first 12 bytes of the full tag, both through the one-shot calls and
// through the step interface. Lengths below 12 or above 16 are refused.
TEST_P(AeadPaths, GcmTagLengthZeroMeansNinetySixBits) {
  std::mt19937 rng(3);
  const Bytes key = RandomBytes(rng, 32), iv = RandomBytes(rng, 12), aad = RandomBytes(rng, 9),
              pt = RandomBytes(rng, 33);
  const Sealed full = GcmSeal(hw(), key, iv, aad, pt, 16);
  const Sealed dflt = GcmSeal(hw(), key, iv, aad, pt, 0);
  ASSERT_EQ(dflt.rc, 0);
  ASSERT_EQ(dflt.tag.size(), 12u);
  // The 96-bit tag is the full tag cut short, not a separately computed value.
  EXPECT_TRUE(std::equal(dflt.tag.begin(), dflt.tag.end(), full.tag.begin()));

  GcmContext gcm;
  gcm.SetHardwareAllowed(hw());
  ASSERT_EQ(gcm.SetKey(key.data(), 32), 0);
  Bytes out(pt.size());
  // Checking with length 0 compares 12 bytes: right ones pass, a change in byte 11 fails.
  EXPECT_EQ(
      gcm.Open(iv.data(), 12, aad.data(), aad.size(), full.ct.data(), out.data(), out.size(), full.tag.data(), 0),
      0);
  EXPECT_EQ(out, pt);
  Bytes bad = full.tag;
  bad[11] ^= 1;
  EXPECT_EQ(gcm.Open(iv.data(), 12, aad.data(), aad.size(), full.ct.data(), out.data(), out.size(), bad.data(), 0),
            tw::kErrAeadAuthentication);
  // The step interface: making with 0 writes and reports 12, checking with 0 compares 12.
  gcm.Restart();
  ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
  ASSERT_EQ(gcm.AddAad(aad.data(), aad.size()), 0);
  ASSERT_EQ(gcm.Crypt(pt.data(), pt.size(), out.data(), true), 0);
  uint8_t tag[16] = {};
  // n goes in as 0 and comes back as the 12 bytes written.
  int n = 0;
  ASSERT_EQ(gcm.Finish(tag, &n, true), 0);
  EXPECT_EQ(n, 12);
  EXPECT_EQ(Hex(tag, 12), Hex(dflt.tag));
  gcm.Restart();
  ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
  ASSERT_EQ(gcm.AddAad(aad.data(), aad.size()), 0);
  ASSERT_EQ(gcm.Crypt(full.ct.data(), pt.size(), out.data(), false), 0);
  n = 0;
  // The step interface reports a failed check as kAeadTagMismatch, where the one-shot Open gave
  // kErrAeadAuthentication.
  EXPECT_EQ(gcm.Finish(bad.data(), &n, false), tw::kAeadTagMismatch);
  // Tags shorter than 96 bits are refused rather than compared.
  Bytes tag8(8);
  EXPECT_EQ(gcm.Seal(iv.data(), 12, nullptr, 0, pt.data(), out.data(), pt.size(), tag8.data(), 8),
            tw::kErrAeadTagLength);
  EXPECT_EQ(gcm.Open(iv.data(), 12, nullptr, 0, pt.data(), out.data(), pt.size(), tag8.data(), 8),
            tw::kErrAeadTagLength);
  // 17 bytes is above the 16-byte maximum.
  EXPECT_EQ(gcm.Seal(iv.data(), 12, nullptr, 0, pt.data(), out.data(), pt.size(), tag, 17), tw::kErrAeadTagLength);
}

// Calls outside the key, IV, AAD, data, tag order are refused, and the state they find stays
// usable for the next correct call. A key-length error likewise leaves room for a correct SetKey.
TEST_P(AeadPaths, GcmStepsOutOfOrderAreRefused) {
  const Bytes key(16, 1), iv(12, 2);
  GcmContext gcm;
  uint8_t buf[16] = {};
  int n = 16;
  // Before any key, the step calls report misuse, while the one-shot Seal reports that nothing was
  // started.
  EXPECT_EQ(gcm.AddIv(iv.data(), 12), tw::kAeadMisuse);  // no key yet
  EXPECT_EQ(gcm.Seal(iv.data(), 12, nullptr, 0, buf, buf, 16, buf, 16), tw::kErrAeadNotStarted);
  gcm.SetHardwareAllowed(hw());
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  // A 20-byte key is refused, and the next SetKey with 16 bytes succeeds.
  EXPECT_EQ(gcm.SetKey(key.data(), 20), tw::kErrCipherKeyLength);
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
  ASSERT_EQ(gcm.Crypt(buf, 5, buf, true), 0);
  EXPECT_EQ(gcm.AddIv(iv.data(), 12), tw::kAeadMisuse);
  EXPECT_EQ(gcm.AddAad(buf, 1), tw::kAeadMisuse);  // AAD after data
  ASSERT_EQ(gcm.Finish(buf, &n, true), 0);
  EXPECT_EQ(gcm.Crypt(buf, 1, buf, true), tw::kAeadMisuse);  // after the tag
  EXPECT_EQ(gcm.Finish(buf, &n, true), tw::kAeadMisuse);
  n = 5;
  // Restart opens the context for a new IV with the same key.
  gcm.Restart();
  ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
  EXPECT_EQ(gcm.Finish(buf, &n, true), tw::kAeadMisuse);  // a 40-bit tag
}

// The budget is charged for the blocks the grouped loop takes as well: 20 blocks left allow
// exactly 320 bytes, refused whole when asked for more.
TEST_P(AeadPaths, GcmCounterBudgetHoldsThroughTheGroupedLoop) {
  // 512 bytes of input, more than the 320 the budget allows, run in both directions.
  const Bytes key(16, 5), iv(12, 6), in(512, 0x22);
  for (bool encrypt : {true, false}) {
    GcmContext gcm;
    gcm.SetHardwareAllowed(hw());
    ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
    ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
    // Twenty blocks of 16 bytes cover 320 bytes, while 321 bytes need ceil(321/16) = 21 blocks.
    gcm.SetBlocksLeftForTesting(20);
    Bytes out(512, 0xEE);
    EXPECT_EQ(gcm.Crypt(in.data(), 321, out.data(), encrypt), tw::kAeadCounterExhausted);
    // The refused call wrote nothing, not even the 320 bytes it could have covered.
    EXPECT_EQ(out, Bytes(512, 0xEE));
    EXPECT_EQ(gcm.Crypt(in.data(), 320, out.data(), encrypt), 0);
    // The budget is now spent, so even one more byte is refused and out[320] keeps its fill.
    EXPECT_EQ(gcm.Crypt(in.data(), 1, out.data() + 320, encrypt), tw::kAeadCounterExhausted);
    EXPECT_EQ(out[320], 0xEE);
  }
}

// GF(2^128) with GCM's bit order (bit 0 is the top bit of byte 0), bit by bit: a model apart from
// both GHASH implementations.
Bytes GfMultiply(const Bytes& x, const Bytes& y) {
  // Shift-and-add: z gathers v for each set bit of x, walking x from its top bit. Each step
  // multiplies v by x, which in this bit order is a right shift, with 0xE1 folded into byte 0 when
  // a bit falls off the end. Multiplying by one (0x80, then zeros) adds y at i = 0 and nothing
  // after, giving y.
  Bytes z(16, 0), v = y;
  for (int i = 0; i < 128; ++i) {
    if ((x[i / 8] >> (7 - i % 8)) & 1) {
      for (int j = 0; j < 16; ++j) z[j] ^= v[j];
    }
    // The bit about to leave byte 15 is the x^127 coefficient, so it must be read before the
    // shift.
    const bool carry = v[15] & 1;
    for (int j = 15; j > 0; --j) v[j] = static_cast<uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
    v[0] >>= 1;
    if (carry) v[0] ^= 0xE1;
  }
  return z;
}

// a^(2^128 - 2), the inverse of a non-zero a.
Bytes GfInverse(const Bytes& a) {
  // After i squarings, power is a^(2^i). result multiplies in a^(2^1) through a^(2^127), and those
  // exponents sum to 2^128 - 2. result starts at one, which in this bit order is the top bit of
  // byte 0.
  Bytes result(16, 0), power = a;
  result[0] = 0x80;  // one
  for (int i = 1; i < 128; ++i) {
    power = GfMultiply(power, power);
    result = GfMultiply(result, power);
  }
  return result;
}

// a is taken by value and returned; b must be at least as long as a.
Bytes Xor(Bytes a, const Bytes& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i];
  return a;
}

// The 32-bit counter wraps to 0 (never carrying into the IV part) in every loop: the grouped
// seal, the grouped step decryption and both passes of opening. A 16-byte IV is solved for a J0
// whose counter word sits just below the wrap: J0 = IV H^2 ^ L H, L the IV's length block.
TEST_P(AeadPaths, GcmCounterWrapsInsideTheGroupedLoops) {
  std::mt19937 rng(31);
  const Bytes key = RandomBytes(rng, 32);
  tw::AesContext aes;
  // The model uses portable AES on every path, so its keystream does not depend on the code under
  // test.
  aes.SetHardwareAllowed(false);
  ASSERT_EQ(aes.SetEncryptKey(key.data(), 32), 0);
  Bytes h(16, 0);
  // H is the AES encryption of the zero block, done in place.
  ASSERT_EQ(aes.EncryptBlock(h.data(), h.data()), 0);
  Bytes length_block(16, 0);
  // The length block for a 16-byte IV: zeros, then the IV's length in bits, 128, in the last byte.
  length_block[15] = 128;
  // With a 16-byte IV, GHASH takes two blocks: X1 = IV·H, then J0 = (X1 ^ L)·H = IV·H^2 ^ L·H.
  // Hence IV = (J0 ^ L·H)·(H^2)^-1, which needs this inverse.
  const Bytes h2_inverse = GfInverse(GfMultiply(h, h));
  // The first data counter is start + 1, so the wrap to 0 falls on data block 0, 6, 15 or 124,
  // counting from 0. For example, 0xFFFFFFF9 + 1 + 6 = 2^32.
  for (uint32_t start : {0xFFFFFFFFu, 0xFFFFFFF9u, 0xFFFFFFF0u, 0xFFFFFF83u}) {
    SCOPED_TRACE(start);
    Bytes j0 = RandomBytes(rng, 16);
    // The last four bytes of J0 are set big-endian to start, and the first twelve stay random.
    for (int i = 0; i < 4; ++i) j0[12 + i] = static_cast<uint8_t>(start >> (24 - 8 * i));
    const Bytes iv = GfMultiply(Xor(j0, GfMultiply(length_block, h)), h2_inverse);
    // 300 full blocks plus 5 bytes, so the last block is partial.
    const Bytes pt = RandomBytes(rng, 16 * 300 + 5), aad = RandomBytes(rng, 20);
    Bytes model(pt.size());
    for (size_t b = 0; 16 * b < pt.size(); ++b) {
      Bytes block = j0, ks(16);
      // uint32_t arithmetic wraps to 0, and the first twelve bytes are copied from J0 unchanged:
      // the counter model the test requires of every loop.
      const uint32_t ctr = start + 1 + static_cast<uint32_t>(b);
      for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<uint8_t>(ctr >> (24 - 8 * i));
      ASSERT_EQ(aes.EncryptBlock(block.data(), ks.data()), 0);
      for (size_t i = 16 * b; i < std::min(pt.size(), 16 * b + 16); ++i) model[i] = pt[i] ^ ks[i - 16 * b];
    }
    const Sealed s = GcmSeal(hw(), key, iv, aad, pt);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.ct, model);
    Bytes back;
    EXPECT_EQ(GcmOpen(hw(), key, iv, aad, s.ct, s.tag, &back), 0);
    EXPECT_EQ(back, pt);
    // Decryption through the step interface, in pieces of up to 2999 bytes.
    const Sealed d = GcmSteps(hw(), rng, key, iv, aad, s.ct, false, s.tag, 3000);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.ct, pt);
  }
}

// The step interface over long messages in long pieces (reaching the grouped loops in both
// directions) agrees with the one-shot calls.
TEST_P(AeadPaths, GcmStepsAgreeWithSealAndOpenOverLongMessages) {
  std::mt19937 rng(32);
  for (size_t len : {size_t{127}, size_t{128}, size_t{129}, size_t{257}, size_t{4096 + 5}, size_t{16384}}) {
    // The key size cycles with the length modulo 3: 127 gives 24 bytes, 128 gives 32 and 129 gives
    // 16. The AAD length is the message length modulo 700, which is 284 bytes for 16384.
    const Bytes key = RandomBytes(rng, 16 + 8 * (len % 3)), iv = RandomBytes(rng, 12), pt = RandomBytes(rng, len),
                aad = RandomBytes(rng, len % 700);
    const Sealed whole = GcmSeal(hw(), key, iv, aad, pt);
    ASSERT_EQ(whole.rc, 0);
    const Sealed e = GcmSteps(hw(), rng, key, iv, aad, pt, true, {}, 5000);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.ct, whole.ct) << len;
    EXPECT_EQ(e.tag, whole.tag) << len;
    const Sealed d = GcmSteps(hw(), rng, key, iv, aad, whole.ct, false, whole.tag, 5000);
    EXPECT_EQ(d.rc, 0) << len;
    EXPECT_EQ(d.ct, pt) << len;
    Bytes bad_tag = whole.tag;
    // The flipped byte moves with the length: byte 15 for 127, byte 0 for 128.
    bad_tag[len % 16] ^= 1;
    EXPECT_EQ(GcmSteps(hw(), rng, key, iv, aad, whole.ct, false, bad_tag, 5000).rc, tw::kAeadTagMismatch) << len;
  }
}

// Two blocks allow 32 bytes, and the budget is charged per block, not per call. After 20 bytes the
// second block is already paid for, so 12 more bytes fit, but a 33rd does not.
TEST_P(AeadPaths, GcmCounterBudgetIsCheckedBeforeAnyOutput) {
  const Bytes key(16, 3), iv(12, 4);
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw());
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  ASSERT_EQ(gcm.AddIv(iv.data(), 12), 0);
  gcm.SetBlocksLeftForTesting(2);
  Bytes in(64, 0x11), out(64, 0xEE);
  EXPECT_EQ(gcm.Crypt(in.data(), 33, out.data(), true), tw::kAeadCounterExhausted);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  EXPECT_EQ(gcm.Crypt(in.data(), 20, out.data(), true), 0);
  EXPECT_EQ(gcm.Crypt(in.data() + 20, 12, out.data() + 20, true), 0);
  EXPECT_EQ(gcm.Crypt(in.data() + 32, 1, out.data() + 32, true), tw::kAeadCounterExhausted);
  EXPECT_EQ(out[32], 0xEE);
  // Up to there the output is the ordinary one.
  const Sealed ref = GcmSeal(hw(), key, iv, {}, Bytes(in.begin(), in.begin() + 32));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 32), ref.ct);
  // The AeadCipher reports the same as "too many blocks".
  EXPECT_EQ(tw::kErrAeadTooManyBlocks, 2011);
}

// ---------------------------------------------------------------------------------------------
// Poly1305 and ChaCha20-Poly1305: RFC 8439.

TEST(Poly1305, Rfc8439Vectors) {
  struct Kat {
    const char* key;
    const char* msg;
    const char* tag;
  };
  // The last vector's message is m10 without its final 16-byte block, and both use key10.
  const std::string m10 =
      "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000000000000000000000000000000000000100000000000000"
      "0000000000000000";
  const std::string key10 = "0100000000000000040000000000000000000000000000000000000000000000";
  const Kat kats[] = {
      // Section 2.5.2.
      {"85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b",
       "43727970746f6772617068696320466f72756d2052657365617263682047726f7570", "a8061dc1305136c6c22b8baf0c0127a9"},
      // Appendix A.3, vectors 1 and 5 to 11: the reduction's corner cases.
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000",
       "00000000000000000000000000000000"},
      {"0200000000000000000000000000000000000000000000000000000000000000", "ffffffffffffffffffffffffffffffff",
       "03000000000000000000000000000000"},
      {"02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "02000000000000000000000000000000",
       "03000000000000000000000000000000"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff11000000000000000000000000000000",
       "05000000000000000000000000000000"},
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe01010101010101010101010101010101",
       "00000000000000000000000000000000"},
      {"0200000000000000000000000000000000000000000000000000000000000000", "fdffffffffffffffffffffffffffffff",
       "faffffffffffffffffffffffffffffff"},
      {key10.c_str(), m10.c_str(), "14000000000000005500000000000000"},
      {key10.c_str(),
       "e33594d7505e43b900000000000000003394d7505e4379cd010000000000000000000000000000000000000000000000",
       "13000000000000000000000000000000"},
  };
  std::mt19937 rng(5);
  for (const Kat& k : kats) {
    const Bytes key = Unhex(k.key), msg = Unhex(k.msg);
    uint8_t tag[16];
    tw::Poly1305Mac(key.data(), msg.data(), msg.size(), tag);
    EXPECT_EQ(Hex(tag, 16), k.tag) << k.msg;
    // Fed in pieces of every size.
    tw::Poly1305Context ctx;
    ctx.Init(key.data());
    for (size_t at = 0; at < msg.size();) {
      const size_t n = std::min(msg.size() - at, static_cast<size_t>(rng() % 20));
      ctx.Update(msg.data() + at, n);
      at += n;
    }
    ctx.Finish(tag);
    EXPECT_EQ(Hex(tag, 16), k.tag);
  }
}

// sizeof counts the terminating NUL, hence the - 1 where the text is turned into bytes.
const char kRfcPlaintext[] =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
    "it.";
const char kRfcCiphertext[] =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b29"
    "05d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b"
    "6116";

TEST_P(AeadPaths, ChaChaPolyRfc8439Example) {
  Bytes key(32);
  // Key bytes 0x80 through 0x9f.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0x80 + i);
  const Bytes nonce = Unhex("070000004041424344454647"), aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes pt(kRfcPlaintext, kRfcPlaintext + sizeof kRfcPlaintext - 1);
  ASSERT_EQ(pt.size(), 114u);
  const Sealed s = ChaChaSeal(hw(), key, nonce, aad, pt);
  ASSERT_EQ(s.rc, 0);
  EXPECT_EQ(Hex(s.ct), kRfcCiphertext);
  EXPECT_EQ(Hex(s.tag), "1ae10b594f09e26a7e902ecbd0600691");
  Bytes back;
  EXPECT_EQ(ChaChaOpen(hw(), key, nonce, aad, s.ct, s.tag, &back), 0);
  EXPECT_EQ(back, pt);
  std::mt19937 rng(6);
  for (int round = 0; round < 6; ++round) {
    const Sealed e = ChaChaSteps(hw(), rng, key, nonce, aad, pt, true);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(Hex(e.ct), kRfcCiphertext);
    EXPECT_EQ(Hex(e.tag), "1ae10b594f09e26a7e902ecbd0600691");
    // A starting counter of 0 is the default first block.
    const Sealed d = ChaChaSteps(hw(), rng, key, nonce, aad, s.ct, false, 0, s.tag);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.ct, pt);
  }
  // A 12-byte expected tag fails even when its bytes are the right ones.
  const Bytes tag12(s.tag.begin(), s.tag.begin() + 12);
  // The one-shot open reports the short tag as an authentication failure, and the step interface
  // reports it as a tag mismatch.
  EXPECT_EQ(ChaChaOpen(hw(), key, nonce, aad, s.ct, tag12, &back), tw::kErrAeadAuthentication);
  EXPECT_EQ(ChaChaSteps(hw(), rng, key, nonce, aad, s.ct, false, 0, tag12).rc, tw::kAeadTagMismatch);
}

TEST_P(AeadPaths, ChaChaPolyKeystreamMatchesTheChaCha20Primitive) {
  // Data uses the blocks after the Poly1305 key block: compare with the plain ChaCha20 context
  // from counter + 1, across the 8-block groups and, with an 8-byte nonce, across the carry from
  // the low counter word into the high one.
  std::mt19937 rng(7);
  const Bytes key = RandomBytes(rng, 32);
  struct Case {
    size_t nonce_len;
    uint64_t counter;
  };
  // With a 12-byte nonce the block counter has 32 bits; with an 8-byte nonce it has 64. So
  // 0xFFFFFFFF - 3 crosses into the high word at the fourth data block, and 0x1FFFFFFF0 starts
  // with the high word already at 1.
  for (const Case c : {Case{12, 0}, Case{12, 5}, Case{12, 0xFFFFFFFFull - 40}, Case{8, 0}, Case{8, 0xFFFFFFFFull - 3},
                       Case{8, 0x00000001FFFFFFF0ull}}) {
    const Bytes nonce = RandomBytes(rng, c.nonce_len);
    for (size_t len : {size_t{1}, size_t{64}, size_t{511}, size_t{512}, size_t{1500}, size_t{2560}, size_t{5000}}) {
      // Skips lengths that would push a 12-byte-nonce counter past 2^32 - 1, since the data needs
      // ceil(len/64) blocks after the key block. For counter 0xFFFFFFFF - 40, 2560 bytes need 40
      // blocks and end exactly on 0xFFFFFFFF, so they run. 5000 bytes need 79 blocks and are
      // skipped.
      if (c.nonce_len == 12 && c.counter + 1 + (len + 63) / 64 > 0x100000000ull) continue;
      const Bytes zeros(len, 0);
      // Long pieces reach the sixteen-block groups too.
      const Sealed s = ChaChaSteps(hw(), rng, key, nonce, {}, zeros, true, c.counter, {}, len % 2 ? 700 : 4500);
      ASSERT_EQ(s.rc, 0);
      tw::ChaCha20Context ref;
      // The reference starts one block later, at counter + 1, past the Poly1305 key block.
      ASSERT_EQ(ref.Setup(key.data(), 32, nonce.data(), static_cast<int>(c.nonce_len), c.counter + 1), 0);
      Bytes ks(len);
      // Encrypting zeros yields the raw keystream, which the AEAD's ciphertext of zeros with no
      // AAD must equal.
      ASSERT_EQ(ref.Crypt(zeros.data(), len, ks.data()), 0);
      EXPECT_EQ(s.ct, ks) << "nonce " << c.nonce_len << " counter " << c.counter << " length " << len;
    }
  }
}

TEST_P(AeadPaths, ChaChaPolyCounterNeverWraps) {
  const Bytes key(32, 9), nonce(12, 1), in(200, 0x33);
  Bytes out(200, 0xEE);
  ChaCha20Poly1305Context ctx;
  ctx.SetHardwareAllowed(hw());
  // The key block takes 0xFFFFFFFE, leaving one data block.
  ASSERT_EQ(ctx.Start(key.data(), 32, nonce.data(), 12, 0xFFFFFFFEull, true), 0);
  // 65 bytes need two data blocks, one more than remains, and nothing is written.
  EXPECT_EQ(ctx.Crypt(in.data(), 65, out.data(), true), tw::kErrAeadTooManyBlocks);
  EXPECT_EQ(out, Bytes(200, 0xEE));
  EXPECT_EQ(ctx.Crypt(in.data(), 64, out.data(), true), 0);
  EXPECT_EQ(ctx.Crypt(in.data(), 1, out.data(), true), tw::kErrAeadTooManyBlocks);
  // Starting at the last counter value leaves room for the key block and no data: an empty Crypt
  // passes, while one byte fails.
  ASSERT_EQ(ctx.Start(key.data(), 32, nonce.data(), 12, 0xFFFFFFFFull, true), 0);
  EXPECT_EQ(ctx.Crypt(in.data(), 0, out.data(), true), 0);
  EXPECT_EQ(ctx.Crypt(in.data(), 1, out.data(), true), tw::kErrAeadTooManyBlocks);
  // A starting counter of 2^32 leaves no room even for the key block, so Start itself refuses it.
  EXPECT_EQ(ctx.Start(key.data(), 32, nonce.data(), 12, 0x100000000ull, true), tw::kErrAeadTooManyBlocks);
  // The one-shot form refuses before writing anything.
  ctx.SetInitialCounter(0xFFFFFFFFull);
  uint8_t tag[16];
  EXPECT_EQ(ctx.Seal(nonce.data(), 12, nullptr, 0, in.data(), out.data(), 1, tag), tw::kErrAeadTooManyBlocks);
  EXPECT_EQ(out[64], 0xEE);
}

// Start checks key and nonce lengths with the cipher's codes: 32-byte keys and 8- or 12-byte
// nonces. The one-shot Seal uses the AEAD codes instead: not started before a key, and nonce
// length for 10 bytes.
TEST_P(AeadPaths, ChaChaPolyStartChecksKeyAndNonce) {
  const Bytes key(32, 1), nonce(12, 2);
  ChaCha20Poly1305Context ctx;
  ctx.SetHardwareAllowed(hw());
  EXPECT_EQ(ctx.Start(key.data(), 31, nonce.data(), 12, 0, true), tw::kErrCipherKeyLength);
  EXPECT_EQ(ctx.Start(key.data(), 32, nonce.data(), 11, 0, true), tw::kErrCipherNonceLength);
  EXPECT_EQ(ctx.Start(key.data(), 32, nonce.data(), 16, 0, true), tw::kErrCipherNonceLength);
  // Every Start above was refused, so no message is in progress.
  EXPECT_EQ(ctx.Crypt(key.data(), 1, Bytes(1).data(), true), tw::kAeadMisuse);
  uint8_t tag[16];
  EXPECT_EQ(ctx.Seal(nonce.data(), 12, nullptr, 0, nullptr, nullptr, 0, tag), tw::kErrAeadNotStarted);
  ASSERT_EQ(ctx.SetKey(key.data(), 32), 0);
  EXPECT_EQ(ctx.Seal(nonce.data(), 10, nullptr, 0, nullptr, nullptr, 0, tag), tw::kErrAeadNonceLength);
  ASSERT_EQ(ctx.Start(key.data(), 32, nonce.data(), 8, 0, true), 0);
  ASSERT_EQ(ctx.Crypt(key.data(), 3, Bytes(3).data(), true), 0);
  EXPECT_EQ(ctx.AddAad(key.data(), 3), tw::kAeadMisuse);  // AAD after data
  EXPECT_EQ(ctx.Finish(nullptr, 16, true), tw::kAeadMisuse);
}

// AAD of lengths around the 16-byte boundary, where Poly1305 pads the AAD, must give the one-shot
// tag even when fed in random pieces.
TEST_P(AeadPaths, ChaChaPolyAadInPiecesGivesTheRfcTag) {
  std::mt19937 rng(8);
  const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12);
  for (size_t aad_len : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{50}}) {
    const Bytes aad = RandomBytes(rng, aad_len), pt = RandomBytes(rng, 40);
    const Sealed whole = ChaChaSeal(hw(), key, nonce, aad, pt);
    for (int round = 0; round < 5; ++round) {
      const Sealed steps = ChaChaSteps(hw(), rng, key, nonce, aad, pt, true);
      EXPECT_EQ(steps.tag, whole.tag);
    }
    ChaCha20Poly1305Context ctx;
    ASSERT_EQ(ctx.Start(key.data(), 32, nonce.data(), 12, 0, true), 0);
    ASSERT_EQ(ctx.AddAad(aad.data(), aad.size()), 0);
    // The context keeps the AAD it was given, byte for byte.
    EXPECT_EQ(Hex(ctx.aad()), Hex(aad));
  }
}

// ---------------------------------------------------------------------------------------------
// Tampering: one flipped bit anywhere gives 2010 and no plaintext.

// A forged 16 KiB record (the grouped loops' size) is refused on every path, the buffer it was to
// be opened into untouched, in place or not.
TEST_P(AeadPaths, ForgedRecordsLeaveTheBufferUntouched) {
  std::mt19937 rng(33);
  const Bytes pt = RandomBytes(rng, 16384), aad = RandomBytes(rng, 13), nonce = RandomBytes(rng, 12);
  for (int kind = 0; kind < 2; ++kind) {
    const Bytes key = RandomBytes(rng, kind == 0 ? 16 : 32);
    const Sealed s = kind == 0 ? GcmSeal(hw(), key, nonce, aad, pt) : ChaChaSeal(hw(), key, nonce, aad, pt);
    ASSERT_EQ(s.rc, 0);
    // The first byte, a byte inside the record and the last byte.
    for (size_t at : {size_t{0}, size_t{4095}, size_t{16383}}) {
      Bytes forged = s.ct, out;
      forged[at] ^= 0x40;
      const int rc = kind == 0 ? GcmOpen(hw(), key, nonce, aad, forged, s.tag, &out)
                               : ChaChaOpen(hw(), key, nonce, aad, forged, s.tag, &out);
      EXPECT_EQ(rc, tw::kErrAeadAuthentication) << kind << " at " << at;
      EXPECT_EQ(out, Bytes(pt.size(), 0xA5));
      const Bytes before = forged;
      GcmContext gcm;
      ChaCha20Poly1305Context chacha;
      gcm.SetHardwareAllowed(hw());
      chacha.SetHardwareAllowed(hw());
      // Only the context for this kind gets a key; the other one stays unused.
      ASSERT_EQ(kind == 0 ? gcm.SetKey(key.data(), 16) : chacha.SetKey(key.data(), 32), 0);
      const int in_place =
          kind == 0 ? gcm.Open(nonce.data(), 12, aad.data(), 13, forged.data(), forged.data(), forged.size(),
                               s.tag.data(), 16)
                    : chacha.Open(nonce.data(), 12, aad.data(), 13, forged.data(), forged.data(), forged.size(),
                                  s.tag.data(), 16);
      EXPECT_EQ(in_place, tw::kErrAeadAuthentication);
      EXPECT_EQ(forged, before);
    }
  }
}

// Poly1305 fed in pieces of every size class gives the one-shot tag: the buffered bytes, the
// scalar blocks and the lane groups hand over to each other at any boundary.
TEST_P(AeadPaths, Poly1305InPiecesMatchesOneShot) {
  std::mt19937 rng(34);
  for (int round = 0; round < 20; ++round) {
    const Bytes key = RandomBytes(rng, 32), msg = RandomBytes(rng, 1000 + rng() % 9000);
    uint8_t whole[16], pieces[16];
    tw::Poly1305Mac(key.data(), msg.data(), msg.size(), whole);
    tw::Poly1305Context ctx;
    ctx.Init(key.data());
    // The piece limit cycles by round, so each size class is reached both alone and mixed with
    // others.
    const size_t limits[] = {17, 70, 300, 3000};
    for (size_t at = 0; at < msg.size();) {
      const size_t n = std::min(msg.size() - at, static_cast<size_t>(rng() % limits[round % 4]));
      ctx.Update(msg.data() + at, n);
      at += n;
    }
    ctx.Finish(pieces);
    EXPECT_EQ(Hex(pieces, 16), Hex(whole, 16)) << "length " << msg.size();
  }
}

// For both kinds, flipping any tested bit of the ciphertext, AAD or tag is refused, and the output
// keeps its 0xA5 fill.
TEST_P(AeadPaths, FlippedBitsAreRejectedWithoutOutput) {
  std::mt19937 rng(9);
  for (int kind = 0; kind < 2; ++kind) {
    const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12), aad = RandomBytes(rng, 21),
                pt = RandomBytes(rng, 77);
    const Sealed s = kind == 0 ? GcmSeal(hw(), key, nonce, aad, pt) : ChaChaSeal(hw(), key, nonce, aad, pt);
    ASSERT_EQ(s.rc, 0);
    // kind 0 picks GCM and kind 1 ChaCha20-Poly1305; the same value is handed to AeadCipher below.
    auto open = [&](const Bytes& a, const Bytes& c, const Bytes& t, Bytes* out) {
      return kind == 0 ? GcmOpen(hw(), key, nonce, a, c, t, out) : ChaChaOpen(hw(), key, nonce, a, c, t, out);
    };
    Bytes out;
    ASSERT_EQ(open(aad, s.ct, s.tag, &out), 0);
    ASSERT_EQ(out, pt);
    const Bytes untouched(pt.size(), 0xA5);
    // Every third bit is flipped. Any eight consecutive bit positions hold two or three multiples
    // of 3, so each byte still gets two or three flips.
    for (size_t bit = 0; bit < 8 * s.ct.size(); bit += 3) {
      Bytes c = s.ct;
      c[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_EQ(open(aad, c, s.tag, &out), tw::kErrAeadAuthentication) << "ciphertext bit " << bit;
      ASSERT_EQ(out, untouched);
    }
    for (size_t bit = 0; bit < 8 * aad.size(); ++bit) {
      Bytes a = aad;
      a[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_EQ(open(a, s.ct, s.tag, &out), tw::kErrAeadAuthentication) << "aad bit " << bit;
      ASSERT_EQ(out, untouched);
    }
    for (size_t bit = 0; bit < 128; ++bit) {
      Bytes t = s.tag;
      t[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_EQ(open(aad, s.ct, t, &out), tw::kErrAeadAuthentication) << "tag bit " << bit;
      ASSERT_EQ(out, untouched);
    }
    // In place: a forged record stays ciphertext.
    Bytes c = s.ct;
    c[5] ^= 0x40;
    const Bytes forged = c;
    int rc;
    if (kind == 0) {
      GcmContext gcm;
      gcm.SetHardwareAllowed(hw());
      ASSERT_EQ(gcm.SetKey(key.data(), 32), 0);
      rc = gcm.Open(nonce.data(), 12, aad.data(), aad.size(), c.data(), c.data(), c.size(), s.tag.data(), 16);
    } else {
      ChaCha20Poly1305Context ctx;
      ctx.SetHardwareAllowed(hw());
      ASSERT_EQ(ctx.SetKey(key.data(), 32), 0);
      rc = ctx.Open(nonce.data(), 12, aad.data(), aad.size(), c.data(), c.data(), c.size(), s.tag.data(), 16);
    }
    EXPECT_EQ(rc, tw::kErrAeadAuthentication);
    EXPECT_EQ(c, forged);
    // Through AeadCipher, in pieces: no output at all, 2010.
    AeadCipher aead;
    aead.SetHardwareAllowed(hw());
    // The last argument, 0, configures decryption.
    ASSERT_EQ(aead.Configure(key.data(), 32, nonce.data(), 12, kind, 0), 0);
    ASSERT_EQ(aead.SetAad(aad.data(), static_cast<int>(aad.size())), 0);
    ASSERT_EQ(aead.SetTag(s.tag.data(), 16), 0);
    ByteString output;
    // Decryption holds its output back, so the first 40 bytes produce nothing yet.
    ASSERT_EQ(aead.Process(forged.data(), 0, 40, output, false), 0);
    EXPECT_EQ(output.length(), 0);
    // The final piece reports the failed tag and still releases nothing.
    EXPECT_EQ(aead.Process(forged.data(), 40, static_cast<int>(forged.size()) - 40, output, true),
              tw::kErrAeadAuthentication);
    EXPECT_EQ(output.length(), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// AeadCipher.

TEST_P(AeadPaths, AeadCipherMatchesTheOneShotPath) {
  std::mt19937 rng(10);
  for (int kind = 0; kind < 2; ++kind) {
    for (int round = 0; round < 6; ++round) {
      const Bytes key = RandomBytes(rng, 32), nonce = RandomBytes(rng, 12), aad = RandomBytes(rng, rng() % 40),
                  pt = RandomBytes(rng, rng() % 3000);
      const Sealed ref = kind == 0 ? GcmSeal(hw(), key, nonce, aad, pt) : ChaChaSeal(hw(), key, nonce, aad, pt);
      AeadCipher aead;
      aead.SetHardwareAllowed(hw());
      ASSERT_EQ(aead.SetKind(kind), 0);
      ASSERT_EQ(aead.Configure(key.data(), 32, nonce.data(), 12, kind, 1), 0);
      ASSERT_EQ(aead.SetAad(aad.data(), static_cast<int>(aad.size())), 0);
      ByteString out;
      size_t at = 0;
      // A do-while, so an empty message still makes one Process call with last set, and that call
      // produces the tag.
      do {
        const size_t n = std::min(pt.size() - at, static_cast<size_t>(rng() % 500));
        const bool last = at + n == pt.size();
        ASSERT_EQ(aead.Process(pt.data(), static_cast<int>(at), static_cast<int>(n), out, last), 0);
        EXPECT_EQ(static_cast<size_t>(out.length()), at + n);  // encryption appends as it goes
        at += n;
        if (last) break;
      } while (true);
      EXPECT_EQ(Hex(out), Hex(ref.ct));
      EXPECT_EQ(Hex(aead.GetTag()), Hex(ref.tag));
      // After the final piece the object is back in kNonceSet, and the following Start succeeds
      // from there.
      EXPECT_EQ(aead.state(), AeadCipher::kNonceSet);

      // Decryption: the tag set after the start, the ciphertext in pieces, plaintext at the end.
      ASSERT_EQ(aead.Start(kind, 0), 0);
      EXPECT_EQ(aead.GetTag().length(), 0);  // a start clears the previous tag
      ASSERT_EQ(aead.SetAad(aad.data(), static_cast<int>(aad.size())), 0);
      ASSERT_EQ(aead.SetTag(ref.tag.data(), 16), 0);
      ByteString plain;
      at = 0;
      do {
        const size_t n = std::min(ref.ct.size() - at, static_cast<size_t>(rng() % 500));
        const bool last = at + n == ref.ct.size();
        ASSERT_EQ(aead.Process(ref.ct.data(), static_cast<int>(at), static_cast<int>(n), plain, last), 0);
        if (!last) {
          // Before the last piece, decryption has written nothing.
          EXPECT_EQ(plain.length(), 0);
        }
        at += n;
        if (last) break;
      } while (true);
      EXPECT_EQ(Hex(plain), Hex(pt));
    }
  }
}

// Settings are checked against the current kind. Process and SetAad are checked against the state
// reached through Configure, SetAad and Start.
TEST(AeadCipher, SettingsAndStatesAreChecked) {
  const Bytes key(32, 1), nonce(12, 2), tag(16, 3);
  AeadCipher aead;
  EXPECT_EQ(aead.kind(), AeadCipher::kNone);
  EXPECT_EQ(aead.SetKind(3), tw::kErrAeadKind);
  // Kind none refuses any nonce.
  EXPECT_EQ(aead.SetNonce(nonce.data(), 12), tw::kErrAeadNonceLength);  // kind none: no nonce
  ASSERT_EQ(aead.SetKind(AeadCipher::kChaCha20Poly1305), 0);
  // ChaCha20-Poly1305 takes 8 or 12 bytes, while GCM refuses 0 and takes a 3-byte nonce.
  EXPECT_EQ(aead.SetNonce(nonce.data(), 10), tw::kErrAeadNonceLength);
  EXPECT_EQ(aead.SetNonce(nonce.data(), 8), 0);
  ASSERT_EQ(aead.SetKind(AeadCipher::kAesGcm), 0);
  EXPECT_EQ(aead.SetNonce(nonce.data(), 0), tw::kErrAeadNonceLength);
  EXPECT_EQ(aead.SetNonce(nonce.data(), 3), 0);
  // AeadCipher takes only 128-bit tags, where GcmContext also allows 96.
  EXPECT_EQ(aead.SetTagBits(96), tw::kErrAeadTagLength);
  EXPECT_EQ(aead.SetTag(tag.data(), 12), tw::kErrAeadTagLength);
  EXPECT_EQ(aead.SetTagBits(128), 0);

  ByteString out;
  ASSERT_EQ(aead.Configure(key.data(), 32, nonce.data(), 12, AeadCipher::kChaCha20Poly1305, 1), 0);
  // Configure alone is not enough: Process needs the AAD step first, even when the AAD is empty.
  EXPECT_EQ(aead.Process(key.data(), 0, 4, out, false), tw::kErrAeadNotStarted);  // no AAD step yet
  ASSERT_EQ(aead.SetAad(nullptr, 0), 0);
  ASSERT_EQ(aead.Process(key.data(), 0, 4, out, false), 0);
  EXPECT_EQ(aead.SetAad(key.data(), 2), tw::kErrAeadNotStarted);  // after the start

  // Decryption without an expected tag.
  ASSERT_EQ(aead.Start(AeadCipher::kChaCha20Poly1305, 0), 0);
  ASSERT_EQ(aead.SetAad(nullptr, 0), 0);
  out.Set("xyz", 3);
  // A final decryption with no expected tag reports the error and empties the output, dropping the
  // three bytes it held before.
  EXPECT_EQ(aead.Process(key.data(), 0, 4, out, true), tw::kErrAeadNoTag);
  EXPECT_EQ(out.length(), 0);

  // A bad key length comes back from the start.
  ASSERT_EQ(aead.Configure(key.data(), 20, nonce.data(), 12, AeadCipher::kAesGcm, 1), 0);
  ASSERT_EQ(aead.SetAad(nullptr, 0), 0);
  EXPECT_EQ(aead.Process(key.data(), 0, 4, out, true), tw::kErrCipherKeyLength);
}

TEST(AeadCipher, OutOfMemoryIsReported) {
  // The GCM context's key schedule is the allocation after the context itself.
  for (long fail_at : {1L, 2L}) {
    // A fresh AeadCipher each time, so each failure starts from kind none.
    AeadCipher aead;
    // The heap is set to fail only around SetKind, and the call with 0 turns the failure off again
    // before the checks.
    win::HeapFailAfter(fail_at);
    const int rc = aead.SetKind(AeadCipher::kAesGcm);
    win::HeapFailAfter(0);
    EXPECT_EQ(rc, tw::kErrOutOfMemory);
    // A failed SetKind leaves the kind at none, and a later SetKind succeeds.
    EXPECT_EQ(aead.kind(), AeadCipher::kNone);
    EXPECT_EQ(aead.SetKind(AeadCipher::kAesGcm), 0);
  }
}

// ---------------------------------------------------------------------------------------------
// The record-layer path allocates nothing and works in place.

TEST_P(AeadPaths, SealAndOpenInPlaceWithoutAllocating) {
  std::mt19937 rng(11);
  const Bytes key = RandomBytes(rng, 16), key32 = RandomBytes(rng, 32);
  GcmContext gcm;
  gcm.SetHardwareAllowed(hw());
  ChaCha20Poly1305Context chacha;
  chacha.SetHardwareAllowed(hw());
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  ASSERT_EQ(chacha.SetKey(key32.data(), 32), 0);
  // A record of 16 KiB plus 256 bytes, sealed and opened in place eight times with each cipher.
  Bytes record = RandomBytes(rng, 16384 + 256);
  const Bytes plain = record;
  uint8_t aad[13] = {23, 3, 3, 0x40, 0};
  uint8_t nonce[12] = {};
  uint8_t tag[16];
  // The count is read after both keys are set, so only the seal and open calls are measured.
  const long before = win::HeapAllocCount();
  for (uint64_t seq = 0; seq < 8; ++seq) {
    // The sequence number changes a nonce byte and an AAD byte, so every seal is a new message.
    nonce[11] = static_cast<uint8_t>(seq);
    aad[0] = static_cast<uint8_t>(seq);
    ASSERT_EQ(gcm.Seal(nonce, 12, aad, 13, record.data(), record.data(), record.size(), tag, 16), 0);
    EXPECT_NE(record, plain);
    ASSERT_EQ(gcm.Open(nonce, 12, aad, 13, record.data(), record.data(), record.size(), tag, 16), 0);
    ASSERT_EQ(record, plain);
    ASSERT_EQ(chacha.Seal(nonce, 12, aad, 13, record.data(), record.data(), record.size(), tag), 0);
    EXPECT_NE(record, plain);
    ASSERT_EQ(chacha.Open(nonce, 12, aad, 13, record.data(), record.data(), record.size(), tag, 16), 0);
    ASSERT_EQ(record, plain);
  }
  EXPECT_EQ(win::HeapAllocCount(), before);
}

// Each path's mask intersects the detected features and never adds one. AesHardwareAvailable
// follows the AES-NI bit of that intersection.
TEST(AeadHardware, FeatureMaskOnlyNarrowsWhatWasDetected) {
  const uint32_t detected = tw::CpuFeaturesDetected();
  for (const CodePath& path : kCodePaths) {
    tw::SetCpuFeatureMask(path.features);
    EXPECT_EQ(tw::CpuFeatures(), detected & path.features) << path.name;
    EXPECT_EQ(tw::AesHardwareAvailable(), (detected & path.features & tw::kCpuAesNi) != 0) << path.name;
  }
  tw::SetCpuFeatureMask(tw::kCpuAll);
  EXPECT_EQ(tw::CpuFeatures(), detected);
  // The 256-bit forms are only claimed with AVX2 beside them.
  if (detected & (tw::kCpuVaes | tw::kCpuVpclmul)) {
    EXPECT_TRUE(detected & tw::kCpuAvx2);
  }
}

// The detection against the kernel's own view of the processor (/proc/cpuinfo), which also drops
// what the operating system does not save.
TEST(AeadHardware, DetectionMatchesTheKernelsFlags) {
#if defined(__x86_64__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Skips ahead to the first line that starts with "flags"; rfind from position 0 can only match
  // at the start.
  while (std::getline(cpuinfo, line) && line.rfind("flags", 0) != 0) {
  }
  // At end of file getline leaves line empty, so an empty line means no flags line was found.
  ASSERT_FALSE(line.empty()) << "no flags line in /proc/cpuinfo";
  // The words after the colon are the flag names.
  std::istringstream words(line.substr(line.find(':') + 1));
  std::vector<std::string> flags;
  for (std::string w; words >> w;) flags.push_back(w);
  auto has = [&](const char* name) { return std::find(flags.begin(), flags.end(), name) != flags.end(); };
  // AVX-512 counts only with F, VL and BW together, and VAES and VPCLMULQDQ count only alongside
  // AVX2.
  const struct {
    uint32_t feature;
    bool expected;
  } table[] = {
      {tw::kCpuSsse3, has("ssse3")},
      {tw::kCpuSse41, has("sse4_1")},
      {tw::kCpuAesNi, has("aes")},
      {tw::kCpuClmul, has("pclmulqdq")},
      {tw::kCpuAvx2, has("avx2")},
      {tw::kCpuAvx512, has("avx512f") && has("avx512vl") && has("avx512bw")},
      {tw::kCpuVaes, has("vaes") && has("avx2")},
      {tw::kCpuVpclmul, has("vpclmulqdq") && has("avx2")},
  };
  for (const auto& row : table) {
    EXPECT_EQ((tw::CpuFeaturesDetected() & row.feature) != 0, row.expected) << "feature bit " << row.feature;
  }
#else
  // On other targets, detection reports no features.
  EXPECT_EQ(tw::CpuFeaturesDetected(), 0u);
#endif
}

// A key set while the instructions are masked off still works once they are allowed again.
TEST(AeadHardware, KeySetWhileMaskedWorksWhenUnmasked) {
  std::mt19937 rng(35);
  const Bytes key = RandomBytes(rng, 16), iv = RandomBytes(rng, 12), pt = RandomBytes(rng, 4000);
  // The reference is the portable seal.
  const Sealed ref = GcmSeal(false, key, iv, {}, pt);
  // With the mask at 0, the key is prepared without any instruction-set extensions.
  tw::SetCpuFeatureMask(0);
  GcmContext gcm;
  ASSERT_EQ(gcm.SetKey(key.data(), 16), 0);
  tw::SetCpuFeatureMask(tw::kCpuAll);
  gcm.SetHardwareAllowed(true);
  Sealed s;
  s.ct.resize(pt.size());
  s.tag.resize(16);
  ASSERT_EQ(gcm.Seal(iv.data(), 12, nullptr, 0, pt.data(), s.ct.data(), pt.size(), s.tag.data(), 16), 0);
  EXPECT_EQ(s.ct, ref.ct);
  EXPECT_EQ(s.tag, ref.tag);
}

// Every path against the portable code over lengths that end inside and on the edges of the
// vector groups (8 and 16 AES blocks, 4 to 16 Poly1305 blocks, 512 and 1024 ChaCha20 bytes), and
// Poly1305's worst carries: the largest r the clamp allows over all-ones blocks.
TEST(AeadHardware, EveryPathAgreesWithThePortableCode) {
  std::mt19937 rng(12);
  for (int round = 0; round < 80; ++round) {
    // The first 13 rounds take these edge lengths in turn; the remaining rounds take random
    // lengths below 5000.
    const size_t edges[] = {127, 128, 129, 255, 256, 257, 511, 512, 1023, 1024, 1025, 2047, 4096 + 16};
    const size_t len = round < 13 ? edges[round] : rng() % 5000;
    // AAD and IVs long enough for the grouped GHASH loops as well.
    const Bytes key = RandomBytes(rng, 16 + 8 * (rng() % 3)), iv = RandomBytes(rng, 1 + rng() % 400),
                aad = RandomBytes(rng, rng() % 1500), key32 = RandomBytes(rng, 32),
                nonce = RandomBytes(rng, round % 2 ? 12 : 8);
    // Rounds where round % 7 == 3 (3, 10, 17 and so on) use all-ones messages and an all-ones
    // Poly1305 key. Round 3 does so at length 255.
    const Bytes pt = round % 7 == 3 ? Bytes(len, 0xFF) : RandomBytes(rng, len);
    Bytes poly_key = round % 7 == 3 ? Bytes(32, 0xFF) : key32;
    Sealed gcm_ref, chacha_ref;
    Bytes mac_ref;
    // kCodePaths starts with the portable entry, whose results become the references the other
    // paths must match.
    for (const CodePath& path : kCodePaths) {
      SCOPED_TRACE(std::string(path.name) + " length " + std::to_string(len));
      tw::SetCpuFeatureMask(path.features);
      const bool hw = path.features != 0;
      const Sealed g = GcmSeal(hw, key, iv, aad, pt);
      const Sealed c = ChaChaSeal(hw, key32, nonce, aad, pt);
      Bytes mac(16);
      tw::Poly1305Mac(poly_key.data(), pt.data(), pt.size(), mac.data());
      Bytes back;
      EXPECT_EQ(GcmOpen(hw, key, iv, aad, g.ct, g.tag, &back), 0);
      EXPECT_EQ(back, pt);
      EXPECT_EQ(ChaChaOpen(hw, key32, nonce, aad, c.ct, c.tag, &back), 0);
      EXPECT_EQ(back, pt);
      if (!hw) {
        gcm_ref = g, chacha_ref = c, mac_ref = mac;
        continue;
      }
      EXPECT_EQ(g.ct, gcm_ref.ct);
      EXPECT_EQ(g.tag, gcm_ref.tag);
      EXPECT_EQ(c.ct, chacha_ref.ct);
      EXPECT_EQ(c.tag, chacha_ref.tag);
      EXPECT_EQ(mac, mac_ref);
    }
    // Restores every feature before the next round draws new inputs.
    tw::SetCpuFeatureMask(tw::kCpuAll);
  }
}

// ---------------------------------------------------------------------------------------------
// Freed contexts keep no key material.

bool StorageHolds(const uint8_t* storage, size_t size, const Bytes& secret) {
  // Any 8-byte run of the secret, in either byte order, counts.
  for (size_t i = 0; i + 8 <= secret.size(); i += 4) {
    // Runs start every 4 bytes of the secret: a 16-byte secret gives runs at 0, 4 and 8, and a
    // 32-byte key gives seven. Each run is also tried reversed, as it would sit in a little-endian
    // 64-bit word.
    Bytes run(secret.begin() + i, secret.begin() + i + 8), rev(run.rbegin(), run.rend());
    // Every byte offset of the storage is tried.
    for (size_t j = 0; j + 8 <= size; ++j) {
      if (std::memcmp(storage + j, run.data(), 8) == 0 || std::memcmp(storage + j, rev.data(), 8) == 0) return true;
    }
  }
  return false;
}

// Builds each context by placement new in a plain byte array, so the bytes can still be read after
// the destructor runs. It then checks that the key, GHASH's H and the Poly1305 key no longer
// appear there.
TEST(AeadWipe, ContextsAreWipedWhenFreed) {
  Bytes key(32);
  // 7 is odd, so the 32 values 0xC0 + 7i are all distinct as bytes, and a match cannot come from a
  // repeated pattern.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xC0 + i * 7);
  const Bytes nonce(12, 0x5C);
  {
    alignas(GcmContext) uint8_t storage[sizeof(GcmContext)];
    auto* gcm = new (storage) GcmContext();
    ASSERT_EQ(gcm->SetKey(key.data(), 32), 0);
    ASSERT_EQ(gcm->AddIv(nonce.data(), 12), 0);
    uint8_t h[16] = {};
    tw::AesContext aes;
    ASSERT_EQ(aes.SetEncryptKey(key.data(), 32), 0);
    // H is the AES encryption of the zero block, done in place.
    ASSERT_EQ(aes.EncryptBlock(h, h), 0);
    const Bytes hbytes(h, h + 16);
    // The probe must find H while the context is alive, or its later absence would prove nothing.
    ASSERT_TRUE(StorageHolds(storage, sizeof storage, hbytes));
    gcm->~GcmContext();
    EXPECT_FALSE(StorageHolds(storage, sizeof storage, hbytes));
    EXPECT_FALSE(StorageHolds(storage, sizeof storage, key));
  }
  {
    alignas(ChaCha20Poly1305Context) uint8_t storage[sizeof(ChaCha20Poly1305Context)];
    auto* ctx = new (storage) ChaCha20Poly1305Context();
    ASSERT_EQ(ctx->Start(key.data(), 32, nonce.data(), 12, 0, true), 0);
    ASSERT_TRUE(StorageHolds(storage, sizeof storage, key));
    ctx->~ChaCha20Poly1305Context();
    EXPECT_FALSE(StorageHolds(storage, sizeof storage, key));
    // The Poly1305 key (r and s) came from the first keystream block.
    tw::ChaCha20Context ref;
    ASSERT_EQ(ref.Setup(key.data(), 32, nonce.data(), 12, 0), 0);
    Bytes poly_key(32, 0);
    // Encrypting 32 zero bytes at counter 0 yields the first keystream bytes. The first half of
    // these is r and the second half is s.
    ASSERT_EQ(ref.Crypt(poly_key.data(), 32, poly_key.data()), 0);
    // Only the second 16 bytes, s, are probed.
    EXPECT_FALSE(StorageHolds(storage, sizeof storage, Bytes(poly_key.begin() + 16, poly_key.end())));
  }
  {
    alignas(tw::Poly1305Context) uint8_t storage[sizeof(tw::Poly1305Context)];
    auto* poly = new (storage) tw::Poly1305Context();
    poly->Init(key.data());
    poly->~Poly1305Context();
    // The bare MAC context must be all zero bytes after destruction, a stricter check than the run
    // probe.
    EXPECT_EQ(std::count(storage, storage + sizeof storage, 0), static_cast<long>(sizeof storage));
  }
}

// ---------------------------------------------------------------------------------------------
// Wycheproof: every case with its verdict.

Json LoadWycheproof(const std::string& name, std::string* why) {
  const std::string dir = testsupport::VectorsDir();
  const std::string text = testsupport::ReadFile(dir + "/wycheproof/" + name);
  Json doc;
  if (text.empty()) {
    *why = "Wycheproof vectors not present: " + name;
  } else if (!JsonReader(text).Parse(&doc)) {
    *why = "cannot parse " + name;
    doc = Json();
  }
  return doc;
}

// Runs every AES-GCM case both ways: it seals with the case's tag length and opens the case's
// ciphertext, then judges both results by the verdict.
TEST_P(AeadPaths, WycheproofAesGcm) {
  std::string why;
  const Json doc = LoadWycheproof("aes_gcm_test.json", &why);
  if (doc.type != Json::kObject) {
    FAIL() << why;
  }
  long seen = 0;
  for (const Json& group : doc["testGroups"].items) {
    for (const Json& t : group["tests"].items) {
      ++seen;
      // The case id and its comment label every failure.
      const std::string id = "tcId " + t["tcId"].text + " (" + t["comment"].text + ")";
      const Bytes key = Unhex(t["key"].text), iv = Unhex(t["iv"].text), aad = Unhex(t["aad"].text),
                  msg = Unhex(t["msg"].text), ct = Unhex(t["ct"].text), tag = Unhex(t["tag"].text);
      const std::string& result = t["result"].text;
      // GcmSeal is given the vector's tag length, so short-tag cases seal with that length.
      const Sealed s = GcmSeal(hw(), key, iv, aad, msg, tag.size());
      Bytes out;
      const int rc = GcmOpen(hw(), key, iv, aad, ct, tag, &out);
      if (result == "valid") {
        ASSERT_EQ(s.rc, 0) << id;
        EXPECT_EQ(Hex(s.ct), Hex(ct)) << id;
        EXPECT_EQ(Hex(s.tag), Hex(tag)) << id;
        EXPECT_EQ(rc, 0) << id;
        EXPECT_EQ(out, msg) << id;
      } else if (result == "invalid") {
        EXPECT_NE(rc, 0) << id;
        EXPECT_EQ(out, Bytes(ct.size(), 0xA5)) << id;  // nothing released
        // An empty IV is refused with the nonce-length code by seal and open alike; every other
        // invalid case must fail authentication.
        if (iv.empty()) {
          EXPECT_EQ(rc, tw::kErrAeadNonceLength) << id;
          EXPECT_EQ(s.rc, tw::kErrAeadNonceLength) << id;
        } else {
          EXPECT_EQ(rc, tw::kErrAeadAuthentication) << id;
        }
      } else {
        // "acceptable": either verdict, but a success must round-trip.
        if (rc == 0) {
          EXPECT_EQ(out, msg) << id;
        }
      }
    }
  }
  // The count must equal the file's total, so any group or case the reader dropped shows up here.
  EXPECT_EQ(seen, doc["numberOfTests"].Int());
}

TEST_P(AeadPaths, WycheproofChaCha20Poly1305) {
  std::string why;
  const Json doc = LoadWycheproof("chacha20_poly1305_test.json", &why);
  if (doc.type != Json::kObject) {
    FAIL() << why;
  }
  long seen = 0;
  for (const Json& group : doc["testGroups"].items) {
    for (const Json& t : group["tests"].items) {
      ++seen;
      const std::string id = "tcId " + t["tcId"].text + " (" + t["comment"].text + ")";
      const Bytes key = Unhex(t["key"].text), iv = Unhex(t["iv"].text), aad = Unhex(t["aad"].text),
                  msg = Unhex(t["msg"].text), ct = Unhex(t["ct"].text), tag = Unhex(t["tag"].text);
      const std::string& result = t["result"].text;
      Bytes out;
      // Every case is opened, but only valid cases are sealed.
      const int rc = ChaChaOpen(hw(), key, iv, aad, ct, tag, &out);
      if (result == "valid") {
        const Sealed s = ChaChaSeal(hw(), key, iv, aad, msg);
        ASSERT_EQ(s.rc, 0) << id;
        EXPECT_EQ(Hex(s.ct), Hex(ct)) << id;
        EXPECT_EQ(Hex(s.tag), Hex(tag)) << id;
        EXPECT_EQ(rc, 0) << id;
        EXPECT_EQ(out, msg) << id;
      } else if (result == "invalid") {
        EXPECT_NE(rc, 0) << id;
        EXPECT_EQ(out, Bytes(ct.size(), 0xA5)) << id;
        // Nonces of other lengths fail on length; 8 and 12 bytes get past the length check.
        if (iv.size() != 12 && iv.size() != 8) {
          EXPECT_EQ(rc, tw::kErrAeadNonceLength) << id;
        } else {
          // Includes the 8-byte nonce case: this library takes it (the original ChaCha layout),
          // and the case's empty tag still fails.
          EXPECT_EQ(rc, tw::kErrAeadAuthentication) << id;
        }
      } else if (rc == 0) {
        EXPECT_EQ(out, msg) << id;
      }
    }
  }
  EXPECT_EQ(seen, doc["numberOfTests"].Int());
}

// ---------------------------------------------------------------------------------------------
// Differential: random keys, nonces, AAD and lengths against an independent implementation, all
// cases of a run in one batch.

const char kOracle[] = R"PY(
import os, sys
def with_cryptography():
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
    from cryptography.hazmat.primitives.poly1305 import Poly1305
    return ((lambda k, n, a, p: AESGCM(k).encrypt(n, p, a)),
            (lambda k, n, a, p: ChaCha20Poly1305(k).encrypt(n, p, a)),
            (lambda k, m: Poly1305.generate_tag(k, m)), 'cryptography')
def with_libcrypto():
    import ctypes
    L = ctypes.CDLL('libcrypto.so.3')
    vp, ci = ctypes.c_void_p, ctypes.c_int
    L.EVP_CIPHER_CTX_new.restype = vp
    for f in ('EVP_aes_128_gcm', 'EVP_aes_192_gcm', 'EVP_aes_256_gcm', 'EVP_chacha20_poly1305'):
        getattr(L, f).restype = vp
    L.EVP_EncryptInit_ex.argtypes = [vp, vp, vp, vp, vp]
    L.EVP_CIPHER_CTX_ctrl.argtypes = [vp, ci, ci, vp]
    L.EVP_EncryptUpdate.argtypes = [vp, vp, ctypes.POINTER(ci), vp, ci]
    L.EVP_EncryptFinal_ex.argtypes = [vp, vp, ctypes.POINTER(ci)]
    L.EVP_CIPHER_CTX_free.argtypes = [vp]
    def seal(cipher, k, n, a, p):
        ctx = L.EVP_CIPHER_CTX_new()
        L.EVP_EncryptInit_ex(ctx, cipher, None, None, None)
        L.EVP_CIPHER_CTX_ctrl(ctx, 0x9, len(n), None)
        L.EVP_EncryptInit_ex(ctx, None, None, k, n)
        outl = ci(0)
        if a: L.EVP_EncryptUpdate(ctx, None, ctypes.byref(outl), a, len(a))
        buf = ctypes.create_string_buffer(len(p) + 32)
        L.EVP_EncryptUpdate(ctx, buf, ctypes.byref(outl), p, len(p))
        done = outl.value
        L.EVP_EncryptFinal_ex(ctx, ctypes.addressof(buf) + done, ctypes.byref(outl))
        tag = ctypes.create_string_buffer(16)
        L.EVP_CIPHER_CTX_ctrl(ctx, 0x10, 16, tag)
        L.EVP_CIPHER_CTX_free(ctx)
        return buf.raw[:len(p)] + tag.raw
    gcms = {16: L.EVP_aes_128_gcm(), 24: L.EVP_aes_192_gcm(), 32: L.EVP_aes_256_gcm()}
    return ((lambda k, n, a, p: seal(gcms[len(k)], k, n, a, p)),
            (lambda k, n, a, p: seal(L.EVP_chacha20_poly1305(), k, n, a, p)), None, 'libcrypto')
try:
    if os.environ.get('TW_AEAD_ORACLE') == 'libcrypto':
        raise ImportError
    gcm, chacha, poly, name = with_cryptography()
except ImportError:
    gcm, chacha, poly, name = with_libcrypto()
print(name)
for line in sys.stdin:
    f = line.split()
    if not f:
        continue
    b = [bytes.fromhex(x) if x != '-' else b'' for x in f[1:]]
    if f[0] == 'G':
        print(gcm(*b).hex() or '-')
    elif f[0] == 'C':
        print(chacha(*b).hex() or '-')
    elif poly is None:
        print('?')
    else:
        print(poly(*b).hex())
)PY";

// Empty values become "-", so the script's whitespace split keeps every field in its place.
std::string Field(const Bytes& b) { return b.empty() ? "-" : Hex(b); }

// name is the backend the script reports on its first line; answers holds one line per request.
struct OracleRun {
  std::string name;
  std::vector<std::string> answers;
};

// Writes the script into a fresh temporary directory, runs it with env prefixed to the command and
// the requests on standard input, then removes the script and the directory. Returns false without
// python, when the script cannot be written, on a non-zero exit or when no backend name came back.
bool RunOracle(const std::string& requests, OracleRun* run, const char* env = "") {
  if (!testsupport::HavePython()) return false;
  const std::string dir = testsupport::MakeTempDir();
  const std::string script = dir + "/aead_oracle.py";
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) return false;
  std::fputs(kOracle, f);
  std::fclose(f);
  int status = -1;
  // env is a prefix such as TW_AEAD_ORACLE=libcrypto, which the script reads to skip the
  // cryptography package.
  const std::string out = testsupport::RunCommand(std::string(env) + " " + testsupport::kPython + " " + script, requests, &status);
  std::remove(script.c_str());
  testsupport::RunCommand("rmdir '" + dir + "'");
  if (status != 0) return false;
  std::istringstream lines(out);
  std::getline(lines, run->name);
  // "-" becomes an empty answer. "?" stays as it is and marks a request the backend could not
  // answer.
  for (std::string line; std::getline(lines, line);) run->answers.push_back(line == "-" ? "" : line);
  return !run->name.empty();
}

// One request. For 'P', nonce and AAD stay empty and key is the 32-byte Poly1305 key.
struct DiffCase {
  char kind;  // 'G', 'C' or 'P'
  Bytes key, nonce, aad, msg;
};

// Kinds cycle G, C, P, so 450 cases give 150 of each. About a quarter of the messages are under 40
// bytes, and the rest are under 3000.
std::vector<DiffCase> RandomCases(std::mt19937& rng, int count) {
  std::vector<DiffCase> cases;
  for (int i = 0; i < count; ++i) {
    DiffCase c;
    c.kind = "GCP"[i % 3];
    const size_t len = (rng() % 4 == 0) ? rng() % 40 : rng() % 3000;
    c.msg = RandomBytes(rng, len);
    if (c.kind == 'P') {
      c.key = RandomBytes(rng, 32);
      // The largest limbs the clamp allows, over the largest blocks: the carries' worst case.
      if (i % 5 == 2) {
        // Only P cases with i % 5 == 2 qualify, that is i ≡ 2 (mod 15): cases 2, 17, 32 and so on.
        c.key.assign(32, 0xFF);
        c.msg.assign(c.msg.size(), 0xFF);
      }
    } else {
      c.key = RandomBytes(rng, c.kind == 'G' ? 16 + 8 * (rng() % 3) : 32);
      // ChaCha nonces are always 12 bytes here. GCM nonces are 12 bytes half the time and
      // otherwise 8 to 127 bytes.
      const size_t nonce_len = c.kind == 'C' ? 12 : (rng() % 2 ? 12 : 8 + rng() % 120);
      c.nonce = RandomBytes(rng, nonce_len);
      // A third of the cases have no AAD; the rest draw 0 to 199 bytes.
      c.aad = RandomBytes(rng, rng() % 3 == 0 ? 0 : rng() % 200);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Builds the batch, asks the oracle once, and checks each answer in both directions. Our seal must
// equal the oracle's ciphertext and tag, and the oracle's output must open with our code.
void CheckAgainstOracle(bool hw, const char* env) {
  // Different seeds for the portable and vector paths, so together they cover two sets of cases.
  std::mt19937 rng(hw ? 13 : 14);
  const std::vector<DiffCase> cases = RandomCases(rng, 450);
  std::string requests;
  for (const DiffCase& c : cases) {
    if (c.kind == 'P') {
      requests += "P " + Field(c.key) + " " + Field(c.msg) + "\n";
    } else {
      requests += std::string(1, c.kind) + " " + Field(c.key) + " " + Field(c.nonce) + " " + Field(c.aad) + " " +
                  Field(c.msg) + "\n";
    }
  }
  OracleRun run;
  if (!RunOracle(requests, &run, env)) {
    // Without a working oracle the test goes no further.
    TW_REQUIRE_OR_SKIP("/usr/bin/python3 with `cryptography` or libcrypto.so.3 not available");
    return;
  }
  // One answer per request, since answers are paired with cases by index.
  ASSERT_EQ(run.answers.size(), cases.size()) << run.name;
  int compared = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const DiffCase& c = cases[i];
    const std::string& want = run.answers[i];
    // The libcrypto backend answers '?' for Poly1305, so those cases are not compared.
    if (want == "?") continue;
    ++compared;
    if (c.kind == 'P') {
      uint8_t tag[16];
      tw::Poly1305Mac(c.key.data(), c.msg.data(), c.msg.size(), tag);
      EXPECT_EQ(Hex(tag, 16), want) << "case " << i;
      continue;
    }
    const Sealed s = c.kind == 'G' ? GcmSeal(hw, c.key, c.nonce, c.aad, c.msg)
                                   : ChaChaSeal(hw, c.key, c.nonce, c.aad, c.msg);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(Hex(Concat(s.ct, s.tag)), want) << run.name << " case " << i << " length " << c.msg.size();
    // And the oracle's output opens with ours.
    const Bytes theirs = Unhex(want);
    // The oracle's answer is the ciphertext followed by a 16-byte tag.
    const Bytes ct(theirs.begin(), theirs.end() - 16), tag(theirs.end() - 16, theirs.end());
    Bytes pt;
    const int rc = c.kind == 'G' ? GcmOpen(hw, c.key, c.nonce, c.aad, ct, tag, &pt)
                                 : ChaChaOpen(hw, c.key, c.nonce, c.aad, ct, tag, &pt);
    EXPECT_EQ(rc, 0) << "case " << i;
    EXPECT_EQ(pt, c.msg) << "case " << i;
  }
  // The libcrypto backend skips its 150 Poly1305 cases and leaves 300 compared, so fewer than 251
  // means requests went unanswered.
  EXPECT_GT(compared, 250);
}

// The script uses the cryptography package when it imports and falls back to libcrypto otherwise.
TEST_P(AeadPaths, DifferentialAgainstPython) { CheckAgainstOracle(hw(), ""); }

// Forces the libcrypto backend.
TEST_P(AeadPaths, DifferentialAgainstLibcrypto) { CheckAgainstOracle(hw(), "TW_AEAD_ORACLE=libcrypto"); }

// One instance per entry of kCodePaths, indexes 0 to 4, each named by PathName.
INSTANTIATE_TEST_SUITE_P(Each, AeadPaths, ::testing::Range(0, static_cast<int>(std::size(kCodePaths))), PathName);

}  // namespace
