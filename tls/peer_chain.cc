/*
 * Checks a peer's certificate chain. Received PEM texts become ChainRow entries, each checked for
 * validity unless flagged, with repeats of subject, issuer and serial dropped, and a leaf is
 * chosen. With a trusted list, the received rows are linked upward from the leaf through
 * ExtendCertificateChain, and the chain is accepted if any of its certificates equals a trusted
 * one or if the trusted rows extend its end. Without one, the leaf and then the other rows go as
 * one PEM text to a CertChainManager, whose chain must begin with the leaf.
 */
#include "tls/peer_chain.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include "certs/cert_manager.h"
#include "certs/der_reader.h"
#include "certs/distinguished_name.h"
#include "certs/host_name_match.h"
#include "certs/pem_armor.h"
#include "tls/tls_certificates.h"

namespace tw {

namespace {

constexpr int kExtendEnded = 0;
constexpr int kExtendOpen = -1;
constexpr int kValidityFailure = 1;

std::string_view View(const ByteString& s) {
  return std::string_view(s.data(), static_cast<size_t>(s.length()));
}

// CAs between the chain's leaf and a new issuer that are not self-issued.
int CasBelow(const std::vector<ByteString>& chain) {
  int n = 0;
  for (size_t i = 1; i < chain.size(); ++i) {
    Certificate c;
    if (ParseCertificateDer(chain[i].data(), chain[i].length(), &c) == kOk && !IsSelfIssued(c)) {
      ++n;
    }
  }
  return n;
}

// Whether the certificate is outside its validity period at `at` (0: now).
bool OutsideValidity(const Certificate& cert, int64_t at) {
  // A nonzero time is formatted in UTC as YYYYMMDDHHMMSS and compared with the certificate's
  // notBefore and notAfter.
  if (at == 0) return CheckValidity(cert) != 0;
  const time_t t = static_cast<time_t>(at);
  struct tm f {};
  char when[32];
  gmtime_r(&t, &f);
  std::strftime(when, sizeof(when), "%Y%m%d%H%M%S", &f);
  return CompareValidityAt(when, cert.tbs.notBefore.c_str(), cert.tbs.notAfter.c_str()) != 0;
}

// The received certificates as rows: none outside its validity period (unless told), none twice.
int CollectRows(const std::vector<ByteString>& pem_list, uint32_t flags, bool anchors,
                std::vector<ChainRow>* rows, int64_t at = 0) {
  // One failed parse or out-of-period certificate ends the whole collection; of duplicates the
  // first is kept.
  for (const ByteString& pem : pem_list) {
    ChainRow row;
    int rc = MakeChainRow(pem.data(), pem.length(), anchors, &row);
    if (rc != kOk) return rc;
    if (!(flags & kSecurityNoValidityCheck) && OutsideValidity(row.cert, at)) {
      return kValidityFailure;
    }
    bool seen = false;
    for (const ChainRow& r : *rows) {
      seen = seen || (View(r.subject) == View(row.subject) && View(r.issuer) == View(row.issuer) &&
                      View(r.serial) == View(row.serial));
    }
    if (!seen) rows->push_back(std::move(row));
  }
  return kOk;
}

}  // namespace

int MakeChainRow(const void* encoded, int length, bool anchor, ChainRow* row) {
  std::vector<ByteString> ders;
  // Only the first certificate of the text is used; a text with none gives kErrDerMalformed.
  CertificatesOfStoreFile(static_cast<const char*>(encoded), length, &ders);
  if (ders.empty()) return kErrDerMalformed;
  int rc = ParseCertificateDer(ders[0].data(), ders[0].length(), &row->cert);
  if (rc == kOk) rc = row->serial.Assign(row->cert.tbs.serialHex);
  if (rc != kOk) return rc;
  NormalizeDistinguishedName(row->cert.tbs.subjectText.c_str(), &row->subject);
  NormalizeDistinguishedName(row->cert.tbs.issuerText.c_str(), &row->issuer);
  row->anchor = anchor;
  return kOk;
}

int ExtendCertificateChain(ByteString* issuer, ByteString* subject, std::vector<ChainRow>* rows,
                           std::vector<ByteString>* chain) {
  if (chain->empty()) return kExtendOpen;
  Certificate end;
  int rc = ParseCertificateDer(chain->back().data(), chain->back().length(), &end);
  if (rc != kOk) return kExtendOpen;
  while (!rows->empty()) {
    // Recounted each step, since every link adds one certificate below the next issuer.
    const int cas_below = CasBelow(*chain);
    auto next = rows->end();
    for (auto it = rows->begin(); it != rows->end(); ++it) {
      // A name alone links nothing: the row's key must have signed the chain's end.
      if (View(it->subject) == View(*issuer) && View(it->cert.der) != View(chain->back()) &&
          CheckIssuerLink(end, it->cert, cas_below, it->anchor) == 0) {
        next = it;
        break;
      }
    }
    if (next == rows->end()) break;
    chain->push_back(next->cert.der);
    // Taken before the certificate is moved out into `end`.
    const bool ends = next->anchor || IsSelfSigned(next->cert);
    if (issuer->Assign(next->issuer) != kOk || subject->Assign(next->subject) != kOk) {
      return kExtendOpen;
    }
    end = std::move(next->cert);
    rows->erase(next);
    if (ends) return kExtendEnded;
  }
  // Reached when no row links or none remain.
  return IsSelfSigned(end) ? kExtendEnded : kExtendOpen;
}

int VerifyCertificateChain(const ByteString& leaf_der, const std::vector<ByteString>& pem_list,
                           uint32_t flags, const std::vector<ByteString>* trusted_pem, const char* usage,
                           int64_t at, const char* host) {
  std::vector<ChainRow> rows;
  int rc = CollectRows(pem_list, flags, false, &rows, at);
  if (rc != kOk) return rc;
  ChainRow leaf;
  // The leaf is the given DER, else the first received row; with neither, kErrDerIncomplete.
  if (!leaf_der.empty()) {
    rc = MakeChainRow(leaf_der.data(), leaf_der.length(), false, &leaf);
  } else if (!rows.empty()) {
    rc = MakeChainRow(rows.front().cert.der.data(), rows.front().cert.der.length(), false, &leaf);
  } else {
    rc = kErrDerIncomplete;
  }
  if (rc != kOk) return rc;
  // The leaf is checked here too, since leaf_der need not appear in pem_list.
  if (!(flags & kSecurityNoValidityCheck) && OutsideValidity(leaf.cert, at)) {
    return kValidityFailure;
  }

  if (trusted_pem != nullptr) {
    // The leaf links from itself, wherever it stood in the list.
    for (auto it = rows.begin(); it != rows.end();) {
      it = View(it->cert.der) == View(leaf.cert.der) ? rows.erase(it) : it + 1;
    }
    std::vector<ByteString> chain{leaf.cert.der};
    ByteString issuer = leaf.issuer, subject = leaf.subject;
    // The outcome is read from `chain` itself, not from the return value.
    ExtendCertificateChain(&issuer, &subject, &rows, &chain);
    std::vector<ChainRow> trusted;
    // Walks from the chain's end toward the leaf; trusted texts that fail to parse are skipped
    // here.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      for (const ByteString& pem : *trusted_pem) {
        ChainRow t;
        if (MakeChainRow(pem.data(), pem.length(), true, &t) == kOk &&
            View(t.cert.der) == View(*it)) {
          return 0;
        }
      }
    }
    // Here, unlike the loop above, a trusted text that fails to parse or is out of period ends the
    // check.
    rc = CollectRows(*trusted_pem, flags, true, &trusted, at);
    if (rc != kOk) return rc;
    ChainRow last;
    rc = MakeChainRow(chain.back().data(), chain.back().length(), false, &last);
    if (rc != kOk) return rc;
    const size_t before = chain.size();
    ExtendCertificateChain(&last.issuer, &last.subject, &trusted, &chain);
    // Trusted only if at least one trusted row was appended.
    return chain.size() > before ? 0 : static_cast<int>(kChainUntrustedRoot);
  }

  // The platform's chain of the leaf, linked through every received certificate: the chain the
  // peer's certificate is trusted by is the one whose every certificate was checked.
  ByteString pems;
  // The leaf goes first so the text starts with it.
  rc = PemEncodeBytes("CERTIFICATE", leaf.cert.der, &pems);
  for (size_t i = 0; rc == kOk && i < rows.size(); ++i) {
    if (View(rows[i].cert.der) == View(leaf.cert.der)) continue;  // the leaf heads the text already
    ByteString pem;
    rc = PemEncodeBytes("CERTIFICATE", rows[i].cert.der, &pem);
    if (rc == kOk) rc = pems.AppendString(pem);
  }
  CertChainManager manager;
  if (rc == kOk) rc = manager.Initialize();
  if (rc != kOk) return rc;
  manager.ignore_flags = flags;
  manager.chain_usage = usage;
  manager.chain_time = at;
  // chain_host is set only when the host matches the leaf's common name.
  if (host != nullptr && MatchHostToCertCN(leaf.cert.tbs.subjectText.c_str(), host)) manager.chain_host = host;
  manager.SetStoreType(cstPEMKeyBlob);  // the chain links through the text's certificates
  rc = manager.LoadEncodedCert(pems.data(), pems.length());
  if (rc == kOk) rc = manager.PerformAction(kActionChain);
  if (rc != kOk) return rc;
  // The chain must start at the leaf: a store that selected another certificate proves nothing.
  ByteString first;
  if (manager.chain_pem.Count() == 0 ||
      PemDecodeWithLabel(&first, "CERTIFICATE", manager.chain_pem.Get(0), manager.chain_pem.GetLength(0)) != kOk ||
      View(first) != View(leaf.cert.der)) {
    return static_cast<int>(kChainUntrustedRoot);
  }
  // The manager's chain status word is returned as is; 0 means trusted.
  return static_cast<int>(manager.chain_status);
}

}  // namespace tw
