// The cipher component: password keys against `openssl enc` and python's hashlib; AEAD output
// against python's `cryptography`; every algorithm and mode fed by a caller's stream in pieces of
// 1 to 17 bytes (hexadecimal split anywhere, IVs and tags split across pieces) against one piece;
// file targets that survive failures; a 300 MiB file in bounded memory; settings refused up front.
#include "crypto/symmetric/cipher_component.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/support/case_name.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Hex;
using testsupport::Unhex;

// Copies length() bytes rather than stopping at a zero byte, so binary ciphertext and keys compare
// whole.
std::string Str(const tw::ByteString& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }
// Upper-case hex is the form the AuthTag setting is read back in, so a tag cut from the output can
// be compared with Setting(c, "AuthTag").
std::string HexUpper(const std::string& bytes) {
  std::string h = Hex(bytes.data(), bytes.size());
  std::transform(h.begin(), h.end(), h.begin(), ::toupper);
  return h;
}

// Each byte is the low eight bits of one generator draw, so the same seed always yields the same
// text and a failing case repeats exactly.
std::string RandomText(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The return code of ConfigText is ignored here. Tests that must see a refused name call
// ConfigText directly, as SettingsReadBack does for BlockSize under RC4.
std::string Setting(tw::CipherComponent& c, const char* name) {
  const char* answer = "";
  c.ConfigText(name, &answer);
  return answer;
}

// ASSERT_EQ in a void helper returns only from this helper, so a refused setting marks the test
// failed while the caller keeps running with the setting unapplied.
void Set(tw::CipherComponent& c, const std::string& text) {
  const char* answer = "";
  ASSERT_EQ(c.ConfigText(text.c_str(), &answer), 0) << text;
}

// A caller's stream that hands out and takes 1..max bytes per call.
class ChunkedStream : public tw::CallerStream {
 public:
  // The seed fixes every piece size, so a split that breaks the component can be replayed.
  // max_chunk bounds a piece at 1..max_chunk bytes.
  ChunkedStream(std::string data, unsigned seed, int max_chunk = 17)
      : data_(std::move(data)), rng_(seed), max_(max_chunk) {}
  // Returns 0 only at the end of the data. A piece is the smallest of a random 1..max_, the
  // caller's buffer n and what remains. For example, with max_ 17, a draw with remainder 4, n 4096
  // and 10 bytes left gives 5.
  int Read(void* buffer, int n) override {
    if (pos_ >= data_.size()) return 0;
    int k = std::min<int>({1 + static_cast<int>(rng_() % max_), n, static_cast<int>(data_.size() - pos_)});
    std::memcpy(buffer, data_.data() + pos_, static_cast<size_t>(k));
    pos_ += static_cast<size_t>(k);
    return k;
  }
  // Takes only part of what it is offered and reports how much, so the component must keep writing
  // the rest. With n of 1 or more, at least one byte is always taken.
  int Write(const void* buffer, int n) override {
    int k = std::min(n, 1 + static_cast<int>(rng_() % max_));
    out_.append(static_cast<const char*>(buffer), static_cast<size_t>(k));
    return k;
  }
  // Counted rather than acted on, so CallerStreamsClosedAsConfigured can check how often the
  // component closes each stream.
  void Close() override { ++closes_; }
  // Reports the full input length whatever has been read so far.
  uint64_t Size() override { return data_.size(); }
  // Every seek answers -1, so nothing can depend on moving back in the caller's stream.
  int64_t Seek(int64_t, int) override { return -1; }

  const std::string& out() const { return out_; }
  int closes() const { return closes_; }

 private:
  std::string data_;
  std::string out_;
  size_t pos_ = 0;
  std::mt19937 rng_;
  int max_;
  int closes_ = 0;
};

// label only names the case in SCOPED_TRACE. tea is handed to SetTeaAlgorithm, and config holds
// lines passed through Set after the algorithm is chosen.
struct Setup {
  const char* label;
  int algorithm;
  int tea = 0;
  std::vector<std::string> config;  // "Name=value"
};

// Config lines go last. SettingsReadBack shows that SetAlgorithm changes the KeySize and BlockSize
// read back (256 to 448 for Blowfish), so KeySize or BlockSize lines are applied to the algorithm
// already in force.
void Apply(tw::CipherComponent& c, const Setup& s, int mode, int padding) {
  c.SetTeaAlgorithm(s.tea);
  c.SetAlgorithm(s.algorithm);
  c.set_cipher_mode(mode);
  c.set_padding_mode(padding);
  for (const auto& line : s.config) Set(c, line);
}

// ChaCha has a fixed 32-byte key. Every other algorithm uses its KeySize in bits, e.g. AES by
// default 256 / 8 = 32 bytes and RC4 2048 / 8 = 256 bytes.
int KeyBytes(tw::CipherComponent& c) {
  if (c.algorithm() == tw::eaChaCha) return 32;
  return std::stoi(Setting(c, "KeySize")) / 8;
}

// Picks the IV length the case needs: 12 for AES in GCM, IVLength for ChaCha, 8 or 24 for XSalsa20
// depending on Salsa20Algorithm, 8 for RC4, and otherwise one block. For example, Rijndael-256
// gets 256 / 8 = 32 bytes and Blowfish 64 / 8 = 8.
int IvBytes(tw::CipherComponent& c, int mode) {
  if (c.algorithm() == tw::eaAES && mode == tw::kComponentModeGcm) return 12;
  if (c.algorithm() == tw::eaChaCha) return std::stoi(Setting(c, "IVLength"));
  if (c.algorithm() == tw::eaXSalsa20) return Setting(c, "Salsa20Algorithm") == "0" ? 8 : 24;
  if (c.algorithm() == tw::eaRC4) return 8;
  return std::stoi(Setting(c, "BlockSize")) / 8;
}

// rc and error come from the Process call, out is whatever reached memory or the caller's output
// stream, and tag is read after the run.
struct Outcome {
  int rc = 0;
  std::string out;
  std::string error;
  std::string tag;  // AuthTag after the run
};

// One Process from memory to memory, or between two chunked caller streams.
Outcome Crypt(const std::function<void(tw::CipherComponent&)>& prepare, int direction, const std::string& input,
              bool chunked, unsigned seed = 1) {
  // A fresh component for every call, so no state, such as a GCM key and nonce already used,
  // carries from one run into the next.
  tw::CipherComponent c;
  prepare(c);
  Outcome r;
  if (chunked) {
    // The output stream's seed differs from the input's (seed 1 gives 10), so reads and writes are
    // split at different places.
    ChunkedStream in(input, seed), out("", seed * 7 + 3);
    c.SetInputStream(&in);
    c.SetOutputStream(&out);
    r.rc = c.Process(direction);
    r.out = out.out();
  } else {
    c.SetInputMessage(input.data(), static_cast<int>(input.size()));
    r.rc = c.Process(direction);
    r.out = Str(c.output_message());
  }
  // error_text and AuthTag are read after Process returns, so they describe this run.
  r.error = Str(c.error_text());
  r.tag = Setting(c, "AuthTag");
  return r;
}

// ---------------------------------------------------------------------------------------------
// Every algorithm and mode, in pieces

const std::vector<Setup>& BlockSetups() {
  // Built once on first use. The tea field 0, 1 and 2 selects among the entries labelled XXTEA,
  // XTEA and TEA; the others leave it 0.
  static const std::vector<Setup> setups = {
      {"AES", tw::eaAES, 0, {}},
      {"AES-128", tw::eaAES, 0, {"KeySize=128"}},
      {"Blowfish", tw::eaBlowfish, 0, {}},
      {"CAST", tw::eaCAST, 0, {}},
      {"DES", tw::eaDES, 0, {}},
      {"IDEA", tw::eaIDEA, 0, {}},
      {"RC2", tw::eaRC2, 0, {}},
      {"XXTEA", tw::eaTEA, 0, {}},
      {"XXTEA-160", tw::eaTEA, 0, {"BlockSize=160"}},
      {"XTEA", tw::eaTEA, 1, {}},
      {"TEA", tw::eaTEA, 2, {"TeaRounds=32"}},
      {"3DES", tw::eaTripleDES, 0, {}},
      {"Twofish", tw::eaTwofish, 0, {}},
      {"Rijndael", tw::eaRijndael, 0, {}},
      {"Rijndael-256", tw::eaRijndael, 0, {"BlockSize=256"}},
  };
  return setups;
}

const std::vector<Setup>& StreamSetups() {
  // The AEAD entry sets its additional data as hex text; the Salsa20-12 entry needs
  // Salsa20Algorithm=0, which IvBytes maps to an 8-byte IV.
  static const std::vector<Setup> setups = {
      {"RC4", tw::eaRC4, 0, {}},
      {"RC4-128", tw::eaRC4, 0, {"KeySize=128"}},
      {"ChaCha20", tw::eaChaCha, 0, {}},
      {"ChaCha20-8", tw::eaChaCha, 0, {"IVLength=8"}},
      {"ChaCha20-Poly1305", tw::eaChaCha, 0, {"chachaAEAD=1", "AdditionalAuthData=0a0b0c"}},
      {"XSalsa20", tw::eaXSalsa20, 0, {}},
      {"Salsa20-12", tw::eaXSalsa20, 0, {"Salsa20Algorithm=0", "SalsaRounds=12"}},
  };
  return setups;
}

struct Case {
  Setup setup;
  int mode;
  int padding;
};

// Each block setup runs every mode from 0 to 8 except GCM with PKCS7, plus CBC with ANSI X.923 and
// ECB with zero padding. AES GCM gets two cases of its own, one with AAD and one with a 96-bit
// tag. Each stream setup runs once with the CBC and PKCS7 values set.
std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const auto& s : BlockSetups()) {
    for (int mode = 0; mode <= 8; ++mode) {
      if (mode == tw::kComponentModeGcm) continue;
      cases.push_back({s, mode, tw::kComponentPaddingPkcs7});
    }
    cases.push_back({s, tw::kComponentModeCbc, tw::kComponentPaddingAnsiX923});
    cases.push_back({s, tw::kComponentModeEcb, tw::kComponentPaddingZeros});
  }
  cases.push_back({{"AES-GCM", tw::eaAES, 0, {"AdditionalAuthData=00112233"}}, tw::kComponentModeGcm, 0});
  cases.push_back({{"AES-GCM-96", tw::eaAES, 0, {"AuthTagLength=96"}}, tw::kComponentModeGcm, 0});
  for (const auto& s : StreamSetups()) cases.push_back({s, tw::kComponentModeCbc, tw::kComponentPaddingPkcs7});
  return cases;
}

TEST(CipherComponentPieces, CallerStreamInSmallPiecesMatchesOnePiece) {
  // A fixed seed, so keys, IVs and texts are the same on every run.
  std::mt19937 rng(20240601);
  // Lengths straddle the 8- and 16-byte block sizes (7, 8, 15, 16, 17, 31, 33), include zero, and
  // go up to 515, which spans several reads of up to 17 bytes.
  const size_t lengths[] = {0, 1, 7, 8, 15, 16, 17, 31, 33, 64, 100, 515};
  int checked = 0;
  for (const Case& k : AllCases()) {
    // probe is configured like the case only to read back key, IV and block sizes; it never
    // processes data.
    tw::CipherComponent probe;
    Apply(probe, k.setup, k.mode, k.padding);
    const std::string key = RandomText(rng, static_cast<size_t>(KeyBytes(probe)));
    const std::string iv = RandomText(rng, static_cast<size_t>(IvBytes(probe, k.mode)));
    // These are the authenticated cases: AES in GCM, or ChaCha with chachaAEAD=1. Only they
    // produce a tag to carry into later runs.
    const bool aead = (k.setup.algorithm == tw::eaAES && k.mode == tw::kComponentModeGcm) ||
                      std::count(k.setup.config.begin(), k.setup.config.end(), "chachaAEAD=1") > 0;
    // RC4 answers BlockSize with kErrUnknownSetting, as SettingsReadBack checks, so it gets a
    // fixed 8 instead of a parsed number.
    const int block = k.setup.algorithm == tw::eaRC4 ? 8 : std::stoi(Setting(probe, "BlockSize")) / 8;
    for (size_t n : lengths) {
      // Ciphertext stealing needs more than one block; padding none whole blocks.
      if (k.mode == tw::kComponentModeCts && k.setup.algorithm != tw::eaRC4 && !probe.engine().IsStream() &&
          n <= static_cast<size_t>(block)) {
        // For a 16-byte block this skips lengths 0 through 16, so ciphertext stealing starts at
        // 17. Stream engines are never skipped.
        continue;
      }
      const std::string plain = RandomText(rng, n);
      for (int variant = 0; variant < 3; ++variant) {
        // 0: plain; 1: IV and tag carried in the data; 2: hexadecimal ciphertext.
        std::string expected_tag;
        auto prepare = [&](tw::CipherComponent& c) {
          if (!expected_tag.empty()) Set(c, "AuthTag=" + expected_tag);
          Apply(c, k.setup, k.mode, k.padding);
          c.SetKey(key.data(), static_cast<int>(key.size()));
          c.SetIv(iv.data(), static_cast<int>(iv.size()));
          if (variant == 1) {
            c.set_include_iv(true);
            c.set_include_auth_tag(true);
          }
          c.set_use_hex(variant == 2);
        };
        SCOPED_TRACE(std::string(k.setup.label) + " mode " + std::to_string(k.mode) + " padding " +
                     std::to_string(k.padding) + " length " + std::to_string(n) + " variant " +
                     std::to_string(variant));
        // The one-piece, memory-to-memory encryption is the reference that every split run must
        // reproduce byte for byte.
        Outcome whole = Crypt(prepare, tw::kCipherEncrypt, plain, false);
        ASSERT_EQ(whole.rc, 0) << whole.error;
        // Variant 1 carries the tag inside the data, so it needs no AuthTag setting.
        if (aead && variant != 1) expected_tag = whole.tag;
        // Two seeds give two different splittings of the same input and output.
        for (unsigned seed = 1; seed <= 2; ++seed) {
          Outcome pieces = Crypt(prepare, tw::kCipherEncrypt, plain, true, seed);
          ASSERT_EQ(pieces.rc, 0) << pieces.error;
          // Compared as hex so a mismatch prints readable bytes.
          ASSERT_EQ(Hex(pieces.out.data(), pieces.out.size()), Hex(whole.out.data(), whole.out.size()));
          if (whole.out.empty()) continue;  // an empty ciphertext is refused, not decrypted
          // Decrypts the reference ciphertext under a third splitting (seed + 10), so the
          // decryptor never sees the split the encryptor used.
          Outcome back = Crypt(prepare, tw::kCipherDecrypt, whole.out, true, seed + 10);
          ASSERT_EQ(back.rc, 0) << back.error;
          std::string expect = plain;
          // Zero padding cannot tell pad bytes from the plaintext's own trailing zeros, so those
          // are dropped from the expectation too. A text ending in 41 00 comes back ending in 41.
          if (k.padding == tw::kComponentPaddingZeros) {
            while (!expect.empty() && expect.back() == '\0') expect.pop_back();
          }
          ASSERT_EQ(Hex(back.out.data(), back.out.size()), Hex(expect.data(), expect.size()));
        }
        if (variant == 2) {
          // The hex variant emits upper-case digits only, with no separators.
          ASSERT_EQ(whole.out.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        }
        if (variant == 1 && aead) {
          // With the IV and tag inside the data, the output holds at least the IV and a tag. 12
          // bytes is the shortest tag here (AuthTagLength=96).
          ASSERT_GE(whole.out.size(), iv.size() + 12);
        }
        ++checked;
      }
    }
  }
  // Guards against the skips or an empty case list quietly turning the loops into a few checks.
  EXPECT_GT(checked, 1500);
}

// ---------------------------------------------------------------------------------------------
// Password keys against independent derivations

const char* kBytesToKeyOracle = R"PY(
import sys, hashlib
def b2k(name, pw, salt, iters, n):
    out, d = b'', b''
    while len(out) < n:
        h = hashlib.new(name, d + pw + salt).digest()
        for _ in range(iters - 1):
            h = hashlib.new(name, h).digest()
        d = h
        out += h
    return out[:n]
for line in sys.stdin:
    kind, name, pw, salt, iters, n = line.split()
    pw = bytes.fromhex(pw)
    salt = b'' if salt == '-' else bytes.fromhex(salt)
    if kind == 'b2k':
        print(b2k(name, pw, salt, int(iters), int(n)).hex())
    else:
        print(hashlib.pbkdf2_hmac(name, pw, salt, int(iters), int(n)).hex())
)PY";

// key_bytes plus iv_bytes is the total length asked of the derivation, and openssl_cipher names
// the same cipher for `openssl enc`.
struct PasswordCase {
  int algorithm;
  std::vector<std::string> config;
  int padding;  // the engine pads CFB and CTR too; openssl pads CBC and ECB only
  const char* openssl_cipher;
  int key_bytes;
  int iv_bytes;
};

// Each entry pairs the component's algorithm and settings with the openssl cipher name and sizes
// that the derived key and IV are split by.
const std::vector<PasswordCase>& PasswordCases() {
  constexpr int kPkcs7 = tw::kComponentPaddingPkcs7;
  constexpr int kNone = tw::kComponentPaddingNone;
  static const std::vector<PasswordCase> cases = {
      {tw::eaAES, {}, kPkcs7, "aes-256-cbc", 32, 16},
      {tw::eaAES, {"KeySize=128"}, kPkcs7, "aes-128-cbc", 16, 16},
      {tw::eaAES, {"KeySize=192", "CipherMode=3"}, kNone, "aes-192-cfb", 24, 16},
      {tw::eaAES, {"CipherMode=2"}, kPkcs7, "aes-256-ofb", 32, 16},
      {tw::eaAES, {"CipherMode=7"}, kNone, "aes-256-cfb8", 32, 16},
      // CTR takes whole blocks here: the padded message starts with openssl's bytes.
      {tw::eaAES, {"CipherMode=8"}, kPkcs7, "aes-256-ctr", 32, 16},
      {tw::eaAES, {"CipherMode=1"}, kPkcs7, "aes-256-ecb", 32, 16},
      {tw::eaDES, {}, kPkcs7, "des-cbc", 8, 8},
      {tw::eaTripleDES, {}, kPkcs7, "des-ede3-cbc", 24, 8},
      {tw::eaBlowfish, {"KeySize=128"}, kPkcs7, "bf-cbc", 16, 8},
      {tw::eaCAST, {}, kPkcs7, "cast5-cbc", 16, 8},
      {tw::eaRC2, {}, kPkcs7, "rc2-cbc", 16, 8},
      {tw::eaRC4, {"KeySize=128"}, kPkcs7, "rc4", 16, 8},
  };
  return cases;
}

// The legacy provider is loaded next to the default one so openssl still offers older ciphers such
// as bf, cast5, rc2 and rc4. stderr is discarded, and status carries the exit code.
std::string OpensslEncrypt(const std::string& cipher, const std::string& args, const std::string& plain, int* status) {
  return testsupport::RunCommand(
      "openssl enc -" + cipher + " -provider legacy -provider default " + args + " 2>/dev/null", plain, status);
}

TEST(CipherComponentPassword, DigestDerivationMatchesOpensslAndHashlib) {
  // Skips, or fails where the environment requires it, when openssl is absent, since every
  // expectation here comes from it.
  if (!testsupport::HaveProgram("openssl")) TW_REQUIRE_OR_SKIP("openssl not installed");
  std::mt19937 rng(7);
  const std::string password = "correct horse";
  const std::string plain = RandomText(rng, 77);

  // Iteration 1 is exactly `openssl enc -md md5 -nosalt`; the default 10 iterations follow the
  // same chain with the digest repeated, which hashlib computes.
  std::string oracle_input;
  for (const auto& k : PasswordCases()) {
    // One oracle line per case: bytes-to-key chain, MD5, hex password, "-" for an empty salt, 10
    // iterations, and key plus IV length. For aes-256-cbc that is 32 + 16 = 48 bytes.
    oracle_input +=
        "b2k md5 " + Hex(password.data(), password.size()) + " - 10 " + std::to_string(k.key_bytes + k.iv_bytes) + "\n";
  }
  std::vector<std::string> derived;
  TW_PYTHON_OR_SKIP(kBytesToKeyOracle, oracle_input, &derived);
  // The oracle prints one line per input line, in order, so derived[i] belongs to
  // PasswordCases()[i].
  ASSERT_EQ(derived.size(), PasswordCases().size());

  std::string script;
  for (size_t i = 0; i < PasswordCases().size(); ++i) {
    const auto& k = PasswordCases()[i];
    // The first key_bytes * 2 hex digits are the key, the rest the IV. For 48 bytes, 96 digits
    // split into 64 for the key and 32 for the IV.
    const std::string key = derived[i].substr(0, static_cast<size_t>(k.key_bytes) * 2);
    const std::string iv = derived[i].substr(static_cast<size_t>(k.key_bytes) * 2);
    const std::string common = " -provider legacy -provider default ";
    // Two commands per case, in this order. The first lets openssl derive the key itself from the
    // password (one MD5 round, no salt). The second uses the 10-iteration key and IV from the
    // oracle. od and tr turn each output into one line of lower-case hex.
    script += "openssl enc -" + std::string(k.openssl_cipher) + common + "-md md5 -nosalt -pass pass:'" + password +
              "' -in \"$1\" 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'; echo\n";
    script += "openssl enc -" + std::string(k.openssl_cipher) + common + "-K " + key + " -iv " + iv +
              " -in \"$1\" 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'; echo\n";
  }
  // The random plaintext reaches openssl through a file, so its binary bytes never pass through
  // the shell.
  const std::string dir = testsupport::MakeTempDir();
  {
    std::ofstream(dir + "/plain", std::ios::binary) << plain;
    std::ofstream(dir + "/run.sh") << script;
  }
  int status = -1;
  const auto lines =
      testsupport::Lines(testsupport::RunCommand("sh " + dir + "/run.sh " + dir + "/plain", "", &status));
  // The directory is removed before the assertions, because a failing ASSERT returns from the test
  // and would otherwise leave it behind.
  fs::remove_all(dir);
  ASSERT_EQ(status, 0);
  ASSERT_GE(lines.size(), 2 * PasswordCases().size());

  for (size_t i = 0; i < PasswordCases().size(); ++i) {
    const auto& k = PasswordCases()[i];
    SCOPED_TRACE(k.openssl_cipher);
    // 1 asks for the single-round chain openssl uses; -1 leaves the setting at its default.
    for (int iterations : {1, -1}) {
      auto prepare = [&](tw::CipherComponent& c) {
        c.SetAlgorithm(k.algorithm);
        for (const auto& line : k.config) Set(c, line);
        c.set_padding_mode(k.padding);
        c.SetKeyPassword(password.c_str());
        if (iterations == 1) Set(c, "KeyPasswordIterations=1");
      };
      Outcome r = Crypt(prepare, tw::kCipherEncrypt, plain, false);
      ASSERT_EQ(r.rc, 0) << r.error;
      const std::string& expect = lines[2 * i + (iterations == 1 ? 0 : 1)];
      std::string got = Hex(r.out.data(), r.out.size());
      // The component pads CTR to whole blocks while openssl does not, so 77 bytes come out as 80.
      // Only the first 77 bytes (154 hex digits) are compared, after checking the length is a
      // multiple of 16.
      if (std::string(k.openssl_cipher).ends_with("ctr")) {
        EXPECT_EQ(r.out.size() % 16, 0u);
        got.resize(std::min(got.size(), expect.size()));
      }
      EXPECT_EQ(got, expect) << iterations;
      // Decrypting through split streams must return the exact plaintext, padding removed.
      Outcome back = Crypt(prepare, tw::kCipherDecrypt, r.out, true);
      ASSERT_EQ(back.rc, 0) << back.error;
      EXPECT_EQ(back.out, plain);
    }
  }
}

TEST(CipherComponentPassword, HmacDerivationIsPbkdf2WithTenThousandIterations) {
  if (!testsupport::HaveProgram("openssl")) TW_REQUIRE_OR_SKIP("openssl not installed");
  const std::string plain = "The quick brown fox jumps over the lazy dog, twice over.";
  struct HmacCase {
    const char* name;
    const char* md;
    const char* cipher;
    std::vector<std::string> config;
  };
  const HmacCase cases[] = {
      {"HMAC-SHA256", "sha256", "aes-256-cbc", {}},
      {"hmac_sha1", "sha1", "aes-128-cbc", {"KeySize=128"}},
      {"HMAC-SHA512", "sha512", "des-ede3-cbc", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    int status = -1;
    // openssl derives key and IV in one PBKDF2 call with 10000 iterations and no salt. The
    // component is only told the digest name, so matching output shows which iteration count and
    // salt it chooses on its own.
    const std::string expect = OpensslEncrypt(
        k.cipher, std::string("-pbkdf2 -iter 10000 -md ") + k.md + " -nosalt -pass pass:hunter2", plain, &status);
    ASSERT_EQ(status, 0);
    auto prepare = [&](tw::CipherComponent& c) {
      // Only des-ede3-cbc maps to 3DES. The AES cases differ by KeySize, which must match the
      // openssl key length.
      c.SetAlgorithm(std::string(k.cipher) == "des-ede3-cbc" ? tw::eaTripleDES : tw::eaAES);
      for (const auto& line : k.config) Set(c, line);
      // The names differ in case and separator ("hmac_sha1"), so both spellings must be accepted.
      Set(c, std::string("KeyPasswordAlgorithm=") + k.name);
      c.SetKeyPassword("hunter2");
    };
    Outcome r = Crypt(prepare, tw::kCipherEncrypt, plain, false);
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(Hex(r.out.data(), r.out.size()), Hex(expect.data(), expect.size()));
  }
}

TEST(CipherComponentPassword, SaltTextIsHexWhenItStartsWithTwoLettersOrDigits) {
  const char* salts[] = {"a1b2", "-abc", "a", "00ff10", ""};
  std::string oracle_input;
  for (const char* salt : salts) {
    // Mirrors the rule in the test name. "a1b2" and "00ff10" are used as hex; "-abc", "a" and ""
    // are not, and their oracle line gets "-", meaning an empty salt.
    const bool used = std::strlen(salt) >= 2 && std::isalnum(static_cast<unsigned char>(salt[0])) &&
                      std::isalnum(static_cast<unsigned char>(salt[1]));
    // 48 bytes is the default AES-256 key (32) plus its IV (16).
    oracle_input += std::string("pbkdf2 sha256 ") + Hex("pw", 2) + " " + (used ? salt : "-") + " 10000 48\n";
  }
  std::vector<std::string> derived;
  TW_PYTHON_OR_SKIP(kBytesToKeyOracle, oracle_input, &derived);
  ASSERT_EQ(derived.size(), std::size(salts));
  for (size_t i = 0; i < std::size(salts); ++i) {
    SCOPED_TRACE(salts[i]);
    tw::CipherComponent c;
    Set(c, "KeyPasswordAlgorithm=HMAC-SHA256");
    Set(c, std::string("KeyPasswordSalt=") + salts[i]);
    c.SetKeyPassword("pw");
    c.SetInputMessage("x", 1);
    // Encrypting one byte is only there to make the component derive a key and IV, which key() and
    // iv() then expose.
    ASSERT_EQ(c.Encrypt(), 0) << Str(c.error_text());
    EXPECT_EQ(Hex(c.key().data(), static_cast<size_t>(c.key().length())) +
                  Hex(c.iv().data(), static_cast<size_t>(c.iv().length())),
              derived[i]);
  }
}

TEST(CipherComponentPassword, UnknownDigestNamesAreRefused) {
  for (const char* name : {"SHA256", "HMAC-SHA3", "whirlpool", ""}) {
    tw::CipherComponent c;
    // Set succeeds, so an unknown name is accepted when stored and refused only when Encrypt
    // derives the key.
    Set(c, std::string("KeyPasswordAlgorithm=") + name);
    c.SetKeyPassword("pw");
    c.SetInputMessage("abc", 3);
    EXPECT_EQ(c.Encrypt(), tw::kErrCipherSetting) << name;
    EXPECT_EQ(Str(c.error_text()), "Invalid KeyPasswordAlgorithm.");
  }
}

// ---------------------------------------------------------------------------------------------
// AEAD against python's cryptography

TEST(CipherComponentAead, MatchesPythonCryptography) {
  // Each line gives a kind word then hex fields. The library returns the ciphertext followed by
  // the tag, which is what include_auth_tag must produce. An empty AAD would be passed as None.
  const char* script = R"PY(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305
for line in sys.stdin:
    kind, key, nonce, aad, data = [bytes.fromhex(x) if i else x for i, x in enumerate(line.split())]
    aead = AESGCM(key) if kind == 'gcm' else ChaCha20Poly1305(key)
    print(aead.encrypt(nonce, data, aad or None).hex())
)PY";
  std::mt19937 rng(99);
  struct One {
    bool gcm;
    std::string key, nonce, aad, plain;
  };
  std::vector<One> cases;
  std::string input;
  // Cases alternate GCM and ChaCha20-Poly1305; GCM keys are 16 bytes when i is a multiple of 4.
  // Plaintext length is 1 + i * 37 % 300, so i = 9 gives 1 + 33 = 34 bytes.
  for (int i = 0; i < 24; ++i) {
    // python's split() needs a token per field: AAD and data are never empty here.
    One o{i % 2 == 0, RandomText(rng, i % 4 == 0 ? 16 : 32), RandomText(rng, 12), RandomText(rng, 1 + i % 7),
          RandomText(rng, static_cast<size_t>(1 + i * 37 % 300))};
    if (!o.gcm) o.key = RandomText(rng, 32);
    input += std::string(o.gcm ? "gcm " : "chacha ") + Hex(o.key.data(), o.key.size()) + " " +
             Hex(o.nonce.data(), o.nonce.size()) + " " + Hex(o.aad.data(), o.aad.size()) + " " +
             Hex(o.plain.data(), o.plain.size()) + "\n";
    cases.push_back(o);
  }
  std::vector<std::string> expect;
  TW_PYTHON_OR_SKIP(script, input, &expect);
  ASSERT_EQ(expect.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const One& o = cases[i];
    auto prepare = [&](tw::CipherComponent& c) {
      // GCM is chosen by mode alone on the default AES algorithm. The 12-byte nonce is given, not
      // carried in the output, since the library's output has none.
      if (o.gcm) {
        c.set_cipher_mode(tw::kComponentModeGcm);
      } else {
        c.SetAlgorithm(tw::eaChaCha);
        Set(c, "chachaAEAD=1");
      }
      Set(c, "AdditionalAuthData=" + Hex(o.aad.data(), o.aad.size()));
      c.SetKey(o.key.data(), static_cast<int>(o.key.size()));
      c.SetIv(o.nonce.data(), static_cast<int>(o.nonce.size()));
      c.set_include_auth_tag(true);
    };
    // Runs through split streams, with each case's own seed.
    Outcome r = Crypt(prepare, tw::kCipherEncrypt, o.plain, true, static_cast<unsigned>(i + 1));
    ASSERT_EQ(r.rc, 0) << r.error;
    EXPECT_EQ(Hex(r.out.data(), r.out.size()), expect[i]) << i;
  }
}

TEST(CipherComponentAead, TagTextFollowsTheLastMessage) {
  tw::CipherComponent c;
  c.set_cipher_mode(tw::kComponentModeGcm);
  c.set_include_auth_tag(true);
  const std::string key(32, 'k');
  c.SetKey(key.data(), 32);
  std::string tags[2];
  for (auto& tag : tags) {
    c.SetInputMessage("attack at dawn", 14);
    // No IV is set, so the component supplies the nonce itself, and the two runs differ.
    ASSERT_EQ(c.Encrypt(), 0) << Str(c.error_text());  // a fresh random nonce each time
    const std::string out = Str(c.output_message());
    tag = Setting(c, "AuthTag");
    // The tag setting equals the last 16 bytes of the output, upper-case hex, for the default
    // 128-bit tag.
    EXPECT_EQ(tag, HexUpper(out.substr(out.size() - 16)));
  }
  EXPECT_NE(tags[0], tags[1]);
  // A message without a tag reports none.
  c.set_cipher_mode(tw::kComponentModeCbc);
  c.SetInputMessage("attack at dawn", 14);
  ASSERT_EQ(c.Encrypt(), 0);
  // AuthTag is cleared after each message, so a mode without a tag never reports the previous one.
  EXPECT_EQ(Setting(c, "AuthTag"), "");
}

TEST(CipherComponentAead, ExpectedTagGivenAsSetting) {
  const std::string key(16, 'q'), iv(12, 'n');
  auto prepare = [&](tw::CipherComponent& c) {
    c.set_cipher_mode(tw::kComponentModeGcm);
    c.SetKey(key.data(), 16);
    c.SetIv(iv.data(), 12);
  };
  tw::CipherComponent enc;
  prepare(enc);
  enc.SetInputMessage("payload", 7);
  ASSERT_EQ(enc.Encrypt(), 0);
  const std::string tag = Setting(enc, "AuthTag");
  // 32 hex digits, the default 128-bit tag.
  ASSERT_EQ(tag.size(), 32u);
  const std::string ct = Str(enc.output_message());

  tw::CipherComponent dec;
  prepare(dec);
  dec.SetInputMessage(ct.data(), static_cast<int>(ct.size()));
  // The tag is not in the data here, so decryption refuses to run until AuthTag is set.
  EXPECT_EQ(dec.Decrypt(), tw::kErrCipherTagMissing);
  EXPECT_EQ(Str(dec.error_text()), "AuthTag must be specified.");
  Set(dec, "AuthTag=" + tag);
  ASSERT_EQ(dec.Decrypt(), 0) << Str(dec.error_text());
  EXPECT_EQ(Str(dec.output_message()), "payload");
  std::string bad = tag;
  // Changes the first digit to one it cannot already hold: '0' becomes '1', anything else '0'.
  bad[0] = bad[0] == '0' ? '1' : '0';
  Set(dec, "AuthTag=" + bad);
  // A wrong tag fails the run and also empties output_message, so no unverified plaintext is left
  // to read.
  EXPECT_EQ(dec.Decrypt(), tw::kErrCipherInvalidCiphertext);
  EXPECT_EQ(Str(dec.output_message()), "");
}

TEST(CipherComponentAead, TamperedOrTruncatedMessagesReleaseNothing) {
  const std::string key(32, 'K');
  std::string ct;
  {
    tw::CipherComponent c;
    c.set_cipher_mode(tw::kComponentModeGcm);
    c.set_include_auth_tag(true);
    c.set_include_iv(true);
    c.SetKey(key.data(), 32);
    const std::string plain(1000, 'p');
    c.SetInputMessage(plain.data(), 1000);
    ASSERT_EQ(c.Encrypt(), 0);
    ct = Str(c.output_message());
    // Layout is 12-byte nonce, 1000 bytes of ciphertext, 16-byte tag.
    ASSERT_EQ(ct.size(), 12u + 1000u + 16u);
  }
  auto prepare = [&](tw::CipherComponent& c) {
    c.set_cipher_mode(tw::kComponentModeGcm);
    c.set_include_auth_tag(true);
    c.set_include_iv(true);
    c.SetKey(key.data(), 32);
  };
  // Flips one bit in the nonce (0), the first ciphertext byte (12), the middle (500) and the last
  // tag byte.
  for (size_t at : {size_t{0}, size_t{12}, size_t{500}, ct.size() - 1}) {
    std::string bad = ct;
    bad[at] ^= 0x40;
    Outcome r = Crypt(prepare, tw::kCipherDecrypt, bad, true);
    EXPECT_EQ(r.rc, tw::kErrCipherInvalidCiphertext) << at;
    EXPECT_EQ(r.error, "Invalid cipher text.");
    // Even through split streams nothing may be written before the tag checks, so the output
    // stream stays empty.
    EXPECT_EQ(r.out, "") << "plaintext reached the caller's stream";
    Outcome m = Crypt(prepare, tw::kCipherDecrypt, bad, false);
    EXPECT_EQ(m.rc, tw::kErrCipherInvalidCiphertext);
    EXPECT_EQ(m.out, "");
  }
  // 12 + 15 = 27 bytes is one short of a nonce plus a 16-byte tag, so no tag can be read at all.
  Outcome shortened = Crypt(prepare, tw::kCipherDecrypt, ct.substr(0, 12 + 15), false);
  EXPECT_EQ(shortened.rc, tw::kErrCipherInvalidCiphertext);
  EXPECT_EQ(shortened.error, "No AuthTag found!");
}

TEST(CipherComponentAead, SameKeyAndNonceTwiceIsRefused) {
  tw::CipherComponent c;
  c.set_cipher_mode(tw::kComponentModeGcm);
  const std::string key(32, 'a'), iv(12, 'b');
  c.SetKey(key.data(), 32);
  c.SetIv(iv.data(), 12);
  c.SetInputMessage("one", 3);
  ASSERT_EQ(c.Encrypt(), 0);
  // The component remembers the key and nonce it encrypted with, and refuses to encrypt a second
  // message under the same pair.
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherGcmIvReuse);
  EXPECT_EQ(Str(c.error_text()), "Cannot reuse IV for AES GCM encryption.");
  // Not even after a reset.
  c.Reset();
  c.set_cipher_mode(tw::kComponentModeGcm);
  c.SetKey(key.data(), 32);
  c.SetIv(iv.data(), 12);
  c.SetInputMessage("two", 3);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherGcmIvReuse);
  // A password derives the same key and nonce every time.
  tw::CipherComponent p;
  p.set_cipher_mode(tw::kComponentModeGcm);
  p.SetKeyPassword("pw");
  p.SetInputMessage("x", 1);
  ASSERT_EQ(p.Encrypt(), 0);
  // With no IV set, the password derives the same key and nonce on each call, so the second
  // encryption repeats the pair and is refused.
  EXPECT_EQ(p.Encrypt(), tw::kErrCipherGcmIvReuse);
}

// ---------------------------------------------------------------------------------------------
// Files

struct TempDir {
  // Created when the object is built and removed with all contents by the destructor, which also
  // runs when a failing ASSERT returns from the test.
  std::string path = testsupport::MakeTempDir();
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
  // Counts the entries directly in the directory, so a temporary file left by a failed run shows
  // up as an extra one.
  size_t Count() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
};

// Binary mode leaves bytes untranslated. The temporary stream is flushed and closed at the end of
// the statement, so the file is complete on the next line.
void WriteFile(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(CipherComponentFiles, WrongPasswordLeavesExistingTargetAndNoTemporaryFile) {
  TempDir dir;
  const std::string plain(70000, 'x');
  WriteFile(dir / "plain", plain);
  {
    tw::CipherComponent c;
    c.SetKeyPassword("right");
    c.SetInputFile((dir / "plain").c_str());
    c.SetOutputFile((dir / "enc").c_str());
    ASSERT_EQ(c.Encrypt(), 0) << Str(c.error_text());
  }
  WriteFile(dir / "target", "precious");
  tw::CipherComponent c;
  c.SetKeyPassword("wrong");
  c.SetInputFile((dir / "enc").c_str());
  c.SetOutputFile((dir / "target").c_str());
  c.set_overwrite(true);
  // With the wrong key, the decrypted last block almost never ends in valid padding, so the run
  // fails at the padding check.
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherPadding);
  EXPECT_EQ(Str(c.error_text()), "Invalid padding. This may be an indication that the key is incorrect.");
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "precious");
  // Only plain, enc and target remain: no temporary output is left.
  EXPECT_EQ(dir.Count(), 3u);
  // Nor does a failure create a target that was not there.
  c.SetOutputFile((dir / "absent").c_str());
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherPadding);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  EXPECT_EQ(dir.Count(), 3u);
  // The right password replaces it.
  c.SetKeyPassword("right");
  c.SetOutputFile((dir / "target").c_str());
  // The component keeps its input and output files between calls, so only the password and the
  // target change.
  ASSERT_EQ(c.Decrypt(), 0) << Str(c.error_text());
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), plain);
  EXPECT_EQ(dir.Count(), 3u);
}

TEST(CipherComponentFiles, GcmTagFailureWritesNoFile) {
  TempDir dir;
  const std::string key(32, 'g');
  tw::CipherComponent c;
  c.set_cipher_mode(tw::kComponentModeGcm);
  c.set_include_auth_tag(true);
  c.set_include_iv(true);
  c.SetKey(key.data(), 32);
  const std::string plain(300000, 's');
  c.SetInputMessage(plain.data(), static_cast<int>(plain.size()));
  ASSERT_EQ(c.Encrypt(), 0);
  std::string ct = Str(c.output_message());
  // Flips one bit in the middle of the 300000-byte ciphertext, far from the nonce and tag.
  ct[ct.size() / 2] ^= 1;
  WriteFile(dir / "enc", ct);
  WriteFile(dir / "target", "keep me");

  tw::CipherComponent d;
  d.set_cipher_mode(tw::kComponentModeGcm);
  d.set_include_auth_tag(true);
  d.set_include_iv(true);
  d.SetKey(key.data(), 32);
  d.set_overwrite(true);
  d.SetInputFile((dir / "enc").c_str());
  d.SetOutputFile((dir / "target").c_str());
  EXPECT_EQ(d.Decrypt(), tw::kErrCipherInvalidCiphertext);
  EXPECT_EQ(testsupport::ReadFile(dir / "target"), "keep me");
  // Only enc and target exist, so the failed run left no temporary file.
  EXPECT_EQ(dir.Count(), 2u);
}

TEST(CipherComponentFiles, ExistingTargetNeedsOverwrite) {
  TempDir dir;
  WriteFile(dir / "in", "data");
  WriteFile(dir / "out", "old");
  tw::CipherComponent c;
  const std::string key(32, 'k');
  c.SetKey(key.data(), 32);
  c.SetInputFile((dir / "in").c_str());
  c.SetOutputFile((dir / "out").c_str());
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherOutputExists);
  EXPECT_EQ(Str(c.error_text()), "OutputFile already exists and Overwrite is False.");
  EXPECT_EQ(testsupport::ReadFile(dir / "out"), "old");
  c.set_overwrite(true);
  ASSERT_EQ(c.Encrypt(), 0);
  // The four bytes pad to one 16-byte AES block, and nothing else, neither IV nor tag, is written.
  EXPECT_EQ(testsupport::ReadFile(dir / "out").size(), 16u);
  EXPECT_EQ(dir.Count(), 2u);
}

TEST(CipherComponentFiles, InPlaceEncryptionAndMissingInput) {
  TempDir dir;
  const std::string plain = "in place, through a temporary file";
  WriteFile(dir / "f", plain);
  tw::CipherComponent c;
  c.SetKeyPassword("pw");
  c.set_overwrite(true);
  c.SetInputFile((dir / "f").c_str());
  c.SetOutputFile((dir / "f").c_str());
  // Input and output are the same path, which needs overwrite; the result replaces the file only
  // after the run.
  ASSERT_EQ(c.Encrypt(), 0) << Str(c.error_text());
  EXPECT_NE(testsupport::ReadFile(dir / "f"), plain);
  // The password derives the same key and IV each time, so decryption in place needs no IV from
  // the caller.
  ASSERT_EQ(c.Decrypt(), 0) << Str(c.error_text());
  EXPECT_EQ(testsupport::ReadFile(dir / "f"), plain);

  c.SetInputFile((dir / "missing").c_str());
  c.SetOutputFile((dir / "out").c_str());
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherOpenInput);
  EXPECT_FALSE(fs::exists(dir / "out"));
  // A missing input creates no output; only f remains.
  EXPECT_EQ(dir.Count(), 1u);
}

// Peak resident memory in KiB; the peak is reset first where the system allows it.
long PeakRssKb(bool reset) {
  if (reset) {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", f);
      std::fclose(f);
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux, the platform whose /proc is used above.
  return usage.ru_maxrss;
}

// Overrides the progress hook so a test can see each percentage and the byte count of the latest
// report.
class ProgressRecorder : public tw::CipherComponent {
 public:
  std::vector<int> percents;
  int64_t last_bytes = 0;

 protected:
  void FireProgress(int64_t processed, int percent) override {
    percents.push_back(percent);
    last_bytes = processed;
  }
};

TEST(CipherComponentFiles, LargeFileInBoundedMemoryWithProgress) {
  if (!testsupport::HaveProgram("openssl")) TW_REQUIRE_OR_SKIP("openssl not installed");
  TempDir dir;
  // 300 << 20 is 300 MiB.
  const int64_t size = 300LL << 20;
  {
    std::mt19937 rng(3);
    std::string block = RandomText(rng, 1 << 20);
    std::ofstream f(dir / "big", std::ios::binary);
    for (int i = 0; i < 300; ++i) {
      // The loop index is written into the first bytes of each mebibyte before it is written out.
      std::memcpy(block.data(), &i, sizeof i);  // no two mebibytes alike
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string key(32, '\x42'), iv(16, '\x24');
  const long before = PeakRssKb(true);
  ProgressRecorder c;
  c.SetKey(key.data(), 32);
  c.SetIv(iv.data(), 16);
  c.SetInputFile((dir / "big").c_str());
  c.SetOutputFile((dir / "big.enc").c_str());
  ASSERT_EQ(c.Encrypt(), 0) << Str(c.error_text());
  const long grown = PeakRssKb(false) - before;
  // 64 << 10 KiB is 64 MiB, well below the 300 MiB file, so holding the file in memory would fail.
  EXPECT_LT(grown, 64L << 10) << "peak RSS grew by " << grown << " KiB";

  // 300 MiB is a whole number of 16-byte blocks, so PKCS7 adds a full block of 16, and no IV is
  // written.
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(dir / "big.enc")), size + 16);
  // One progress report per piece of kPieceBytes; exactly one says 100, the last, and percentages
  // never fall.
  EXPECT_EQ(c.percents.size(), static_cast<size_t>(size / tw::CipherComponent::kPieceBytes));
  EXPECT_EQ(std::count(c.percents.begin(), c.percents.end(), 100), 1);
  EXPECT_EQ(c.percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(c.percents.begin(), c.percents.end()));
  EXPECT_EQ(c.last_bytes, size);

  std::string key_hex, iv_hex;
  for (int i = 0; i < 32; ++i) key_hex += "42";
  for (int i = 0; i < 16; ++i) iv_hex += "24";
  int status = -1;
  // openssl must decrypt the output back to the original, and cmp -s exits 0 only if the bytes
  // match.
  testsupport::RunCommand("openssl enc -d -aes-256-cbc -K " + key_hex + " -iv " + iv_hex + " -in " + (dir / "big.enc") +
                              " | cmp -s - " + (dir / "big"),
                          "", &status);
  EXPECT_EQ(status, 0) << "openssl does not decrypt the component's output to the input";
}

// ---------------------------------------------------------------------------------------------
// Settings refused, edge cases

TEST(CipherComponentSettings, InvalidModeAndPaddingAreRefused) {
  const std::string key(32, 'k');
  struct Bad {
    int mode, padding, algorithm;
    const char* text;
  };
  // Mode 9 and -1 lie outside 0..8, and padding 5 and -1 outside the accepted range.
  const Bad cases[] = {
      {9, 0, tw::eaAES, "Invalid CipherMode."},
      {-1, 0, tw::eaAES, "Invalid CipherMode."},
      {0, 5, tw::eaAES, "Invalid PaddingMode."},
      {0, -1, tw::eaAES, "Invalid PaddingMode."},
      // GCM belongs to AES: Blowfish must not quietly run unauthenticated CBC instead.
      {tw::kComponentModeGcm, 0, tw::eaBlowfish, "Invalid CipherMode."},
  };
  for (const auto& b : cases) {
    tw::CipherComponent c;
    c.SetAlgorithm(b.algorithm);
    c.set_cipher_mode(b.mode);
    c.set_padding_mode(b.padding);
    c.SetKey(key.data(), 16);
    c.SetInputMessage("abc", 3);
    EXPECT_EQ(c.Encrypt(), tw::kErrCipherSetting) << b.text;
    EXPECT_EQ(Str(c.error_text()), b.text);
    // A refused setting leaves no partial output behind.
    EXPECT_EQ(Str(c.output_message()), "");
  }
  tw::CipherComponent c;
  // An unknown algorithm is refused at once by SetAlgorithm's return code, while modes and
  // paddings are refused only at Encrypt.
  EXPECT_EQ(c.SetAlgorithm(13), tw::kErrCipherSetting);
  EXPECT_EQ(Str(c.error_text()), "Unsupported algorithm");
}

TEST(CipherComponentSettings, XxteaLongBlocksRefuseCountedPaddings) {
  const std::string key(16, 'x');
  std::mt19937 rng(5);
  // 2048 bits is a 256-byte block, and a full pad of 256 bytes cannot be written as a one-byte
  // count, so each padding that stores a count is refused.
  for (int padding : {tw::kComponentPaddingPkcs7, tw::kComponentPaddingAnsiX923, tw::kComponentPaddingIso10126}) {
    tw::CipherComponent c;
    c.SetAlgorithm(tw::eaTEA);
    Set(c, "BlockSize=2048");
    c.set_padding_mode(padding);
    c.SetKey(key.data(), 16);
    c.SetInputMessage("abc", 3);
    EXPECT_EQ(c.Encrypt(), tw::kErrCipherPaddingForBlock);
    EXPECT_EQ(Str(c.error_text()), "Invalid PaddingMode.");
  }
  // Without a count, or with a block whose pad still fits a byte, the long block works.
  const std::string plain = RandomText(rng, 512);
  // 2016 bits is 252 bytes, whose pad count fits in a byte. The 512-byte text is two 2048-bit
  // blocks and one 4096-bit block, so padding none works.
  for (const auto& each : {std::pair{2048, tw::kComponentPaddingNone}, std::pair{2016, tw::kComponentPaddingPkcs7},
                           std::pair{4096, tw::kComponentPaddingNone}}) {
    // Named copies: clang 14 cannot capture structured bindings in a lambda.
    const int bits = each.first;
    const auto padding = each.second;
    const std::string iv = RandomText(rng, static_cast<size_t>(bits / 8));
    auto prepare = [&](tw::CipherComponent& c) {
      c.SetAlgorithm(tw::eaTEA);
      Set(c, "BlockSize=" + std::to_string(bits));
      c.set_padding_mode(padding);
      c.SetKey(key.data(), 16);
      c.SetIv(iv.data(), static_cast<int>(iv.size()));
    };
    Outcome e = Crypt(prepare, tw::kCipherEncrypt, plain, true);
    ASSERT_EQ(e.rc, 0) << bits << " " << e.error;
    Outcome d = Crypt(prepare, tw::kCipherDecrypt, e.out, true, 9);
    ASSERT_EQ(d.rc, 0) << bits << " " << d.error;
    EXPECT_EQ(d.out, plain);
  }
}

TEST(CipherComponentSettings, EmptyInputs) {
  const std::string key(32, 'k'), iv(16, 'i');
  tw::CipherComponent c;
  c.SetKey(key.data(), 32);
  c.SetIv(iv.data(), 16);
  // Decryption refuses an empty input.
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherEmptyInput);
  EXPECT_EQ(Str(c.error_text()), "Input cannot be empty.");
  // Encrypting nothing yields one full block of PKCS7 padding, 16 bytes, which decrypts back to
  // nothing.
  ASSERT_EQ(c.Encrypt(), 0);
  const std::string block = Str(c.output_message());
  EXPECT_EQ(block.size(), 16u);
  c.SetInputMessage(block.data(), 16);
  ASSERT_EQ(c.Decrypt(), 0);
  EXPECT_EQ(Str(c.output_message()), "");
  // RC4 decrypts an empty input to nothing.
  c.SetAlgorithm(tw::eaRC4);
  c.SetInputMessage("", 0);
  // RC4 has no padding, so an empty input decrypts to an empty output instead of being refused.
  EXPECT_EQ(c.Decrypt(), 0) << Str(c.error_text());
}

TEST(CipherComponentSettings, KeyIvAndRoundsChecks) {
  tw::CipherComponent c;
  c.SetInputMessage("abc", 3);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherNoKey);
  EXPECT_EQ(Str(c.error_text()), "No Key specified.");
  c.SetKey("short", 5);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherKeySize);
  EXPECT_EQ(Str(c.error_text()), "Specified key is not a valid size for this algorithm.");
  const std::string key(32, 'k');
  c.SetKey(key.data(), 32);
  c.SetIv("123", 3);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherIvSize);
  c.SetIv("", 0);
  // An empty IV lets encryption choose one, which iv_in_use reports at the block size, 16 bytes.
  ASSERT_EQ(c.Encrypt(), 0);
  EXPECT_EQ(c.iv_in_use().length(), 16);
  c.SetInputMessage(c.output_message().data(), c.output_message().length());
  // The IV is still empty and the output does not carry it, so decryption has none to use.
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherNoIv);
  EXPECT_EQ(Str(c.error_text()), "IV must be specified.");
  // Set accepts 100, and Encrypt then rejects it with a message different from that for a key of
  // the wrong length.
  Set(c, "KeySize=100");
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherKeySize);
  EXPECT_EQ(Str(c.error_text()), "Key size is not valid for this algorithm.");

  tw::CipherComponent s;
  s.SetAlgorithm(tw::eaXSalsa20);
  Set(s, "SalsaRounds=10");
  s.SetKey(key.data(), 32);
  s.SetInputMessage("abc", 3);
  EXPECT_EQ(s.Encrypt(), tw::kErrCipherSalsaRounds);
  EXPECT_EQ(Str(s.error_text()), "The number of rounds must be 8, 12, or 20.");

  tw::CipherComponent a;
  a.set_cipher_mode(tw::kComponentModeGcm);
  // "abc" has odd length and "zz" is not hex. Both are refused for AAD, although the lenient
  // DecodeHexSetting reads "abc" as one byte.
  Set(a, "AdditionalAuthData=abc");
  a.SetKey(key.data(), 32);
  a.SetInputMessage("abc", 3);
  EXPECT_EQ(a.Encrypt(), tw::kErrCipherAadNotHex);
  Set(a, "AdditionalAuthData=zz");
  EXPECT_EQ(a.Encrypt(), tw::kErrCipherAadNotHex);
}

TEST(CipherComponentSettings, FipsModeFailsWithoutThePlatformLibrary) {
  const std::string key(32, 'k');
  tw::CipherComponent c;
  Set(c, "UseFIPSCompliantAPI=true");
  c.SetKey(key.data(), 32);
  c.SetInputMessage("abc", 3);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherSecurityLibrary);
  EXPECT_EQ(Str(c.error_text()), "The security library could not be loaded.");
  // Blowfish is rejected as non-compliant, and AES as needing the library, so the compliance check
  // does not depend on loading it.
  c.SetAlgorithm(tw::eaBlowfish);
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherNotFips);
  EXPECT_EQ(Str(c.error_text()), "This algorithm is not FIPS compliant.");
  c.SetAlgorithm(tw::eaAES);
  c.SetKeyPassword("pw");
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherNotFips);
  EXPECT_EQ(Str(c.error_text()),
            "The KeyPasswordAlgorithm MD5 is not supported in FIPS compliant mode. The supported "
            "KeyPasswordAlgorithm values are: HMAC-SHA1, HMAC-SHA256, HMAC-SHA384, and HMAC-SHA512.");
  // A lower-case HMAC name passes the compliance check, and the run then fails only on the missing
  // library.
  Set(c, "KeyPasswordAlgorithm=hmac-sha256");
  EXPECT_EQ(c.Encrypt(), tw::kErrCipherSecurityLibrary);
}

TEST(CipherComponentSettings, SettingsReadBack) {
  tw::CipherComponent c;
  // Reads the defaults a fresh component reports, before any setting is changed.
  EXPECT_EQ(Setting(c, "CloseInputStreamAfterProcessing"), "1");
  EXPECT_EQ(Setting(c, "KeyPasswordAlgorithm"), "MD5");
  EXPECT_EQ(Setting(c, "KeyPasswordIterations"), "-1");
  EXPECT_EQ(Setting(c, "AuthTagLength"), "128");
  EXPECT_EQ(Setting(c, "KeySize"), "256");
  EXPECT_EQ(Setting(c, "BlockSize"), "128");
  c.SetAlgorithm(tw::eaBlowfish);
  EXPECT_EQ(Setting(c, "KeySize"), "448");
  EXPECT_EQ(Setting(c, "BlockSize"), "64");
  c.SetAlgorithm(tw::eaRC4);
  EXPECT_EQ(Setting(c, "KeySize"), "2048");
  const char* answer = "";
  EXPECT_EQ(c.ConfigText("BlockSize", &answer), tw::kErrUnknownSetting);  // not an RC4 setting
  // DigestPasswordIterations writes the same value KeyPasswordIterations reads.
  Set(c, "DigestPasswordIterations=5");
  EXPECT_EQ(Setting(c, "KeyPasswordIterations"), "5");
  Set(c, "AuthTag=0a0B");
  EXPECT_EQ(Setting(c, "AuthTag"), "0A0B");
  // An odd-length AuthTag reads back empty, not shortened.
  Set(c, "AuthTag=abc");
  EXPECT_EQ(Setting(c, "AuthTag"), "");
  // 0x100000000 is 2^32, one past the 32-bit range, and reads back in decimal.
  Set(c, "InitialCounter=0x100000000");
  EXPECT_EQ(Setting(c, "InitialCounter"), "4294967296");
}

// ---------------------------------------------------------------------------------------------
// Streams and events

TEST(CipherComponentStreams, CallerStreamsClosedAsConfigured) {
  const std::string key(32, 'k');
  for (bool close : {true, false}) {
    tw::CipherComponent c;
    c.SetKey(key.data(), 32);
    c.set_close_input_stream(close);
    c.set_close_output_stream(close);
    ChunkedStream in("some data", 1), out("", 2);
    c.SetInputStream(&in);
    c.SetOutputStream(&out);
    ASSERT_EQ(c.Encrypt(), 0);
    // Each flag decides whether the component closes that caller stream, once, after an Encrypt.
    EXPECT_EQ(in.closes(), close ? 1 : 0);
    EXPECT_EQ(out.closes(), close ? 1 : 0);
  }
  // Also on failure.
  tw::CipherComponent c;
  ChunkedStream in("", 1), out("", 2);
  c.SetInputStream(&in);
  c.SetOutputStream(&out);
  // With default settings both streams are still closed once when the run fails on an empty input.
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherEmptyInput);
  EXPECT_EQ(in.closes(), 1);
  EXPECT_EQ(out.closes(), 1);
}

class Sink : public tw::EventSink {
 public:
  void SetCodePage(int) override {}
  // Event 2 carries progress as an int64_t byte count and an int percentage; event 1 carries an
  // int code and error text. The sink copies both, since the pointers are only valid during the
  // call.
  int Fire(int event, std::span<void* const> args) override {
    if (event == 2) {
      progress.emplace_back(*static_cast<int64_t*>(args[0]), *static_cast<int*>(args[1]));
    } else if (event == 1) {
      errors.emplace_back(*static_cast<int*>(args[0]), static_cast<const char*>(args[1]));
    }
    return 0;
  }
  std::vector<std::pair<int64_t, int>> progress;
  std::vector<std::pair<int, std::string>> errors;
};

TEST(CipherComponentStreams, EventVariantFiresProgressAndErrorAndPicksTea) {
  Sink sink;
  tw::CipherComponentWithEvents c;
  c.set_event_sink(&sink);
  const std::string key(16, 'k');
  std::string data(600000, 'd');
  c.SetAlgorithm(tw::eaTEA);
  // TeaAlgorithm is also a setting, read back as text and reflected in the engine's cipher id.
  Set(c, "TeaAlgorithm=2");
  EXPECT_EQ(Setting(c, "TeaAlgorithm"), "2");
  EXPECT_EQ(c.engine().CipherId(), tw::kCipherTea);
  c.SetKey(key.data(), 16);
  c.SetInputMessage(data.data(), static_cast<int>(data.size()));
  ASSERT_EQ(c.Encrypt(), 0);
  ASSERT_EQ(sink.progress.size(), 3u);
  // 262144 * 100 / 600000 is 43.69, and the percentage is truncated to 43. Three reports cover
  // 600000 bytes, the last at 100.
  EXPECT_EQ(sink.progress[0], (std::pair<int64_t, int>{262144, 43}));
  EXPECT_EQ(sink.progress[2], (std::pair<int64_t, int>{600000, 100}));
  EXPECT_TRUE(sink.errors.empty());
  c.SetInputMessage("", 0);
  EXPECT_EQ(c.Decrypt(), tw::kErrCipherEmptyInput);
  ASSERT_EQ(sink.errors.size(), 1u);
  // The failure is also reported to the sink as code 112 with the same text as error_text.
  EXPECT_EQ(sink.errors[0], (std::pair<int, std::string>{112, "Input cannot be empty."}));
}

struct HexSetting {
  const char* text;
  const char* bytes;  // hex
};

// 512 'f' digits decode to 256 bytes of 0xff, whose hex is the same text. It is a namespace-level
// object, so c_str stays valid for the parameter list.
const std::string kLongHex(512, 'f');

class HexKeySetting : public ::testing::TestWithParam<HexSetting> {};

TEST_P(HexKeySetting, DecodesLenientlyIntoTheSettingItself) {
  // Whatever the string held before (a longer key on the heap) is replaced.
  tw::ByteString out;
  // Preloads 300 bytes so the test shows the decoded value replaces a longer earlier one instead
  // of being merged into it.
  ASSERT_EQ(out.SetText(std::string(300, 'k').c_str()), 0);
  // Decoding returns 0 even for text with no hex at all.
  ASSERT_EQ(tw::DecodeHexSetting(GetParam().text, out), 0);
  EXPECT_EQ(Hex(out.data(), static_cast<size_t>(out.length())), GetParam().bytes);
}

// Spaces, colons and newlines are skipped, a trailing odd digit is dropped ("abc" gives ab), null
// and empty give nothing, and "zz-0" gives nothing despite its 0. Test names come from the text,
// with "null" for a null pointer.
INSTANTIATE_TEST_SUITE_P(Texts, HexKeySetting,
                         ::testing::Values(HexSetting{"00A1ff", "00a1ff"}, HexSetting{"abc", "ab"},
                                           HexSetting{" 00 a1:FF\n", "00a1ff"}, HexSetting{"", ""},
                                           HexSetting{nullptr, ""}, HexSetting{"zz-0", ""},
                                           HexSetting{kLongHex.c_str(), kLongHex.c_str()}),
    [](const auto& i) { const auto& p = i.param; return testsupport::MakeName(p.text ? p.text : "null", i.index); });

}  // namespace
