// The x509-limbo path-validation cases through both TLS paths' certificate checks: the own
// engine's (chain, then host) and the platform's (chain engine, then SSL policy), each against
// the suite's verdict, less the departures listed with their reasons.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "certs/pem_armor.h"
#include "platform/cert_store_files.h"
#include "platform/crypt32_store.h"
#include "platform/sspi.h"
#include "platform/time.h"
#include "tests/support/test_support.h"
#include "tls/peer_chain.h"
#include "tls/tls_certificates.h"

namespace tw {
namespace {

// Flattened by python3: a "C" line per case, then its "T" (trusted), "U" (untrusted) and "P"
// (peer) certificates as PEM with "|" for the line ends.
constexpr char kFlatten[] = R"(import json,sys,datetime
for c in json.load(open(sys.argv[1]))['testcases']:
  t=c['validation_time'];n=c['expected_peer_name'] or {'kind':'','value':''}
  print('C',c['id'],c['validation_kind'],c['expected_result'],int(datetime.datetime.fromisoformat(t).timestamp()) if t else 0,n['kind'],n['value'] or '-',','.join(c['features']) or '-')
  for k,l in (('T',c['trusted_certs']),('U',c['untrusted_intermediates']),('P',[c['peer_certificate']])):
    for p in l: print(k,p.strip().replace('\n','|')))";

struct Case {
  std::string id, kind, expected, name_kind, name, features;
  int64_t at = 0;
  std::vector<std::string> trusted, sent;  // sent: the peer's first
};

constexpr int kOwn = 1, kPlatform = 2;
// Where a path's verdict departs from the suite's, and why.
constexpr int kBoth = kOwn | kPlatform;
constexpr char kNoRevocation[] = "no revocation check: CRLs reach neither path";
constexpr char kIssuance[] = "a rule on how CAs must issue that libcrypto does not enforce";
constexpr char kCnMatch[] = "the host check matches the subject's CN as well as the SAN (Part 7.125 step 6; the policy's host check the same)";
constexpr char kProfile[] = "a web PKI profile rule: the platform accepts it, as RFC 5280 does";
constexpr char kKeyPolicy[] = "no key size or algorithm policy on either path";
constexpr char kNoSuffixList[] = "no public suffix list on either path";
constexpr char kFirstPath[] = "libcrypto keeps the first path it builds; the valid alternative is not tried";
const std::map<std::string, std::pair<int, const char*>> kDepartures = {
    {"crl::crlnumber-critical", {kBoth, kNoRevocation}},
    {"crl::crlnumber-missing", {kBoth, kNoRevocation}},
    {"crl::issuer-missing-crlsign", {kBoth, kNoRevocation}},
    {"crl::revoked-certificate-with-crl", {kBoth, kNoRevocation}},
    {"cve::cve-2024-0567", {kBoth, kFirstPath}},
    {"pathlen::max-chain-depth-0-exhausted", {kBoth, "a verifier's depth limit, which neither path is given"}},
    {"pathlen::max-chain-depth-1-exhausted", {kBoth, "a verifier's depth limit, which neither path is given"}},
    {"pathlen::validation-ignores-pathlen-in-leaf", {kBoth, "libcrypto refuses a path length in a CA at the leaf's place"}},
    {"pathological::multiple-chains-expired-intermediate",
     {kOwn, "any received certificate outside its validity period ends the check (Part 7.125, chain step 1)"}},
    {"rfc5280::aki::intermediate-missing-aki", {kBoth, kIssuance}},
    {"rfc5280::aki::leaf-missing-aki", {kBoth, kIssuance}},
    {"rfc5280::ca-as-leaf", {kBoth, "a server's leaf must have a key usage for TLS; a CA's keyCertSign alone has none"}},
    {"rfc5280::nc::nc-forbids-alternate-chain-ica", {kBoth, kFirstPath}},
    {"rfc5280::pc::ica-noncritical-pc", {kBoth, kIssuance}},
    {"rfc5280::root-and-intermediate-swapped", {kBoth, "a trusted certificate that is not self-signed is no anchor"}},
    {"rfc5280::root-non-critical-basic-constraints", {kBoth, kIssuance}},
    {"rfc5280::san::ip-in-dns", {kOwn, "the own SAN match reads an address written as a dNSName (Part 6.105)"}},
    {"rfc5280::san::noncritical-with-empty-subject", {kBoth, kIssuance}},
    {"rfc5280::san::underscore-dns", {kBoth, kIssuance}},
    {"rfc5280::serial::too-long", {kBoth, kIssuance}},
    {"rfc5280::serial::zero", {kBoth, kIssuance}},
    {"rfc5280::ski::intermediate-missing-ski", {kBoth, kIssuance}},
    {"rfc5280::ski::root-missing-ski", {kBoth, kIssuance}},
    {"webpki::aki::root-with-aki-missing-keyidentifier", {kBoth, kIssuance}},
    {"webpki::cn::case-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::ipv4-hex-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::ipv4-leading-zeros-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::ipv6-non-rfc5952-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::ipv6-uncompressed-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::ipv6-uppercase-mismatch", {kBoth, kCnMatch}},
    {"webpki::cn::not-in-san", {kBoth, kCnMatch}},
    {"webpki::cn::punycode-not-in-san", {kBoth, kCnMatch}},
    {"webpki::cn::utf8-vs-punycode-mismatch", {kBoth, kCnMatch}},
    {"webpki::ee-basicconstraints-ca", {kBoth, kProfile}},
    {"webpki::eku::ee-anyeku", {kBoth, kProfile}},
    {"webpki::eku::ee-critical-eku", {kBoth, kProfile}},
    {"webpki::eku::ee-without-eku", {kBoth, kProfile}},
    {"webpki::eku::root-has-eku", {kBoth, kProfile}},
    {"webpki::forbidden-dsa-leaf", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-dsa-root", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-p192-leaf", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-p192-root", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-rsa-key-not-divisible-by-8-in-leaf", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-rsa-not-divisible-by-8-in-root", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-weak-rsa-in-leaf", {kBoth, kKeyPolicy}},
    {"webpki::forbidden-weak-rsa-key-in-root", {kBoth, kKeyPolicy}},
    {"webpki::malformed-aia", {kBoth, "the authority information access is not read on either path"}},
    {"webpki::nc::permitted-dns-match-noncritical",
     {kBoth, "RFC 5280 wants name constraints critical (its own case of the same chain expects a refusal)"}},
    {"webpki::san::mismatch-apex-subdomain-san", {kOwn, kCnMatch}},
    {"webpki::san::no-san", {kBoth, kCnMatch}},
    {"webpki::san::public-suffix-multi-label-wildcard-san", {kPlatform, kNoSuffixList}},
    {"webpki::san::public-suffix-private-namespace-wildcard-san", {kBoth, kNoSuffixList}},
    {"webpki::san::public-suffix-wildcard-san", {kOwn, kNoSuffixList}},
    {"webpki::san::san-critical-with-nonempty-subject", {kBoth, kProfile}},
    {"webpki::san::san-wildcard-only", {kOwn, "the own SAN match of Part 6.105 takes a lone \"*\" for any name"}},
    {"webpki::san::wildcard-embedded-leftmost-san", {kBoth, "both paths match a partial wildcard label"}},
    {"webpki::v1-cert", {kBoth, kProfile}},
};

bool PlatformAccepts(const Case& c) {
  std::vector<ByteString> ders(c.sent.size());
  win::HCERTSTORE more = win::CertOpenStore(win::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (size_t i = 0; i < c.sent.size(); ++i) {
    PemDecodeWithLabel(&ders[i], "CERTIFICATE", c.sent[i].data(), static_cast<int>(c.sent[i].size()));
    if (i > 0) win::CertAddEncodedCertificateToStore(more, win::X509_ASN_ENCODING, ders[i].bytes(), ders[i].length(), win::CERT_STORE_ADD_ALWAYS, nullptr);
  }
  win::PCCERT_CONTEXT leaf = win::CertCreateCertificateContext(win::X509_ASN_ENCODING, ders[0].bytes(), ders[0].length());
  const uint64_t ticks = (static_cast<uint64_t>(c.at) + 11644473600u) * 10000000u;
  win::FILETIME at{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  win::CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  win::PCCERT_CHAIN_CONTEXT chain = nullptr;
  const bool built = leaf != nullptr && win::CertGetCertificateChain(nullptr, leaf, c.at ? &at : nullptr, more, &para, 0, nullptr, &chain);
  const std::u16string host(c.name.begin(), c.name.end());
  win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), c.kind == "CLIENT" ? win::AUTHTYPE_CLIENT : win::AUTHTYPE_SERVER, 0,
                                            c.name_kind.empty() ? nullptr : host.c_str()};
  win::CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
  win::CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0, -1, -1, nullptr};
  const bool ok = built && win::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  if (chain != nullptr) win::CertFreeCertificateChain(chain);
  if (leaf != nullptr) win::CertFreeCertificateContext(leaf);
  win::CertCloseStore(more, 0);
  return ok;
}

bool OwnAccepts(const Case& c) {
  std::vector<ByteString> pems(c.sent.size());
  for (size_t i = 0; i < c.sent.size(); ++i) pems[i].Set(c.sent[i].data(), static_cast<int>(c.sent[i].size()));
  Certificate leaf;
  ByteString der;
  const bool client = c.kind == "CLIENT";
  return PemDecodeWithLabel(&der, "CERTIFICATE", pems[0].data(), pems[0].length()) == kOk &&
         ParseCertificateDer(der.data(), der.length(), &leaf) == kOk &&
         VerifyCertificateChain(der, pems, 0, nullptr, client ? kUsageClientAuth : kUsageServerAuth, c.at) == 0 &&
         (client || c.name_kind.empty() || PeerNameMatches(leaf, c.name.c_str()));
}

TEST(X509Limbo, BothPathsAgreeWithTheSuiteBarListedDepartures) {
  std::istringstream flat(testsupport::RunCommand("/usr/bin/python3 -c " + testsupport::ShellQuote(kFlatten) + " " +
                                                  testsupport::ShellQuote(testsupport::VectorsDir() + "/x509-limbo/limbo.json")));
  std::vector<Case> cases;
  for (std::string tag, line; flat >> tag && std::getline(flat, line);) {
    line.erase(0, 1);
    if (tag == "C") {
      cases.emplace_back();
      std::istringstream f(line);
      f >> cases.back().id >> cases.back().kind >> cases.back().expected >> cases.back().at >> cases.back().name_kind >> cases.back().name >> cases.back().features;
      if (cases.back().name_kind == "-") cases.back().name_kind.clear();
      continue;
    }
    for (char& ch : line) ch = ch == '|' ? '\n' : ch;
    std::vector<std::string>& to = tag == "T" ? cases.back().trusted : cases.back().sent;
    to.insert(tag == "P" ? to.begin() : to.end(), line + "\n");
  }
  ASSERT_EQ(cases.size(), 208u);
  const std::string stores = testsupport::MakeTempDir();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A folder of its own per case: the anchors of one never stand for another's.
    const std::string root = stores + "/" + std::to_string(i);
    std::filesystem::create_directories(root + "/ROOT");
    std::string all;
    for (const std::string& t : c.trusted) all += t;
    testsupport::WriteFile(root + "/ROOT/trusted.pem", all);
    setenv(win::kCertStoresVariable, root.c_str(), 1);
    const auto d = kDepartures.find(c.id);
    const int departs = d == kDepartures.end() ? 0 : d->second.first;
    const bool want = c.expected == "SUCCESS";
    EXPECT_EQ(OwnAccepts(c) == want, (departs & kOwn) == 0) << "own engine: " << c.id;
    EXPECT_EQ(PlatformAccepts(c) == want, (departs & kPlatform) == 0) << "platform: " << c.id;
    // A refusal for name constraints, usage or an unknown critical extension is never waived,
    // bar the web PKI profile's own stricter usage rules.
    const bool guarded = c.id.find("::nc::") != std::string::npos || c.id.find("eku") != std::string::npos ||
                         c.id.find("critical-extension") != std::string::npos || c.id.find("ku-") != std::string::npos ||
                         c.id == "webpki::ca-as-leaf";
    EXPECT_FALSE(departs && !want && guarded && c.features != "pedantic-webpki-eku") << c.id << " may not depart";
  }
  testsupport::RemoveTempDir(stores);
}

}  // namespace
}  // namespace tw
