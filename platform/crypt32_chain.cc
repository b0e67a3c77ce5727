// crypt32's certificate contexts, names and the SSL chain policy, over libcrypto, with the
// trust anchors of the ROOT store (the system bundle and the ROOT folder).
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cert_store_files.h"
#include "platform/crypt32_objects.h"
#include "platform/crypt32_store.h"
#include "platform/openssl_entries.h"
#include "platform/process_tables.h"
#include "platform/time.h"

namespace win {
namespace crypt32 {

namespace {
struct Live {
  std::mutex lock;
  std::set<const void*> objects;
};
}  // namespace

static Live& Objects() {
  static Live* live = new Live;
  return *live;
}

void Track(const void* p, bool add) {
  std::lock_guard<std::mutex> guard(Objects().lock);
  if (add) {
    Objects().objects.insert(p);
  } else {
    Objects().objects.erase(p);
  }
}

bool Tracked(const void* p) {
  std::lock_guard<std::mutex> guard(Objects().lock);
  return Objects().objects.count(p) != 0;
}

CertObject* AsCert(PCCERT_CONTEXT context) {
  if (context == nullptr || !Tracked(context)) return nullptr;
  return reinterpret_cast<CertObject*>(const_cast<CERT_CONTEXT*>(context));
}

std::string Utf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) {
    uint32_t c = *p;
    if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace crypt32

namespace {

using crypt32::AsCert;
using crypt32::CertObject;
using crypt32::StoreObject;
using crypt32::Track;
using crypt32::Tracked;
using crypt32::Utf8;

constexpr int kPurposeSslClient = 1;
constexpr int kPurposeSslServer = 2;
constexpr int kErrorCertExpired = 10;
constexpr int kErrorInvalidPurpose = 26;
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;  // 1970-01-01 in 100 ns units
constexpr uint32_t kErrorBadCertificate = 0x8009310Bu;  // CRYPT_E_ASN1_BADTAG

struct ChainObject {
  CERT_CHAIN_CONTEXT context{};  // first, as above
  CERT_SIMPLE_CHAIN simple{};
  CERT_SIMPLE_CHAIN* simple_list[1] = {&simple};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<CERT_CHAIN_ELEMENT*> element_list;
  std::vector<PCCERT_CONTEXT> certs;  // the chain, leaf first
  std::vector<int> errors;            // libcrypto verification errors met on the way
  bool usage_requested = false;       // the caller named the usage: its errors are the chain's
};

// Certificates of one store file: PEM blocks, or the file as one DER certificate.
void ParseStoreFile(const OpenSslEntries& o, const std::string& bytes,
                    std::vector<OsslX509*>* out) {
  OsslBio* bio = o.BIO_new(o.BIO_s_mem());
  if (bio == nullptr) return;
  o.BIO_write(bio, bytes.data(), static_cast<int>(bytes.size()));
  size_t found = 0;
  while (OsslX509* cert = o.PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    out->push_back(cert);
    ++found;
  }
  o.BIO_free(bio);
  o.ERR_clear_error();
  if (found == 0 && !bytes.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (OsslX509* cert = o.d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) {
      out->push_back(cert);
    }
    o.ERR_clear_error();
  }
}

thread_local std::vector<int>* t_errors = nullptr;
thread_local const OpenSslEntries* t_ossl = nullptr;
thread_local int64_t t_check_time = 0;

// Whether the certificate libcrypto calls expired ends exactly at the check's second, which
// still lies inside its validity period (libcrypto counts it out).
bool EndsThisSecond(OsslStoreCtx* ctx) {
  const crypt32::Crypt32Crypto* x = crypt32::LoadCrypt32Crypto();
  OsslX509* cert = x != nullptr ? x->X509_STORE_CTX_get_current_cert(ctx) : nullptr;
  int64_t second_before = t_check_time - 1;
  return cert != nullptr && x->X509_cmp_time(x->X509_get0_notAfter(cert), &second_before) > 0;
}

// Records every error and lets the verification go on, so the chain is built as far as it
// goes and the policy can leave out the errors the caller ignores.
int RecordError(int ok, OsslStoreCtx* ctx) {
  if (ok == 0 && t_errors != nullptr && t_ossl != nullptr) {
    const int error = t_ossl->X509_STORE_CTX_get_error(ctx);
    if (error != kErrorCertExpired || !EndsThisSecond(ctx)) t_errors->push_back(error);
  }
  return 1;
}

// libcrypto verification errors and the policy error of the same meaning.
struct ErrorMap {
  int error;
  uint32_t policy;
};
constexpr ErrorMap kErrors[] = {
    {2, CERT_E_UNTRUSTEDROOT},   {4, TRUST_E_CERT_SIGNATURE},  {7, TRUST_E_CERT_SIGNATURE},
    {9, CERT_E_EXPIRED},         {10, CERT_E_EXPIRED},         {13, CERT_E_EXPIRED},
    {14, CERT_E_EXPIRED},        {18, CERT_E_UNTRUSTEDROOT},   {19, CERT_E_UNTRUSTEDROOT},
    {20, CERT_E_UNTRUSTEDROOT},  {21, CERT_E_UNTRUSTEDROOT},   {23, CRYPT_E_REVOKED},
    {24, CERT_E_ROLE},           {25, TRUST_E_BASIC_CONSTRAINTS}, {26, CERT_E_WRONG_USAGE},
    {27, CERT_E_UNTRUSTEDROOT},  {28, TRUST_E_EXPLICIT_DISTRUST}, {32, CERT_E_ROLE},
    {34, CERT_E_CRITICAL},       {37, CERT_E_ROLE},            {62, CERT_E_CN_NO_MATCH},
};

uint32_t PolicyError(int error) {
  for (const ErrorMap& m : kErrors) {
    if (m.error == error) return m.policy;
  }
  return CERT_E_CHAINING;
}

// Whether the SECURITY_FLAG_IGNORE_* bits leave this error out.
bool Ignored(uint32_t policy, uint32_t flags) {
  switch (policy) {
    case CERT_E_UNTRUSTEDROOT:
      return (flags & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
    case CERT_E_EXPIRED:
      return (flags & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0;
    case CERT_E_WRONG_USAGE:
      return (flags & SECURITY_FLAG_IGNORE_WRONG_USAGE) != 0;
    case CERT_E_CN_NO_MATCH:
      return (flags & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0;
    default:
      return false;
  }
}

// libcrypto verification errors and the chain's trust error bits.
struct TrustBit {
  int error;
  uint32_t bit;
};
constexpr uint32_t kTrustNotTimeValid = 0x1;
constexpr uint32_t kTrustRevoked = 0x4;
constexpr uint32_t kTrustNotSignatureValid = 0x8;
constexpr uint32_t kTrustNotValidForUsage = 0x10;
constexpr uint32_t kTrustUntrustedRoot = 0x20;
constexpr uint32_t kTrustCyclic = 0x80;
constexpr uint32_t kTrustInvalidExtension = 0x100;
constexpr uint32_t kTrustInvalidPolicyConstraints = 0x200;
constexpr uint32_t kTrustInvalidBasicConstraints = 0x400;
constexpr uint32_t kTrustInvalidNameConstraints = 0x800;
constexpr uint32_t kTrustNotSupportedNameConstraint = 0x1000;
constexpr uint32_t kTrustNotDefinedNameConstraint = 0x2000;
constexpr uint32_t kTrustNotPermittedNameConstraint = 0x4000;
constexpr uint32_t kTrustExcludedNameConstraint = 0x8000;
constexpr uint32_t kTrustPartialChain = 0x10000;
constexpr uint32_t kTrustNoIssuanceChainPolicy = 0x2000000;
constexpr uint32_t kTrustExplicitDistrust = 0x4000000;
constexpr uint32_t kTrustNotSupportedCriticalExt = 0x8000000;
constexpr uint32_t kInfoNameMatchIssuer = 0x4;
constexpr uint32_t kInfoSelfSigned = 0x8;
constexpr TrustBit kTrustBits[] = {
    {2, kTrustPartialChain | kTrustUntrustedRoot}, {4, kTrustNotSignatureValid}, {7, kTrustNotSignatureValid},
    {9, kTrustNotTimeValid},  {10, kTrustNotTimeValid}, {13, kTrustNotTimeValid}, {14, kTrustNotTimeValid},
    {18, kTrustUntrustedRoot}, {19, kTrustUntrustedRoot}, {20, kTrustPartialChain | kTrustUntrustedRoot},
    {21, kTrustPartialChain | kTrustUntrustedRoot}, {22, kTrustPartialChain}, {23, kTrustRevoked},
    {24, kTrustInvalidBasicConstraints}, {25, kTrustInvalidBasicConstraints},
    {kErrorInvalidPurpose, kTrustNotValidForUsage}, {27, kTrustUntrustedRoot}, {28, kTrustExplicitDistrust},
    {32, kTrustInvalidBasicConstraints}, {34, kTrustNotSupportedCriticalExt}, {37, kTrustInvalidBasicConstraints},
    {41, kTrustInvalidExtension}, {42, kTrustInvalidPolicyConstraints}, {43, kTrustNoIssuanceChainPolicy},
    {47, kTrustInvalidNameConstraints | kTrustNotPermittedNameConstraint},
    {48, kTrustInvalidNameConstraints | kTrustExcludedNameConstraint},
    {49, kTrustInvalidNameConstraints | kTrustNotSupportedNameConstraint},
    {51, kTrustInvalidNameConstraints | kTrustNotSupportedNameConstraint},
    {52, kTrustInvalidNameConstraints | kTrustNotSupportedNameConstraint},
    {53, kTrustInvalidNameConstraints | kTrustNotDefinedNameConstraint}, {55, kTrustCyclic},
};

// Usage errors count only when the caller named the usage; without one the chain was built for
// no particular use and the policy check applies them. An error the table does not name still
// leaves the chain untrustworthy: it counts as an invalid extension.
CERT_TRUST_STATUS TrustStatusOf(const std::vector<int>& errors, const std::vector<PCCERT_CONTEXT>& certs,
                                bool usage_requested) {
  CERT_TRUST_STATUS status{0, 0};
  for (int error : errors) {
    if (error == kErrorInvalidPurpose && !usage_requested) continue;
    uint32_t bits = kTrustInvalidExtension;
    for (const TrustBit& t : kTrustBits) {
      if (t.error == error) bits = t.bit;
    }
    status.dwErrorStatus |= bits;
  }
  if (certs.size() > 1) status.dwInfoStatus |= kInfoNameMatchIssuer;
  const CertObject* end = AsCert(certs.back());
  const crypt32::Crypt32Crypto* extra = crypt32::LoadCrypt32Crypto();
  if (end != nullptr && extra != nullptr && extra->X509_check_issued(end->x509, end->x509) == 0) {
    status.dwInfoStatus |= kInfoSelfSigned;
  }
  return status;
}

// The libcrypto purpose of the usage a caller asks for: an SSL client or server; 0 for none.
int RequestedPurpose(const CERT_CHAIN_PARA* para) {
  if (para == nullptr || para->cbSize < sizeof(CERT_CHAIN_PARA)) return 0;
  const CERT_ENHKEY_USAGE& usage = para->RequestedUsage.Usage;
  for (uint32_t i = 0; usage.rgpszUsageIdentifier != nullptr && i < usage.cUsageIdentifier; ++i) {
    const char* oid = usage.rgpszUsageIdentifier[i];
    if (oid != nullptr && std::strcmp(oid, szOID_PKIX_KP_SERVER_AUTH) == 0) return kPurposeSslServer;
    if (oid != nullptr && std::strcmp(oid, szOID_PKIX_KP_CLIENT_AUTH) == 0) return kPurposeSslClient;
  }
  return 0;
}

// ---- The rules of RFC 5280 that libcrypto's verification leaves out ----
constexpr int kErrorInvalidExtension = 41;
constexpr int kErrorPermittedViolation = 47;
constexpr int kErrorExcludedViolation = 48;
constexpr int kErrorConstraintSyntax = 52;
constexpr std::string_view kOidNameConstraints = "\x55\x1D\x1E";
constexpr std::string_view kOidSubjectAltName = "\x55\x1D\x11";
constexpr std::string_view kOidBasicConstraints = "\x55\x1D\x13";
constexpr std::string_view kOidKeyUsage = "\x55\x1D\x0F";
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagRfc822Name = 0x81;
constexpr uint8_t kTagDnsName = 0x82;
constexpr uint8_t kTagPermitted = 0xA0;
constexpr uint8_t kTagExcluded = 0xA1;

// One DER element: its tag and its contents.
struct Der {
  uint8_t tag = 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  const uint8_t* end() const { return p + n; }
  std::string_view text() const { return {reinterpret_cast<const char*>(p), n}; }
};

// The element at *at (before end), moving *at behind it; false when it does not fit.
bool NextDer(const uint8_t** at, const uint8_t* end, Der* out) {
  const uint8_t* p = *at;
  if (end - p < 2) return false;
  out->tag = *p++;
  size_t length = *p++;
  if (length & 0x80) {
    size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || static_cast<size_t>(end - p) < bytes) return false;
    for (length = 0; bytes-- > 0;) length = length << 8 | *p++;
  }
  if (static_cast<size_t>(end - p) < length) return false;
  out->p = p;
  out->n = length;
  *at = p + length;
  return true;
}

// The value (inside its OCTET STRING) of the certificate's extension with this OID.
bool FindExtension(const std::vector<unsigned char>& der, std::string_view oid, Der* value, bool* critical) {
  const uint8_t* at = der.data();
  Der cert, tbs, field, list, extension, id, part;
  if (!NextDer(&at, der.data() + der.size(), &cert)) return false;
  at = cert.p;
  if (!NextDer(&at, cert.end(), &tbs)) return false;
  for (const uint8_t* f = tbs.p; NextDer(&f, tbs.end(), &field);) {
    const uint8_t* l = field.p;
    if (field.tag != 0xA3 || !NextDer(&l, field.end(), &list)) continue;
    for (const uint8_t* e = list.p; NextDer(&e, list.end(), &extension);) {
      const uint8_t* x = extension.p;
      if (!NextDer(&x, extension.end(), &id) || id.text() != oid || !NextDer(&x, extension.end(), &part)) continue;
      *critical = part.tag == 0x01 && part.n == 1 && part.p[0] != 0;
      if (part.tag == 0x01 && !NextDer(&x, extension.end(), &part)) return false;
      const uint8_t* v = part.p;
      return part.tag == 0x04 && NextDer(&v, part.end(), value);
    }
  }
  return false;
}

bool IsCa(const std::vector<unsigned char>& der) {
  Der bc, flag;
  bool critical = false;
  if (!FindExtension(der, kOidBasicConstraints, &bc, &critical)) return false;
  const uint8_t* p = bc.p;
  return NextDer(&p, bc.end(), &flag) && flag.tag == 0x01 && flag.n == 1 && flag.p[0] != 0;
}

bool SignsCertificates(const std::vector<unsigned char>& der) {
  Der ku;
  bool critical = false;
  return FindExtension(der, kOidKeyUsage, &ku, &critical) && ku.tag == 0x03 && ku.n >= 2 && (ku.p[1] & 0x04) != 0;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// A host name of non-empty labels; a SAN's may start with a "*." wildcard label.
bool WellFormedDnsName(std::string_view name) {
  if (name.substr(0, 2) == "*.") name.remove_prefix(2);
  return !name.empty() && name.front() != '.' && name.back() != '.' && name.find("..") == std::string_view::npos;
}

// Whether a wildcard SAN ("*.example.com") covers a name of the excluded subtree ("bar.example.com").
bool WildcardCovers(const std::string& wildcard, const std::string& excluded) {
  if (wildcard.rfind("*.", 0) != 0) return false;
  const std::string suffix = wildcard.substr(1);  // ".example.com"
  if (excluded.size() <= suffix.size() || excluded.compare(excluded.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  return excluded.find('.') == excluded.size() - suffix.size();
}

constexpr std::string_view kOidCommonName = "\x55\x04\x03";
constexpr uint8_t kTagIpAddress = 0x87;

// The texts of the subject's common names.
std::vector<std::string> CommonNames(const std::vector<unsigned char>& der) {
  std::vector<std::string> names;
  const uint8_t* at = der.data();
  Der cert, tbs, field, rdn, attribute, id, value;
  std::vector<Der> fields;
  if (!NextDer(&at, der.data() + der.size(), &cert)) return names;
  at = cert.p;
  if (!NextDer(&at, cert.end(), &tbs)) return names;
  for (const uint8_t* f = tbs.p; NextDer(&f, tbs.end(), &field);) fields.push_back(field);
  // version (optional), serial, signature, issuer, validity, subject
  const size_t subject = !fields.empty() && fields[0].tag == 0xA0 ? 5 : 4;
  if (fields.size() <= subject) return names;
  for (const uint8_t* r = fields[subject].p; NextDer(&r, fields[subject].end(), &rdn);) {
    for (const uint8_t* a = rdn.p; NextDer(&a, rdn.end(), &attribute);) {
      const uint8_t* v = attribute.p;
      if (NextDer(&v, attribute.end(), &id) && id.text() == kOidCommonName && NextDer(&v, attribute.end(), &value)) {
        names.push_back(Lower(value.text()));
      }
    }
  }
  return names;
}

// Whether a common name names the host: the same name, or a left-most label that is a pattern
// over the host's with the same rest. Wider than any host matcher that reads common names.
bool CommonNameNamesHost(const std::string& cn, const std::string& host) {
  if (cn == host) return true;
  const size_t c = cn.find('.'), h = host.find('.');
  const std::string_view cn_rest = c == std::string::npos ? "" : std::string_view(cn).substr(c);
  const std::string_view host_rest = h == std::string::npos ? "" : std::string_view(host).substr(h);
  return cn.substr(0, c).find_first_of("*?[\\") != std::string::npos && cn_rest == host_rest;
}

// Whether a DNS name lies in the subtree of base: the name itself or one below it.
bool InDnsSubtree(std::string_view name, std::string_view base) {
  if (base.empty() || name == base) return true;
  return name.size() > base.size() && name.substr(name.size() - base.size()) == base &&
         name[name.size() - base.size() - 1] == '.';
}

// Whether an address (4 or 16 bytes) lies in an iPAddress subtree (address and mask).
bool InIpSubtree(const unsigned char* ip, size_t n, const Der& base) {
  if (base.n != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    if ((ip[i] & base.p[n + i]) != (base.p[i] & base.p[n + i])) return false;
  }
  return true;
}

// Whether every CA above the leaf allows the name, as it would allow a SAN of the same form: an
// address against its iPAddress subtrees, any other name against its dNSName subtrees.
bool ChainAllowsName(const std::vector<PCCERT_CONTEXT>& certs, const std::string& name) {
  unsigned char ip[16];
  const size_t ip_size = inet_pton(AF_INET, name.c_str(), ip) == 1    ? 4
                         : inet_pton(AF_INET6, name.c_str(), ip) == 1 ? 16
                                                                      : 0;
  const uint8_t form = ip_size != 0 ? kTagIpAddress : kTagDnsName;
  for (size_t i = 1; i < certs.size(); ++i) {
    Der nc, tree, subtree, base;
    bool critical = false;
    if (!FindExtension(AsCert(certs[i])->der, kOidNameConstraints, &nc, &critical)) continue;
    for (const uint8_t* t = nc.p; NextDer(&t, nc.end(), &tree);) {
      bool any = false, inside = false;
      for (const uint8_t* s = tree.p; NextDer(&s, tree.end(), &subtree);) {
        const uint8_t* b = subtree.p;
        if (!NextDer(&b, subtree.end(), &base) || base.tag != form) continue;
        const std::string text = Lower(base.text());
        any = true;
        inside = inside || (ip_size != 0 ? InIpSubtree(ip, ip_size, base)
                                         : InDnsSubtree(name, text) ||
                                               (tree.tag == kTagExcluded && WildcardCovers(name, text)));
      }
      if (tree.tag == kTagPermitted && any && !inside) return false;
      if (tree.tag == kTagExcluded && inside) return false;
    }
  }
  return true;
}

// Name constraints only in a CA, critical, with at least one subtree and no dNSName base with a
// leading period; the leaf's names under a permitted form well formed, and none of its wildcard
// names covering an excluded name; keyCertSign only in a CA.
void CheckProfile(const std::vector<PCCERT_CONTEXT>& certs, std::vector<int>* errors) {
  std::vector<std::string> excluded_dns;
  bool permits_dns = false, permits_mail = false;
  for (size_t i = certs.size(); i-- > 0;) {
    const std::vector<unsigned char>& der = AsCert(certs[i])->der;
    const bool ca = IsCa(der);
    if (SignsCertificates(der) && !ca) errors->push_back(kErrorInvalidExtension);
    Der nc, tree, subtree, base;
    bool critical = false;
    if (!FindExtension(der, kOidNameConstraints, &nc, &critical)) continue;
    bool valid = ca && critical && nc.tag == kTagSequence;
    bool any = false;
    for (const uint8_t* t = nc.p; NextDer(&t, nc.end(), &tree);) {
      valid = valid && (tree.tag == kTagPermitted || tree.tag == kTagExcluded) && tree.n > 0;
      for (const uint8_t* s = tree.p; NextDer(&s, tree.end(), &subtree);) {
        const uint8_t* b = subtree.p;
        if (subtree.tag != kTagSequence || !NextDer(&b, subtree.end(), &base)) {
          valid = false;
          continue;
        }
        any = true;
        valid = valid && !(base.tag == kTagDnsName && base.text().substr(0, 1) == ".");
        if (i == 0) continue;
        permits_dns = permits_dns || (tree.tag == kTagPermitted && base.tag == kTagDnsName);
        permits_mail = permits_mail || (tree.tag == kTagPermitted && base.tag == kTagRfc822Name);
        if (tree.tag == kTagExcluded && base.tag == kTagDnsName) excluded_dns.push_back(Lower(base.text()));
      }
    }
    if (!valid || !any) errors->push_back(kErrorConstraintSyntax);
  }
  Der san, name;
  bool critical = false;
  if (certs.empty() || !FindExtension(AsCert(certs[0])->der, kOidSubjectAltName, &san, &critical)) return;
  for (const uint8_t* g = san.p; NextDer(&g, san.end(), &name);) {
    const std::string text = Lower(name.text());
    if ((name.tag == kTagDnsName && permits_dns && !WellFormedDnsName(text)) ||
        (name.tag == kTagRfc822Name && permits_mail && std::count(text.begin(), text.end(), '@') != 1)) {
      errors->push_back(kErrorPermittedViolation);
    }
    for (const std::string& excluded : excluded_dns) {
      if (name.tag == kTagDnsName && WildcardCovers(text, excluded)) errors->push_back(kErrorExcludedViolation);
    }
  }
}

// The ROOT store's anchors and the CA store's intermediates, read once and kept while no file of
// either store changes. The system bundle is large and a chain needs one or two of its anchors:
// they stay DER, indexed by subject, and only the anchors a chain may link to are made libcrypto
// certificates and put in the trust store (kept for later chains).
struct StoredAnchor {
  std::string der;
  size_t subject_at = 0, subject_length = 0;  // the subject name's element within der
  size_t issuer_at = 0, issuer_length = 0;
  bool added = false;
  std::string_view subject() const { return std::string_view(der).substr(subject_at, subject_length); }
  std::string_view issuer() const { return std::string_view(der).substr(issuer_at, issuer_length); }
};

// The issuer and subject elements of a DER certificate; false when it is not one.
bool LocateNames(StoredAnchor* a) {
  const auto* base = reinterpret_cast<const uint8_t*>(a->der.data());
  const uint8_t* at = base;
  Der cert, tbs, field;
  if (!NextDer(&at, base + a->der.size(), &cert) || cert.tag != 0x30 || at != base + a->der.size()) return false;
  at = cert.p;
  if (!NextDer(&at, cert.end(), &tbs) || tbs.tag != 0x30) return false;
  int index = 0;
  for (const uint8_t* f = tbs.p; index < 6;) {
    const uint8_t* begin = f;
    if (!NextDer(&f, tbs.end(), &field)) return false;
    if (index == 0 && field.tag != 0xA0) ++index;  // no version: the serial comes first
    if (index == 3 || index == 5) {
      if (field.tag != 0x30) return false;
      (index == 3 ? a->issuer_at : a->subject_at) = static_cast<size_t>(begin - base);
      (index == 3 ? a->issuer_length : a->subject_length) = static_cast<size_t>(f - begin);
    }
    ++index;
  }
  return true;
}

// Base64 digit values by character; 0xFF for any other byte.
constexpr std::array<uint8_t, 256> MakeBase64Values() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(digits[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kBase64Values = MakeBase64Values();

// The DER of one PEM block's base64 text; line breaks and blanks are skipped. Every process
// that checks a chain reads the whole system bundle this way, so whole groups of four go at once.
std::string DecodePemBody(const char* p, const char* end) {
  std::string der;
  der.reserve(static_cast<size_t>(end - p) / 4 * 3 + 3);
  uint32_t bits = 0;
  int count = 0;
  while (p < end && *p != '=') {
    if (count == 0 && end - p >= 4) {
      const uint32_t a = kBase64Values[static_cast<uint8_t>(p[0])], b = kBase64Values[static_cast<uint8_t>(p[1])],
                     c = kBase64Values[static_cast<uint8_t>(p[2])], d = kBase64Values[static_cast<uint8_t>(p[3])];
      if ((a | b | c | d) < 64) {
        const uint32_t group = a << 18 | b << 12 | c << 6 | d;
        const char out[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
        der.append(out, 3);
        p += 4;
        continue;
      }
    }
    const uint32_t v = kBase64Values[static_cast<uint8_t>(*p++)];
    if (v >= 64) continue;  // line breaks and blanks
    bits = bits << 6 | v;
    if (++count == 4) {
      const char out[3] = {static_cast<char>(bits >> 16), static_cast<char>(bits >> 8), static_cast<char>(bits)};
      der.append(out, 3);
      count = 0;
    }
  }
  if (count >= 2) der.push_back(static_cast<char>(bits >> (count == 2 ? 4 : 10)));
  if (count == 3) der.push_back(static_cast<char>(bits >> 2));
  return der;
}

// The certificates of one store file as DER: its CERTIFICATE blocks, or the file as one DER
// certificate.
void SplitStoreFile(const std::string& bytes, std::vector<StoredAnchor>* out) {
  size_t found = 0;
  for (size_t at = 0;;) {
    const size_t begin = bytes.find("-----BEGIN ", at);
    if (begin == std::string::npos) break;
    const size_t label_end = bytes.find("-----", begin + 11);
    if (label_end == std::string::npos) break;
    const std::string label = bytes.substr(begin + 11, label_end - begin - 11);
    const size_t end = bytes.find("-----END " + label + "-----", label_end);
    if (end == std::string::npos) break;
    at = end + 14 + label.size();
    if (label != "CERTIFICATE" && label != "X509 CERTIFICATE") continue;
    StoredAnchor a;
    a.der = DecodePemBody(bytes.data() + label_end + 5, bytes.data() + end);
    ++found;
    if (LocateNames(&a)) out->push_back(std::move(a));
  }
  if (found == 0 && !bytes.empty()) {
    StoredAnchor a{bytes};
    if (LocateNames(&a)) out->push_back(std::move(a));
  }
}

struct SystemAnchors {
  const OpenSslEntries* ossl = nullptr;
  std::vector<std::pair<std::string, int64_t>> stamps;  // path, and size and time mixed
  std::vector<OsslX509*> intermediates;
  OsslStore* store = nullptr;
  mutable std::mutex lock;  // over the anchors' added flags and the store's growth
  mutable std::vector<StoredAnchor> anchors;
  std::unordered_multimap<std::string_view, size_t> by_subject;
  ~SystemAnchors() {
    if (store != nullptr) ossl->X509_STORE_free(store);
    for (OsslX509* a : intermediates) ossl->X509_free(a);
  }

  void Add(StoredAnchor& a) const {
    a.added = true;
    const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
    if (OsslX509* x = ossl->d2i_X509(nullptr, &p, static_cast<long>(a.der.size()))) {
      ossl->X509_STORE_add_cert(store, x);
      ossl->X509_free(x);  // the store holds it
    }
    ossl->ERR_clear_error();
  }

  // Puts in the trust store every anchor a path through these certificates may reach: those
  // named by one of their names, and the anchors above those. When none is named, the names may
  // differ only in their encoding, which libcrypto compares loosely: then every anchor goes in.
  void Need(const std::vector<OsslX509*>& certs) const {
    const OpenSslEntries& o = *ossl;
    std::vector<std::string> names;
    for (OsslX509* x : certs) {
      for (OsslName* name : {o.X509_get_issuer_name(x), o.X509_get_subject_name(x)}) {
        const int n = name != nullptr ? o.i2d_X509_NAME(name, nullptr) : -1;
        if (n <= 0) continue;
        std::string der(static_cast<size_t>(n), '\0');
        auto* p = reinterpret_cast<unsigned char*>(der.data());
        if (o.i2d_X509_NAME(name, &p) == n) names.push_back(std::move(der));
      }
    }
    std::lock_guard<std::mutex> guard(lock);
    bool named = false;
    for (size_t k = 0; k < names.size(); ++k) {
      auto [first, last] = by_subject.equal_range(names[k]);
      for (auto it = first; it != last; ++it) {
        named = true;
        StoredAnchor& a = anchors[it->second];
        if (a.added) continue;
        Add(a);
        if (a.issuer() != a.subject()) names.emplace_back(a.issuer());
      }
    }
    if (!named) {
      for (StoredAnchor& a : anchors) {
        if (!a.added) Add(a);
      }
    }
  }
};

std::vector<std::pair<std::string, int64_t>> StoreStamps() {
  std::vector<std::pair<std::string, int64_t>> stamps;
  std::vector<CertStoreFile> files;
  for (const char* name : {"ROOT", "CA"}) {
    ListCertStoreFiles(name, &files);
    for (const CertStoreFile& f : files) stamps.emplace_back(f.path, f.mtime_ns ^ (f.size << 1));
    stamps.emplace_back("", 0);  // between the stores
  }
  return stamps;
}

std::shared_ptr<const SystemAnchors> CurrentAnchors(const OpenSslEntries& o) {
  static std::mutex lock;
  static auto* cached = new std::shared_ptr<const SystemAnchors>;  // lives as long as the process
  auto stamps = StoreStamps();
  {
    std::lock_guard<std::mutex> guard(lock);
    if (*cached != nullptr && (*cached)->ossl == &o && (*cached)->stamps == stamps) return *cached;
  }
  auto fresh = std::make_shared<SystemAnchors>();
  fresh->ossl = &o;
  fresh->stamps = std::move(stamps);
  std::vector<CertStoreFile> files;
  ReadCertStoreFiles("ROOT", &files);
  for (const CertStoreFile& f : files) SplitStoreFile(f.contents, &fresh->anchors);
  for (size_t k = 0; k < fresh->anchors.size(); ++k) fresh->by_subject.emplace(fresh->anchors[k].subject(), k);
  // The CA store's own certificates are intermediates to link through, not anchors.
  ReadCertStoreFiles("CA", &files);
  for (const CertStoreFile& f : files) {
    if (f.path.find("/CA/") != std::string::npos) ParseStoreFile(o, f.contents, &fresh->intermediates);
  }
  fresh->store = o.X509_STORE_new();
  if (fresh->store == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(lock);
  *cached = fresh;
  return fresh;
}

bool IsAddress(const std::string& host) {
  return host.find(':') != std::string::npos ||
         host.find_first_not_of("0123456789.") == std::string::npos;
}

template <class F>
FARPROC Proc(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

}  // namespace

void crypt32::ReadStoreFileCerts(const OpenSslEntries& o, const std::string& bytes, std::vector<OsslX509*>* out) {
  ParseStoreFile(o, bytes, out);
}

PCCERT_CONTEXT NewCertContext(const OpenSslEntries& o, OsslX509* cert,
                              const std::vector<OsslX509*>& with) {
  const int length = o.i2d_X509(cert, nullptr);
  if (length <= 0) return nullptr;
  auto object = std::make_unique<CertObject>();
  object->der.resize(static_cast<size_t>(length));
  unsigned char* p = object->der.data();
  if (o.i2d_X509(cert, &p) != length) return nullptr;
  object->ossl = &o;
  o.X509_up_ref(cert);
  object->x509 = cert;
  for (OsslX509* c : with) {
    o.X509_up_ref(c);
    object->store.certs.push_back(c);
  }
  object->context.dwCertEncodingType = X509_ASN_ENCODING;
  object->context.pbCertEncoded = object->der.data();
  object->context.cbCertEncoded = static_cast<uint32_t>(object->der.size());
  object->context.hCertStore = &object->store;
  crypt32::FillCertInfo(object.get());
  CertObject* raw = object.release();
  Track(raw, true);
  return &raw->context;
}

namespace {

// libcrypto's certificates by their exact encoding: a peer's chain comes again with every
// handshake, and decoding one costs more than checking it. Each entry holds one reference.
class ParsedCertificates {
 public:
  // A new reference to the certificate of exactly these bytes, or null.
  OsslX509* Find(const OpenSslEntries& o, const uint8_t* der, uint32_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = by_der_.find(std::string_view(reinterpret_cast<const char*>(der), n));
    if (it == by_der_.end() || ossl_ != &o) return nullptr;
    o.X509_up_ref(it->second);
    return it->second;
  }
  void Keep(const OpenSslEntries& o, const uint8_t* der, uint32_t n, OsslX509* cert) {
    std::lock_guard<std::mutex> guard(lock_);
    if (ossl_ != &o || by_der_.size() >= kMaxKept) Clear();
    ossl_ = &o;
    std::string key(reinterpret_cast<const char*>(der), n);
    if (by_der_.count(key) != 0) return;
    o.X509_up_ref(cert);
    by_der_.emplace(std::move(key), cert);
  }

 private:
  static constexpr size_t kMaxKept = 64;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  void Clear() {
    for (auto& [der, cert] : by_der_) ossl_->X509_free(cert);
    by_der_.clear();
  }
  std::mutex lock_;
  const OpenSslEntries* ossl_ = nullptr;
  std::unordered_map<std::string, OsslX509*, Hash, std::equal_to<>> by_der_;
};

ParsedCertificates& Parsed() {
  static auto* parsed = new ParsedCertificates;  // lives as long as the process
  return *parsed;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(uint32_t encoding, const uint8_t* encoded,
                                            uint32_t length) {
  const OpenSslEntries* o = LoadOpenSsl();
  if (o == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if ((encoding & X509_ASN_ENCODING) == 0 || encoded == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  OsslX509* cert = Parsed().Find(*o, encoded, length);
  if (cert == nullptr) {
    const unsigned char* p = encoded;
    cert = o->d2i_X509(nullptr, &p, static_cast<long>(length));
    o->ERR_clear_error();
    // Bytes behind the certificate make the encoding invalid, as the platform's decoder says.
    if (cert == nullptr || p != encoded + length) {
      if (cert != nullptr) o->X509_free(cert);
      SetLastError(kErrorBadCertificate);
      return nullptr;
    }
    Parsed().Keep(*o, encoded, length, cert);
  }
  PCCERT_CONTEXT context = NewCertContext(*o, cert, {});
  o->X509_free(cert);
  if (context == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  CertObject* c = AsCert(context);
  if (c == nullptr) return TRUE;
  Track(c, false);
  if (c->cached_provider != 0) CryptReleaseContext(c->cached_provider, 0);
  c->ossl->X509_free(c->x509);
  for (OsslX509* x : c->store.certs) c->ossl->X509_free(x);
  if (c->key != nullptr) c->ossl->EVP_PKEY_free(c->key);
  delete c;
  return TRUE;
}

BOOL CertGetCertificateChain(void* engine, PCCERT_CONTEXT context, void* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, uint32_t flags,
                             void* reserved, PCCERT_CHAIN_CONTEXT* chain) {
  CertObject* leaf = AsCert(context);
  if (leaf == nullptr || chain == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *chain = nullptr;
  const OpenSslEntries& o = *leaf->ossl;
  const std::shared_ptr<const SystemAnchors> system = CurrentAnchors(o);
  if (system == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const std::vector<OsslX509*>& intermediates = system->intermediates;
  OsslStore* store = system->store;
  std::vector<OsslX509*> pool(leaf->store.certs);
  // The additional store is a store handle, or the store a context carries.
  if (crypt32::MemoryStore* more = crypt32::AsStore(additional)) {
    for (PCCERT_CONTEXT c : more->certs) pool.push_back(AsCert(c)->x509);
  } else if (auto* carried = static_cast<StoreObject*>(additional)) {
    pool.insert(pool.end(), carried->certs.begin(), carried->certs.end());
  }
  pool.insert(pool.end(), intermediates.begin(), intermediates.end());
  std::vector<OsslX509*> named(pool);
  named.push_back(leaf->x509);
  system->Need(named);
  auto object = std::make_unique<ChainObject>();
  const int purpose = RequestedPurpose(para);
  object->usage_requested = purpose != 0;
  const crypt32::Crypt32Crypto* extra = crypt32::LoadCrypt32Crypto();
  // The time asked for, else now; set either way, so the expiry second is judged against it.
  int64_t check_time = static_cast<int64_t>(std::time(nullptr));
  if (const auto* at = static_cast<const FILETIME*>(time)) {
    const int64_t ticks = static_cast<int64_t>((uint64_t{at->dwHighDateTime} << 32) | at->dwLowDateTime);
    check_time = (ticks - kFileTimeUnixEpoch) / 10000000;
  }
  // One path from the leaf through the pool: its certificates (libcrypto's, and as contexts) and
  // the errors met on it. False when libcrypto could not start.
  auto attempt = [&](const std::vector<OsslX509*>& from, std::vector<OsslX509*>* path,
                     std::vector<PCCERT_CONTEXT>* certs, std::vector<int>* errors) {
    OsslStoreCtx* ctx = o.X509_STORE_CTX_new();
    OsslStack* untrusted = o.OPENSSL_sk_new_null();
    bool ok = extra != nullptr && ctx != nullptr && untrusted != nullptr;
    for (size_t i = 0; ok && i < from.size(); ++i) o.OPENSSL_sk_push(untrusted, from[i]);
    ok = ok && o.X509_STORE_CTX_init(ctx, store, leaf->x509, untrusted) == 1;
    if (ok) {
      o.X509_STORE_CTX_set_verify_cb(ctx, &RecordError);
      o.X509_STORE_CTX_set_purpose(ctx, purpose != 0 ? purpose : kPurposeSslServer);
      t_check_time = check_time;
      extra->X509_STORE_CTX_set_time(ctx, 0, check_time);
      t_errors = errors;
      t_ossl = &o;
      o.X509_verify_cert(ctx);
      t_errors = nullptr;
      t_ossl = nullptr;
      if (OsslStack* chain_path = o.X509_STORE_CTX_get1_chain(ctx)) {
        for (int i = 0; i < o.OPENSSL_sk_num(chain_path); ++i) {
          auto* x = static_cast<OsslX509*>(o.OPENSSL_sk_value(chain_path, i));
          path->push_back(x);
          if (PCCERT_CONTEXT c = NewCertContext(o, x, {})) certs->push_back(c);
          o.X509_free(x);  // the pool or the store still holds it
        }
        o.OPENSSL_sk_free(chain_path);
      }
    }
    if (untrusted != nullptr) o.OPENSSL_sk_free(untrusted);
    if (ctx != nullptr) o.X509_STORE_CTX_free(ctx);
    o.ERR_clear_error();
    ok = ok && !certs->empty();
    if (ok) CheckProfile(*certs, errors);
    return ok;
  };
  std::vector<OsslX509*> path;
  const bool built = attempt(pool, &path, &object->certs, &object->errors);
  // libcrypto keeps the first path it builds. When that one fails, the paths without one of its
  // intermediates are tried in turn (a few at most), and the first clean one is taken.
  constexpr size_t kMaxRetries = 8;
  for (size_t skip = 1; built && !object->errors.empty() && skip + 1 < path.size() && skip <= kMaxRetries; ++skip) {
    std::vector<OsslX509*> fewer;
    for (OsslX509* x : pool) {
      if (x != path[skip]) fewer.push_back(x);
    }
    if (fewer.size() == pool.size()) continue;
    std::vector<OsslX509*> other_path;
    std::vector<PCCERT_CONTEXT> certs;
    std::vector<int> errors;
    const bool clean = attempt(fewer, &other_path, &certs, &errors) && errors.empty();
    if (clean) std::swap(certs, object->certs);
    if (clean) object->errors.clear();
    for (PCCERT_CONTEXT c : certs) CertFreeCertificateContext(c);
    if (clean) break;
  }
  if (!built) {
    for (PCCERT_CONTEXT c : object->certs) CertFreeCertificateContext(c);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  for (PCCERT_CONTEXT c : object->certs) {
    object->elements.push_back(CERT_CHAIN_ELEMENT{sizeof(CERT_CHAIN_ELEMENT), c});
  }
  for (CERT_CHAIN_ELEMENT& e : object->elements) object->element_list.push_back(&e);
  object->simple = CERT_SIMPLE_CHAIN{sizeof(CERT_SIMPLE_CHAIN),
                                     static_cast<uint32_t>(object->elements.size()),
                                     object->element_list.data()};
  object->context.cbSize = sizeof(CERT_CHAIN_CONTEXT);
  object->context.TrustStatus = TrustStatusOf(object->errors, object->certs, object->usage_requested);
  object->context.cChain = 1;
  object->context.rgpChain = object->simple_list;
  ChainObject* raw = object.release();
  Track(raw, true);
  *chain = &raw->context;
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (chain == nullptr || !Tracked(chain)) return;
  auto* c = reinterpret_cast<ChainObject*>(const_cast<CERT_CHAIN_CONTEXT*>(chain));
  Track(c, false);
  for (PCCERT_CONTEXT cert : c->certs) CertFreeCertificateContext(cert);
  delete c;
}

BOOL CertVerifyCertificateChainPolicy(uintptr_t policy, PCCERT_CHAIN_CONTEXT chain,
                                      const CERT_CHAIN_POLICY_PARA* para,
                                      CERT_CHAIN_POLICY_STATUS* status) {
  if (policy != CERT_CHAIN_POLICY_SSL || chain == nullptr || !Tracked(chain) || status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto* c = reinterpret_cast<const ChainObject*>(chain);
  const auto* ssl = para != nullptr
                        ? static_cast<const SSL_EXTRA_CERT_CHAIN_POLICY_PARA*>(para->pvExtraPolicyPara)
                        : nullptr;
  const uint32_t ignore = ssl != nullptr ? ssl->fdwChecks : 0;
  const bool server = ssl == nullptr || ssl->dwAuthType != AUTHTYPE_CLIENT;
  status->dwError = 0;
  status->lChainIndex = -1;
  status->lElementIndex = -1;
  for (int error : c->errors) {
    uint32_t e = PolicyError(error);
    // Without a named usage the chain was checked for a server; a client's is not held to that.
    if (!server && e == CERT_E_WRONG_USAGE && !c->usage_requested) continue;
    if (!Ignored(e, ignore)) {
      status->dwError = e;
      status->lChainIndex = 0;
      return TRUE;
    }
  }
  if (server && ssl != nullptr && ssl->pwszServerName != nullptr && *ssl->pwszServerName != 0) {
    const std::string host = Utf8(ssl->pwszServerName);
    CertObject* leaf = AsCert(c->certs[0]);
    // A common name that names the host speaks for it as a SAN would: outside the chain's name
    // constraints it is a constraint failure, which no flag waives.
    for (const std::string& cn : CommonNames(leaf->der)) {
      if (CommonNameNamesHost(cn, Lower(host)) && !ChainAllowsName(c->certs, cn)) {
        status->dwError = PolicyError(kErrorPermittedViolation);
        status->lChainIndex = 0;
        status->lElementIndex = 0;
        return TRUE;
      }
    }
    const OpenSslEntries& o = *leaf->ossl;
    const int match = IsAddress(host) ? o.X509_check_ip_asc(leaf->x509, host.c_str(), 0)
                                      : o.X509_check_host(leaf->x509, host.c_str(), host.size(), 0, nullptr);
    if (match != 1 && !Ignored(CERT_E_CN_NO_MATCH, ignore)) {
      status->dwError = CERT_E_CN_NO_MATCH;
      status->lChainIndex = 0;
      status->lElementIndex = 0;
    }
  }
  return TRUE;
}

std::span<const ProcEntry> Crypt32Exports() {
  static const ProcEntry chain[] = {
      {"CertCreateCertificateContext", Proc(&CertCreateCertificateContext)},
      {"CertFreeCertificateContext", Proc(&CertFreeCertificateContext)},
      {"CertNameToStrA", Proc(&CertNameToStrA)},
      {"CertGetCertificateChain", Proc(&CertGetCertificateChain)},
      {"CertFreeCertificateChain", Proc(&CertFreeCertificateChain)},
      {"CertVerifyCertificateChainPolicy", Proc(&CertVerifyCertificateChainPolicy)},
  };
  static const std::vector<ProcEntry>* all = [] {
    auto* v = KeepProcessTable(new std::vector<ProcEntry>(std::begin(chain), std::end(chain)));
    for (const ProcEntry& e : Crypt32StoreExports()) v->push_back(e);
    return v;
  }();
  return *all;
}

}  // namespace win
