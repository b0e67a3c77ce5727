// The x509-limbo cases through the own engine and the platform path: the suite's verdict bar listed departures.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/crypt32_store.h"
#include "platform/time.h"
#include "tests/support/test_support.h"
#include "tls/peer_chain.h"
#include "tls/tls_certificates.h"

namespace tw {
namespace {

// Lays out each case's roots as a ROOT store folder named by its index; prints per case whether the own engine (o)
// and the platform (p) accept it, whether it departs where none may (name constraints, usage, critical extensions).
constexpr char kLayOut[] = R"(import json,sys,datetime,os,ssl
d={i:l.split()[0] for l in open(sys.argv[3]) for i in l.split(' = ')[0].split()[1:]}
for i,c in enumerate(json.load(open(sys.argv[1]))['testcases']):
  os.makedirs(r:=f'{sys.argv[2]}/{i}/ROOT'); open(r+'/t.pem','w').write('\n'.join(c['trusted_certs']))
  t=c['validation_time'];t=int(datetime.datetime.fromisoformat(t).timestamp()) if t else 0
  w=c['expected_result']=='SUCCESS';p=d.get(c['id'],'')
  g=any(k in c['id'] for k in ('::nc::','eku','critical-extension','ku-')) and c['features']!=['pedantic-webpki-eku']
  s=[ssl.PEM_cert_to_DER_cert(x.strip()).hex() for x in [c['peer_certificate']]+c['untrusted_intermediates']]
  print(c['id'],c['validation_kind'],t,(c['expected_peer_name'] or {}).get('value','-'),int(w!=('o' in p)),
        int(w!=('p' in p)),int(bool(p) and not w and g),*s))";

// One line of the script's output; own and platform already hold the expected verdicts with the
// listed departures applied, and waives is set when a departure falls where none is allowed.
struct Case {
  std::string id, kind, name;
  int64_t at = 0;
  bool own = false, platform = false, waives = false;
  std::vector<ByteString> der;  // the peer's first
};
// Each DER is added to an in-memory store; &leaf is passed only while leaf is still null, so the
// first certificate, the peer's, becomes the leaf.
bool PlatformAccepts(const Case& c) {
  win::HCERTSTORE more = win::CertOpenStore(win::CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  win::PCCERT_CONTEXT leaf = nullptr;
  for (const ByteString& der : c.der)
    win::CertAddEncodedCertificateToStore(more, win::X509_ASN_ENCODING, der.bytes(), der.length(),
                                          win::CERT_STORE_ADD_ALWAYS, leaf ? nullptr : &leaf);
  // FILETIME counts 100 ns ticks from 1601; adding 11644473600 seconds moves a Unix time there, so
  // at = 1 gives (1 + 11644473600) * 10,000,000 = 116,444,736,010,000,000 ticks.
  const uint64_t ticks = (static_cast<uint64_t>(c.at) + 11644473600u) * 10000000u;
  win::FILETIME at{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
  win::CERT_CHAIN_PARA para{sizeof(para), {}};
  win::PCCERT_CHAIN_CONTEXT chain = nullptr;
  const std::u16string host(c.name.begin(), c.name.end());
  const uint32_t auth = c.kind == "CLIENT" ? win::AUTHTYPE_CLIENT : win::AUTHTYPE_SERVER;
  // A peer name of "-" means the case names none, so no host name is given to the policy.
  win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{sizeof(ssl), auth, 0, c.name == "-" ? nullptr : host.c_str()};
  win::CERT_CHAIN_POLICY_PARA policy{sizeof(policy), 0, &ssl};
  win::CERT_CHAIN_POLICY_STATUS status{sizeof(status), 0, -1, -1, nullptr};
  // A case without a validation time passes no time; the policy is checked only when a chain was
  // built, and any nonzero dwError counts as rejection.
  const bool ok = win::CertGetCertificateChain(nullptr, leaf, c.at ? &at : nullptr, more, &para, 0, nullptr, &chain) &&
                  win::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain, &policy, &status) &&
                  status.dwError == 0;
  win::CertFreeCertificateChain(chain);
  win::CertFreeCertificateContext(leaf);
  win::CertCloseStore(more, 0);
  return ok;
}
// Parses the leaf, verifies the chain for the usage the case's kind calls for at the case's time,
// and for server cases with a name also checks the name against the leaf; a parse failure rejects
// the case.
bool OwnAccepts(const Case& c) {
  Certificate leaf;
  const bool client = c.kind == "CLIENT";
  return ParseCertificateDer(c.der[0].data(), c.der[0].length(), &leaf) == kOk &&
         VerifyCertificateChain(c.der[0], c.der, 0, nullptr, client ? kUsageClientAuth : kUsageServerAuth, c.at,
                                client || c.name == "-" ? nullptr : c.name.c_str()) == 0 &&
         (client || c.name == "-" || PeerNameMatches(leaf, c.name.c_str()));
}
TEST(X509Limbo, BothPathsAgreeWithTheSuiteBarListedDepartures) {
  // Holds one numbered folder of roots per case, written by the script.
  const std::string stores = testsupport::MakeTempDir();
  std::istringstream out(testsupport::RunCommand(
      "/usr/bin/python3 -c " + testsupport::ShellQuote(kLayOut) + " " + testsupport::VectorsDir() +
      "/x509-limbo/limbo.json " + stores + " " TW_SOURCE_DIR "/tests/tls/data/x509_limbo_departures.txt"));
  int i = 0;
  // i counts output lines, which follow the script's enumeration, so it also names the case's root
  // folder.
  for (std::string line; std::getline(out, line); ++i) {
    Case c;
    std::istringstream in(line);
    in >> c.id >> c.kind >> c.at >> c.name >> c.own >> c.platform >> c.waives;
    // The remaining tokens are hex DER texts, the peer's first; each hex pair is one byte, hence
    // hex.size() / 2.
    for (std::string hex; in >> hex;) c.der.emplace_back().Set(testsupport::Unhex(hex).data(), int(hex.size() / 2));
    // Set per case so both paths see only that case's roots.
    setenv("TW_CERT_STORES", (stores + "/" + std::to_string(i)).c_str(), 1);
    EXPECT_EQ(OwnAccepts(c), c.own) << "own engine: " << c.id;
    EXPECT_EQ(PlatformAccepts(c), c.platform) << "platform: " << c.id;
    // A departure is allowed to flip a verdict, but never in the name constraint, key usage or
    // critical extension categories the script marks.
    EXPECT_FALSE(c.waives) << c.id << " may not depart";
  }
  // The run must print exactly 208 lines, so a changed vector file or a script that stops early
  // fails here.
  EXPECT_EQ(i, 208);
  testsupport::RemoveTempDir(stores);
  // Unset so later tests do not inherit a single case's root folder.
  unsetenv("TW_CERT_STORES");
}

}  // namespace
}  // namespace tw
