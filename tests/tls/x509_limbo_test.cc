// The x509-limbo cases through both TLS paths' certificate checks: the own engine's (chain, then host) and the
// platform's (chain engine, then SSL policy), against the suite's verdict less the departures listed with their reasons.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "certs/pem_armor.h"
#include "platform/cert_store_files.h"
#include "platform/crypt32_store.h"
#include "platform/time.h"
#include "tests/support/test_support.h"
#include "tls/peer_chain.h"
#include "tls/tls_certificates.h"

namespace tw {
namespace {

// python3 lays out each case's trusted roots as a ROOT store folder of its own, named by its index, and prints the
// case, then its peer's and intermediates' PEM texts ("|" for "\n").
constexpr char kLayOut[] = R"(import json,sys,datetime,os
for i,c in enumerate(json.load(open(sys.argv[1]))['testcases']):
  os.makedirs(f'{sys.argv[2]}/{i}/ROOT'); open(f'{sys.argv[2]}/{i}/ROOT/t.pem','w').write('\n'.join(c['trusted_certs']))
  t=c['validation_time'];n=c['expected_peer_name'] or {'kind':'-','value':'-'}
  print('C',i,c['id'],c['validation_kind'],c['expected_result'],int(datetime.datetime.fromisoformat(t).timestamp()) if t else 0,n['kind'],n['value'],'/'.join(c['features'])+'/')
  [print('S',p.strip().replace('\n','|')) for p in [c['peer_certificate']]+c['untrusted_intermediates']])";

// Where a path (o: own engine, p: platform) departs from the suite: the cases, "=", the reason.
constexpr char kDepartures[] = R"(
op crl::crlnumber-critical crl::crlnumber-missing crl::issuer-missing-crlsign crl::revoked-certificate-with-crl = no revocation check on either path
op cve::cve-2024-0567 rfc5280::nc::nc-forbids-alternate-chain-ica = the valid path is not among those tried
op pathlen::max-chain-depth-0-exhausted pathlen::max-chain-depth-1-exhausted = a verifier's depth limit, which neither path has
op pathlen::validation-ignores-pathlen-in-leaf = libcrypto refuses a path length in a CA at the leaf's place
o pathological::multiple-chains-expired-intermediate = any received certificate out of its validity ends the check (Part 7.125)
op rfc5280::ca-as-leaf = a server's leaf needs a key usage for TLS; a CA's keyCertSign alone is none
op rfc5280::root-and-intermediate-swapped = a trusted certificate that is not self-signed is no anchor
op rfc5280::aki::intermediate-missing-aki rfc5280::aki::leaf-missing-aki rfc5280::pc::ica-noncritical-pc rfc5280::serial::too-long rfc5280::serial::zero rfc5280::ski::intermediate-missing-ski rfc5280::ski::root-missing-ski webpki::aki::root-with-aki-missing-keyidentifier rfc5280::root-non-critical-basic-constraints rfc5280::san::noncritical-with-empty-subject rfc5280::san::underscore-dns = a rule on how CAs issue that libcrypto does not enforce
o rfc5280::san::ip-in-dns webpki::san::san-wildcard-only webpki::san::public-suffix-wildcard-san = the SAN match of Part 6.105 (a star matches dots)
op webpki::cn::case-mismatch webpki::cn::ipv4-hex-mismatch webpki::cn::ipv4-leading-zeros-mismatch webpki::cn::not-in-san webpki::cn::ipv6-non-rfc5952-mismatch webpki::cn::ipv6-uncompressed-mismatch webpki::cn::ipv6-uppercase-mismatch webpki::san::no-san webpki::cn::punycode-not-in-san webpki::cn::utf8-vs-punycode-mismatch = the host may match the CN
o webpki::san::mismatch-apex-subdomain-san = the host may match the CN (Part 7.125 step 6 tries it first)
op webpki::ee-basicconstraints-ca webpki::eku::ee-anyeku webpki::eku::ee-critical-eku webpki::eku::ee-without-eku webpki::eku::root-has-eku webpki::san::san-critical-with-nonempty-subject webpki::v1-cert = a web PKI profile rule; the platform follows RFC 5280
op webpki::forbidden-dsa-leaf webpki::forbidden-dsa-root webpki::forbidden-p192-leaf webpki::forbidden-p192-root webpki::forbidden-rsa-key-not-divisible-by-8-in-leaf webpki::forbidden-rsa-not-divisible-by-8-in-root webpki::forbidden-weak-rsa-in-leaf webpki::forbidden-weak-rsa-key-in-root = no key policy
op webpki::malformed-aia = the authority information access is read on neither path
op webpki::nc::permitted-dns-match-noncritical = RFC 5280 wants name constraints critical (its own case of this chain refuses)
p webpki::san::public-suffix-multi-label-wildcard-san = no public suffix list
op webpki::san::public-suffix-private-namespace-wildcard-san webpki::san::wildcard-embedded-leftmost-san = no public suffix list, and a partial wildcard matches)";
struct Case {
  std::string index, id, kind, expected, name_kind, name, features;
  int64_t at = 0;
  std::vector<std::string> sent;  // the peer's first
};
ByteString Der(const std::string& pem) {
  ByteString der;
  PemDecodeWithLabel(&der, "CERTIFICATE", pem.data(), static_cast<int>(pem.size()));
  return der;
}
bool PlatformAccepts(const Case& c) {
  win::HCERTSTORE more = win::CertOpenStore(win::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (const std::string& pem : c.sent) {
    const ByteString der = Der(pem);
    win::CertAddEncodedCertificateToStore(more, win::X509_ASN_ENCODING, der.bytes(), der.length(), win::CERT_STORE_ADD_ALWAYS, nullptr);
  }
  const ByteString der = Der(c.sent[0]);
  win::PCCERT_CONTEXT leaf = win::CertCreateCertificateContext(win::X509_ASN_ENCODING, der.bytes(), der.length());
  const uint64_t ticks = (static_cast<uint64_t>(c.at) + 11644473600u) * 10000000u;
  win::FILETIME at{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  win::CERT_CHAIN_PARA para{sizeof(para), {}};
  win::PCCERT_CHAIN_CONTEXT chain = nullptr;
  const std::u16string host(c.name.begin(), c.name.end());
  win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), c.kind == "CLIENT" ? win::AUTHTYPE_CLIENT : win::AUTHTYPE_SERVER, 0,
                                            c.name_kind == "-" ? nullptr : host.c_str()};
  win::CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
  win::CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0, -1, -1, nullptr};
  const bool ok = win::CertGetCertificateChain(nullptr, leaf, c.at ? &at : nullptr, more, &para, 0, nullptr, &chain) &&
                  win::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
  win::CertFreeCertificateChain(chain);
  win::CertFreeCertificateContext(leaf);
  win::CertCloseStore(more, 0);
  return ok;
}
bool OwnAccepts(const Case& c) {
  std::vector<ByteString> pems(c.sent.size());
  for (size_t i = 0; i < c.sent.size(); ++i) pems[i].Set(c.sent[i].data(), static_cast<int>(c.sent[i].size()));
  Certificate leaf;
  const ByteString der = Der(c.sent[0]);
  const bool client = c.kind == "CLIENT";
  return ParseCertificateDer(der.data(), der.length(), &leaf) == kOk &&
         VerifyCertificateChain(der, pems, 0, nullptr, client ? kUsageClientAuth : kUsageServerAuth, c.at) == 0 &&
         (client || c.name_kind == "-" || PeerNameMatches(leaf, c.name.c_str()));
}
TEST(X509Limbo, BothPathsAgreeWithTheSuiteBarListedDepartures) {
  const std::string stores = testsupport::MakeTempDir(), departures = kDepartures;
  std::istringstream out(testsupport::RunCommand("/usr/bin/python3 -c " + testsupport::ShellQuote(kLayOut) + " " +
                                                 testsupport::ShellQuote(testsupport::VectorsDir() + "/x509-limbo/limbo.json") + " " + stores));
  std::vector<Case> cases;
  for (std::string tag, line; out >> tag && std::getline(out, line);) {
    if (tag == "C") cases.emplace_back();
    Case& k = cases.back();
    std::replace(line.begin(), line.end(), '|', '\n');
    if (tag == "S") k.sent.push_back(line.substr(1) + "\n");
    else std::istringstream(line) >> k.index >> k.id >> k.kind >> k.expected >> k.at >> k.name_kind >> k.name >> k.features;
  }
  ASSERT_EQ(cases.size(), 208u);
  for (const Case& c : cases) {
    setenv(win::kCertStoresVariable, (stores + "/" + c.index).c_str(), 1);
    const size_t at = departures.find(" " + c.id + " ");
    const std::string paths = at == std::string::npos ? "" : departures.substr(departures.rfind('\n', at) + 1, 2);
    const bool want = c.expected == "SUCCESS";
    EXPECT_EQ(OwnAccepts(c) == want, paths.find('o') == std::string::npos) << "own engine: " << c.id;
    EXPECT_EQ(PlatformAccepts(c) == want, paths.find('p') == std::string::npos) << "platform: " << c.id;
    // A refusal for name constraints, usage or an unknown critical extension is never waived, bar the web PKI
    // profile's stricter usage rules.
    const bool guarded = c.id.find("::nc::") != std::string::npos || c.id.find("eku") != std::string::npos ||
                         c.id.find("critical-extension") != std::string::npos || c.id.find("ku-") != std::string::npos;
    EXPECT_FALSE(!paths.empty() && !want && guarded && c.features != "pedantic-webpki-eku/") << c.id << " may not depart";
  }
  testsupport::RemoveTempDir(stores);
  unsetenv(win::kCertStoresVariable);
}

}  // namespace
}  // namespace tw
