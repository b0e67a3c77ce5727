// SharedKey request signing: the string-to-sign byte for byte, the service's canonicalisation
// rules (query decoding, x-ms- values as sent, UTF-8), the HMAC against python3's hmac, and failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "blob/hmac_sha256.h"
#include "blob/shared_key_signer.h"
#include "foundation/component_base.h"
#include "platform/heap.h"
#include "tests/support/test_support.h"

namespace tw {
namespace {

constexpr char kDevKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
// The date text the signer must produce from FixedClock; every golden string-to-sign embeds it
// through DateLine, so FixedClock and this string have to agree field for field, with day_of_week
// 0 giving the "Sun" prefix.
constexpr char kDate[] = "Sun, 09 Jun 2024 10:20:30 GMT";
constexpr char kUrlBase[] = "https://acct.blob.core.windows.net";

// Installed as the signer's clock in SetUp so every signature in the suite is made at one fixed
// instant and the golden strings can hold a literal date.
void FixedClock(DateFields* now) {
  *now = DateFields{};
  now->year = 2024;
  now->month = 6;
  now->day = 9;
  now->hour = 10;
  now->minute = 20;
  now->second = 30;
  now->day_of_week = 0;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Appends each pair by asking for the slot at index Count(), which grows the list by one per pair;
// a failed ASSERT_NE here only returns from Fill, not from the calling test.
void Fill(PairList& list, const Pairs& pairs) {
  for (const auto& [name, value] : pairs) {
    ByteStringPair* p = list.GetOrCreate(list.Count());
    ASSERT_NE(p, nullptr);
    p->first.Set(name.data(), static_cast<int>(name.size()));
    p->second.Set(value.data(), static_cast<int>(value.size()));
  }
}

// Copies the list into std::string pairs so gtest can compare and print a whole header list in one
// EXPECT_EQ.
Pairs Dump(const PairList& list) {
  Pairs out;
  for (int i = 0; i < list.Count(); ++i) {
    const ByteStringPair* p = list.At(i);
    out.emplace_back(std::string(p->first.data(), p->first.length()),
                     std::string(p->second.data(), p->second.length()));
  }
  return out;
}

std::string Str(const ByteString& s) { return std::string(s.data(), s.length()); }

// The verb line and the eleven standard lines (the date line always empty), each ended by LF.
std::string Head(const std::string& verb,
                 const std::vector<std::pair<int, std::string>>& set = {}) {
  // Lines not named in set stay empty; for example Head("PUT", {{kLength, "5"}}) gives
  // "PUT\n\n\n5\n" followed by eight more bare "\n".
  std::string lines[11];
  for (const auto& [line, value] : set) lines[line] = value;
  std::string out = verb + "\n";
  for (const std::string& l : lines) out += l + "\n";
  return out;
}
// Line numbers of Head, after the verb.
enum {
  kEnc,
  kLang,
  kLength,
  kMd5,
  kType,
  kDateLine,
  kIfModified,
  kIfMatch,
  kIfNoneMatch,
  kIfUnmodified,
  kRange
};

// The canonical x-ms-date line the signer adds; it sorts among the x-ms- lines by name, so it
// follows x-ms-blob-type and precedes x-ms-meta-* and x-ms-version.
std::string DateLine() { return std::string("x-ms-date:") + kDate + "\n"; }
std::string VersionLine() { return "x-ms-version:2019-02-02\n"; }

// content_length is handed to the signer before each signature; both -1 and 0 leave the length
// line empty in the golden strings, while 5 prints "5"; codepage is set on the owner so list texts
// can be converted to UTF-8.
struct SignCase {
  const char* name;
  std::string verb;
  std::string url;
  Pairs query;
  Pairs headers;
  int64_t content_length;
  int codepage;
  std::string expected;
};

// Lets gtest print a failing parameter by its case name rather than dumping every field.
void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
std::vector<SignCase> Cases() {
  const std::string base = kUrlBase;
  const Pairs version = {{"x-ms-version", "2019-02-02"}};
  // Each expected value is the verb, eleven standard lines, the sorted x-ms- lines, then "/acct"
  // plus the path and one line per sorted query name; the final line has no trailing LF.
  return {
    {"GetWithoutStandardHeaders", "GET", base + "/c", {}, version, -1, 0,
     Head("GET") + DateLine() + VersionLine() + "/acct/c"},
    {"ConditionalHeadersOnOwnLines", "GET", base + "/c/b", {},
     {{"x-ms-version", "2019-02-02"}, {"If-Match", "\"0x8DC0\""},
      {"If-Modified-Since", "Sat, 08 Jun 2024 00:00:00 GMT"}}, -1, 0,
     Head("GET", {{kIfModified, "Sat, 08 Jun 2024 00:00:00 GMT"}, {kIfMatch, "\"0x8DC0\""}}) +
         DateLine() + VersionLine() + "/acct/c/b"},
    {"PutEmptyBody", "PUT", base + "/c", {{"restype", "container"}}, version, 0, 0,
     Head("PUT") + DateLine() + VersionLine() + "/acct/c\nrestype:container"},
    {"PutFiveBytes", "PUT", base + "/c/b", {},
     {{"x-ms-version", "2019-02-02"}, {"x-ms-blob-type", "BlockBlob"},
      {"Content-Type", "text/plain"}}, 5, 0,
     Head("PUT", {{kLength, "5"}, {kType, "text/plain"}}) + "x-ms-blob-type:BlockBlob\n" +
         DateLine() + VersionLine() + "/acct/c/b"},
    {"AllStandardHeaders", "PUT", base + "/c/b", {},
     {{"Range", "bytes=0-511"}, {"If-Unmodified-Since", "Mon, 10 Jun 2024 00:00:00 GMT"},
      {"If-None-Match", "*"}, {"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"Content-Language", "de"}, {"Content-Encoding", "gzip"}}, 512, 0,
     Head("PUT", {{kEnc, "gzip"}, {kLang, "de"}, {kLength, "512"},
                  {kMd5, "1B2M2Y8AsgTpgAmY7PhCfg=="}, {kIfNoneMatch, "*"},
                  {kIfUnmodified, "Mon, 10 Jun 2024 00:00:00 GMT"}, {kRange, "bytes=0-511"}}) +
         DateLine() + "/acct/c/b"},
    {"ListQueryInOrder", "GET", base + "/", {{"marker", "m"}, {"comp", "list"}}, version, -1, 0,
     Head("GET") + DateLine() + VersionLine() + "/acct/\ncomp:list\nmarker:m"},
    {"NamesLowerCasedValuesKeepCase", "GET", base + "/c",
     {{"Comp", "List"}, {"ResType", "Container"}},
     {{"X-MS-Meta-Color", "Blue"}, {"x-ms-version", "2019-02-02"}}, -1, 0,
     Head("GET") + DateLine() + "x-ms-meta-color:Blue\n" + VersionLine() +
         "/acct/c\ncomp:List\nrestype:Container"},
    {"BlobNameStaysEncoded", "GET", base + "/c/a%20b/d%C3%A9", {}, {}, -1, 0,
     Head("GET") + DateLine() + "/acct/c/a%20b/d%C3%A9"},
    {"UrlWithoutPath", "GET", base, {}, {}, -1, 0, Head("GET") + DateLine() + "/acct/"},

    // Query parameters sort by their lower-cased names, whatever case they were given in.
    {"QuerySortedByLowerCasedName", "GET", base + "/c",
     {{"Marker", "m"}, {"comp", "list"}, {"Include", "x"}}, {}, -1, 0,
     Head("GET") + DateLine() + "/acct/c\ncomp:list\ninclude:x\nmarker:m"},
    // The query on the wire is percent-decoded ("+" is a blank, as in form encoding).
    {"QueryFromUrlDecoded", "GET",
     base + "/c?restype=container&comp=list&prefix=a%20b%2Fc&marker=%2B1+2%3D&x=%zz%4",
     {{"ignored", "because the URL has a query"}}, {}, -1, 0,
     Head("GET") + DateLine() +
         "/acct/c\ncomp:list\nmarker:+1 2=\nprefix:a b/c\nrestype:container\nx:%zz%4"},
    // A repeated name is one line: its values sorted and joined by ",".
    {"RepeatedQueryNameFromUrl", "GET", base + "/c?include=snapshots&comp=list&Include=metadata",
     {}, {}, -1, 0, Head("GET") + DateLine() + "/acct/c\ncomp:list\ninclude:metadata,snapshots"},
    {"RepeatedQueryNameFromList", "GET", base + "/c",
     {{"include", "snapshots"}, {"include", "metadata"}}, {}, -1, 0,
     Head("GET") + DateLine() + "/acct/c\ninclude:metadata,snapshots"},
    {"QueryPieceWithoutValue", "GET", base + "/c?comp&&restype=container", {}, {}, -1, 0,
     Head("GET") + DateLine() + "/acct/c\ncomp:\nrestype:container"},
    // x-ms- values as sent: outer white space is no part of them, inner runs are; repeats joined.
    {"HeaderValuesAsSent", "PUT", base + "/c/b", {},
     {{"x-ms-meta-a", "  one   two \t three  "}, {"x-ms-meta-q", "\"a  b\\\"  c\"   d"},
      {"x-ms-meta-r", "1"}, {"X-Ms-Meta-R", "2 \t"}, {"x-ms-meta-s ", "\t"}}, -1, 0,
     Head("PUT") + "x-ms-date:" + kDate + "\nx-ms-meta-a:one   two \t three\n" +
         "x-ms-meta-q:\"a  b\\\"  c\"   d\nx-ms-meta-r:1,2\nx-ms-meta-s:\n/acct/c/b"},
    // Ordinal order of lower-cased names: "_" (0x5F) sorts before "b" but after "-".
    {"HeaderNamesOrdinalLowerCase", "GET", base + "/c", {},
     {{"x-ms-meta-AB", "2"}, {"x-ms-meta-a_b", "1"}, {"x-ms-meta-a-b", "0"}}, -1, 0,
     Head("GET") + DateLine() + "x-ms-meta-a-b:0\nx-ms-meta-a_b:1\nx-ms-meta-ab:2\n/acct/c"},
    {"StandardValuesTrimmed", "PUT", base + "/c/b", {},
     {{"Content-Type", "  text/plain; charset=utf-8 \t"}}, 3, 0,
     Head("PUT", {{kLength, "3"}, {kType, "text/plain; charset=utf-8"}}) + DateLine() +
         "/acct/c/b"},
    // Texts of the list travel as UTF-8: converted from the owner's code page when it is not.
    {"Utf8TextUnchanged", "GET", base + "/c", {{"prefix", "caf\xC3\xA9"}}, {}, -1, 0,
     Head("GET") + DateLine() + "/acct/c\nprefix:caf\xC3\xA9"},
    {"CodePageTextConverted", "GET", base + "/c", {{"prefix", "caf\xE9"}}, {}, -1, 1252,
     Head("GET") + DateLine() + "/acct/c\nprefix:caf\xC3\xA9"},
    {"DecodedNulIsSigned", "GET", base + "/c?prefix=a%00b", {}, {}, -1, 0,
     Head("GET") + DateLine() + std::string("/acct/c\nprefix:a\0b", 18)},
  };
}
// clang-format on

class SignerTest : public ::testing::Test {
 protected:
  // The owner receives error text and codes and supplies the code page; the fixed clock must be in
  // place before any Sign call so the date matches kDate.
  void SetUp() override {
    signer_.SetOwner(&owner_);
    signer_.SetClock(FixedClock);
  }
  // Clears both lists on every call so one fixture can sign many cases in a loop; the account is
  // passed padded as " acct " while the output expects "acct:", so surrounding blanks are dropped.
  int Sign(const SignCase& c, ByteString* out, const char* key = kDevKey) {
    owner_.set_code_page(c.codepage);
    query_.Clear();
    headers_.Clear();
    Fill(query_, c.query);
    Fill(headers_, c.headers);
    // EXPECT rather than ASSERT because ASSERT_* only works in functions returning void; malformed
    // keys pass here and are reported by Sign, as InvalidKeyIsRejected shows.
    EXPECT_EQ(signer_.SetCredentials(" acct ", key), 0);
    // Set on each call because the signer consumes the length once it has signed.
    signer_.SetContentLength(c.content_length);
    return signer_.Sign(c.verb.c_str(), c.url.c_str(), query_, headers_, out);
  }

  // Receives the signer's error text and code, and supplies the code page used for text
  // conversion.
  ComponentBase owner_;
  SharedKeySigner signer_;
  // Both lists belong to the caller but are modified by Sign, which inserts x-ms-date into
  // headers_ (see HeadersGoOutSortedWithDate).
  PtrArray<ByteStringPair> query_;
  PtrArray<ByteStringPair> headers_;
};

// Runs MatchesGolden once for every entry of Cases().
class StringToSignTest : public SignerTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(StringToSignTest, MatchesGolden) {
  const SignCase& c = GetParam();
  ByteString out;
  ASSERT_EQ(Sign(c, &out), 0) << owner_.error_text().c_str();
  EXPECT_EQ(Str(signer_.string_to_sign()), c.expected);
  const std::string auth = Str(out);
  // rfind with position 0 only matches at the start, so this checks that the output begins with
  // "SharedKey acct:".
  ASSERT_EQ(auth.rfind("SharedKey acct:", 0), 0u) << auth;
  // A 32-byte HMAC-SHA256 encodes to 44 Base64 characters: ceil(32/3) = 11 groups of 4.
  EXPECT_EQ(auth.size(), std::string("SharedKey acct:").size() + 44);
  // After signing, the length returns to -1, so a later request is not signed with a stale length.
  EXPECT_EQ(signer_.content_length(), -1);  // used up by the signature
}

// The case name becomes the test-name suffix, so every name in Cases() must be unique and a valid
// identifier.
INSTANTIATE_TEST_SUITE_P(Cases, StringToSignTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Lower-case hex with the high nibble first, e.g. byte 0x5F becomes "5f", which matches both
// python's bytes.fromhex input and the RFC digest strings.
std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Every golden case's signature, and a few keys of other lengths, against python3's hmac in one
// run.
TEST_F(SignerTest, SignaturesMatchPythonHmac) {
  // Without the interpreter there is nothing to compare against, so the test is skipped rather
  // than failed.
  if (!testsupport::HavePython()) {
    TW_REQUIRE_OR_SKIP("/usr/bin/python3 not installed");
  }
  // 100 bytes (hashed to 32 by HMAC), 64 bytes (the block exactly), 1 byte; white space is skipped.
  const std::vector<std::string> keys = {
      kDevKey,
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNE"
      "RUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==",
      "/////////////////////////////////////////////////////////////////////////////////////w==",
      "Kg==",
      " Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZF\r\n"
      "PTOtr/KBHBeksoGMGw==",
  };
  // One line per (key, case): the key with blanks removed, a space, then the string-to-sign in
  // hex; hex is needed because the text contains LFs and, in DecodedNulIsSigned, a NUL byte.
  std::string input;
  std::vector<std::string> ours;
  const auto cases = Cases();
  for (const std::string& key : keys) {
    for (const SignCase& c : cases) {
      ByteString out;
      ASSERT_EQ(Sign(c, &out, key.c_str()), 0) << c.name;
      // Keeps only the Base64 MAC after the prefix, which is what python prints.
      ours.push_back(Str(out).substr(std::string("SharedKey acct:").size()));
      std::string compact;
      // python's line.split() must yield exactly two fields, so the spaces and CR/LF that the
      // signer skips inside a key are removed here too.
      for (char ch : key) {
        if (ch != ' ' && ch != '\r' && ch != '\n') compact += ch;
      }
      input += compact + " " + Hex(Str(signer_.string_to_sign())) + "\n";
    }
  }
  int status = -1;
  const std::string theirs = testsupport::RunCommand(
      std::string(testsupport::kPython) + " -c 'import sys,hmac,hashlib,base64\n"
      "for line in sys.stdin:\n"
      "  k, t = line.split()\n"
      "  m = hmac.new(base64.b64decode(k), bytes.fromhex(t), hashlib.sha256).digest()\n"
      "  print(base64.b64encode(m).decode())'",
      input, &status);
  ASSERT_EQ(status, 0);
  std::istringstream lines(theirs);
  std::string line;
  size_t i = 0;
  // python prints results in input order, so the i-th output line belongs to ours[i].
  while (std::getline(lines, line)) {
    ASSERT_LT(i, ours.size());
    EXPECT_EQ(ours[i], line) << "case " << i;
    ++i;
  }
  // A short output would otherwise pass silently, so the line count must equal the number of
  // signatures.
  EXPECT_EQ(i, ours.size());
}

// Sign adds x-ms-date to the caller's header list and leaves the list sorted, with each name
// keeping the case it was given in.
TEST_F(SignerTest, HeadersGoOutSortedWithDate) {
  SignCase c{"",
             "GET",
             std::string(kUrlBase) + "/c",
             {},
             {{"x-ms-version", "2019-02-02"},
              {"Content-Type", "a"},
              {"X-MS-blob-type", "B"},
              {"Accept", "*/*"}},
             -1,
             0,
             ""};
  ByteString out;
  ASSERT_EQ(Sign(c, &out), 0);
  const Pairs expected = {{"Accept", "*/*"},
                          {"Content-Type", "a"},
                          {"X-MS-blob-type", "B"},
                          {"x-ms-date", kDate},
                          {"x-ms-version", "2019-02-02"}};
  EXPECT_EQ(Dump(headers_), expected);
  EXPECT_EQ(Str(signer_.date_text()), kDate);
}

// A key of blanks only signs nothing: Sign returns 0, clears the stale output to empty, yet still
// builds the full string-to-sign.
TEST_F(SignerTest, EmptyKeySendsUnsigned) {
  SignCase c = Cases()[0];
  ByteString out;
  out.SetText("stale");
  EXPECT_EQ(Sign(c, &out, "  "), 0);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Str(signer_.string_to_sign()), c.expected);
}

// A blank account fails with 603 before the date header is added, so headers_ still holds only its
// single entry.
TEST_F(SignerTest, MissingAccountFailsBeforeDating) {
  ByteString out;
  signer_.SetCredentials(" \t", kDevKey);
  Fill(headers_, {{"x-ms-version", "2019-02-02"}});
  EXPECT_EQ(signer_.Sign("GET", kUrlBase, query_, headers_, &out), 603);
  EXPECT_STREQ(owner_.error_text().c_str(), "Account must be specified.");
  EXPECT_EQ(owner_.error_code(), 603);
  EXPECT_EQ(headers_.Count(), 1);
}

// Each key breaks Base64 differently (a '$', a length of 5, padding mid-string, missing padding);
// all return 202, set the same message and leave out empty.
TEST_F(SignerTest, InvalidKeyIsRejected) {
  for (const char* key : {"abc$def=", "abcde", "QUJD=QUJD", "QQ"}) {
    ByteString out;
    EXPECT_EQ(Sign(Cases()[0], &out, key), 202) << key;
    EXPECT_STREQ(owner_.error_text().c_str(),
                 "Invalid AccessKey: The input is not a valid Base-64 string");
    EXPECT_TRUE(out.empty());
  }
}

// Each malformed URL must still sign with status 0 rather than fail.
TEST_F(SignerTest, HostileUrlsAndLargeLists) {
  for (const char* url :
       {"", "?", "no-scheme/path?a=1", "https://h?%", "https://h/p?&&&=x&=", "://"}) {
    ByteString out;
    SignCase c{"", "GET", url, {}, {}, -1, 0, ""};
    EXPECT_EQ(Sign(c, &out), 0) << url;
  }
  // More entries than the inline slots, and values beyond the inline bytes.
  SignCase big{"", "PUT", std::string(kUrlBase) + "/c", {}, {}, -1, 0, ""};
  // Header names run k59 down to k0, so sorting must reverse them; query names cycle q0..q6,
  // giving each name eight or nine repeated values.
  for (int i = 0; i < 60; ++i) {
    big.headers.emplace_back("x-ms-meta-k" + std::to_string(59 - i),
                             std::string(300, 'a' + i % 26));
    big.query.emplace_back("q" + std::to_string(i % 7), std::to_string(i));
  }
  ByteString out;
  ASSERT_EQ(Sign(big, &out), 0);
  const std::string s = Str(signer_.string_to_sign());
  EXPECT_LT(s.find("x-ms-meta-k0:"), s.find("x-ms-meta-k1:"));
  // q0 collects i = 0, 7, ..., 56, which sort as strings, so "7" comes after "56".
  EXPECT_NE(s.find("\nq0:0,14,21,28,35,42,49,56,7\n"), std::string::npos);
}

// ADD_FAILURE is non-fatal, so an unknown name records a failure and returns an empty case.
SignCase CaseNamed(const std::string& name) {
  for (const SignCase& c : Cases()) {
    if (name == c.name) return c;
  }
  ADD_FAILURE() << name;
  return {};
}

TEST_F(SignerTest, OutOfMemoryAtEveryStepLeavesNoSignature) {
  const SignCase c = CaseNamed("HeaderValuesAsSent");
  // Each run rebuilds the same inputs, including a 150-byte marker value, and makes the heap fail
  // its fail_at-th allocation during Sign only.
  auto run = [&](long fail_at, ByteString* out) {
    query_.Clear();
    headers_.Clear();
    Fill(query_, {{"comp", "list"}, {"marker", std::string(150, 'm')}});
    Fill(headers_, c.headers);
    signer_.SetCredentials("acct", kDevKey);
    const long before = win::HeapAllocCount();
    // Zero disables injection, which is why the clean run passes 0.
    win::HeapFailAfter(fail_at);
    const int rc = signer_.Sign("PUT", c.url.c_str(), query_, headers_, out);
    // Reset right after Sign so the next Fill and gtest's own allocations are never failed.
    win::HeapFailAfter(0);
    return std::make_pair(rc, win::HeapAllocCount() - before);
  };
  ByteString clean;
  const auto [clean_rc, allocations] = run(0, &clean);
  ASSERT_EQ(clean_rc, 0);
  ASSERT_GT(allocations, 0);
  int failures = 0;
  // Failing each allocation counted in the clean run, one at a time, exercises every allocation
  // step inside Sign.
  for (long n = 1; n <= allocations; ++n) {
    ByteString out;
    const int rc = run(n, &out).first;
    // A run may still succeed after a failed allocation; its signature must then equal the clean
    // one.
    if (rc == 0) {
      EXPECT_EQ(Str(out), Str(clean)) << n;
      continue;
    }
    ++failures;
    // Any failure surfaces as 200 with no partial signature left in out.
    EXPECT_EQ(rc, 200) << n;
    EXPECT_TRUE(out.empty()) << n;
  }
  // At least one injected failure must reach the caller, or the loop proves nothing.
  EXPECT_GT(failures, 0);
}

// RFC 4231 known answers for the HMAC under the signer.
struct HmacVector {
  std::string key;
  std::string data;
  const char* mac_hex;
};

TEST(HmacSha256Test, Rfc4231Vectors) {
  const std::vector<HmacVector> vectors = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const HmacVector& v : vectors) {
    ByteString key;
    key.Set(v.key.data(), static_cast<int>(v.key.size()));
    ByteString mac;
    ASSERT_EQ(HmacSha256Bytes(key, v.data.data(), static_cast<int>(v.data.size()), &mac), 0);
    EXPECT_EQ(Hex(Str(mac)), v.mac_hex);
    // Fed in pieces, the MAC is the same.
    HmacSha256 h(v.key.data(), v.key.size());
    for (char ch : v.data) h.Update(&ch, 1);
    uint8_t tag[32];
    h.Final(tag);
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(tag), 32)), v.mac_hex);
  }
  // A 64-byte key is used as it is, a 65-byte one through its digest.
  ByteString text_mac;
  ByteString key64;
  key64.Set(std::string(64, 'k').data(), 64);
  // Only the 32-byte length is checked here; this uses the overload that takes a C string as the
  // data.
  ASSERT_EQ(HmacSha256Bytes(key64, "text", &text_mac), 0);
  EXPECT_EQ(text_mac.length(), 32);
}

}  // namespace
}  // namespace tw
