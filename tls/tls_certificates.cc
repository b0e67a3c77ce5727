/*
 * Loads and holds our own certificate selection, builds and parses the Certificate handshake
 * message, checks a peer's certificate, and signs, verifies and encrypts with our own and the
 * peer's keys for the TLS layer. A CertSelection keeps its load inputs in an Impl and answers from
 * a credential whose manager store holds the chosen certificate and key. When the inputs yield a
 * cache key, that credential is shared through the own-credential cache, which also keeps built
 * chains. Peer-side routines work from the leaf's DER alone and parse it again on each call.
 * VerifyPeerCertificate runs its checks in order, keeps the first failure, and lets the host have
 * the last word.
 */
#include "tls/tls_certificates.h"

#include "tls/tls13_key_schedule.h"

#include "certs/cert_chain_engine.h"
#include "certs/cert_create.h"
#include "certs/cert_manager.h"
#include "certs/cert_store.h"
#include "crypto/pubkey/big_number.h"
#include "crypto/pubkey/ec_curve_params.h"
#include "crypto/pubkey/key_exchange.h"
#include "foundation/string_list.h"
#include "certs/security_key_token.h"
#include "crypto/pubkey/ed25519.h"
#include "crypto/pubkey/ed448.h"

#include <cstdio>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "certs/certificate.h"
#include "certs/distinguished_name.h"
#include "certs/host_name_match.h"
#include "certs/oid_names.h"
#include "certs/pem_armor.h"
#include "certs/private_key_reader.h"
#include "crypto/pubkey/dsa_engine.h"
#include "crypto/pubkey/ecdsa.h"
#include "crypto/pubkey/rsa_engine.h"
#include "crypto/symmetric/hash_engine.h"
#include "foundation/file_handle.h"
#include "foundation/text_conversion.h"
#include "tls/own_credential_cache.h"
#include "tls/peer_chain.h"
#include "tls/tls_key_exchange.h"
#include "tls/tls_settings.h"
#include "foundation/span_reader.h"

namespace tw {

namespace {

// Texts handed to error_text or to the host; the kErr and kCode values beside them are the codes
// returned or reported with these texts.
constexpr const char* kNoCertSelected = "No certificate selected.  Please select a certificate first.";
constexpr const char* kInitChainFailed = "Init CertChain Failed.";
constexpr const char* kManagerFailed = "Failed to initialize CertMgr.";
constexpr const char* kOwnChainFailed = "Could not get certificate chain for our certificate";
constexpr int kErrOwnChain = 279;
constexpr const char* kStoreNotOpened = "The certificate store could not be opened (0x2).";
constexpr const char* kStatusOk = "OK";
constexpr const char* kStatusValidity = "A required certificate is not within its validity period.";
constexpr const char* kStatusUntrusted =
    "A certification chain processed correctly but terminated in a root certificate not trusted by the "
    "trust provider.";
constexpr const char* kStatusHostName = "Server name does not match server certificate";
constexpr const char* kErrorVerifying = "Error verifying %s certificate: %4x %s";
constexpr const char* kValidationFailedStatus = "%s certificate validation failed. Aborting connection...";
constexpr const char* kValidationFailedText = "%s certificate validation failed. Connection aborted.";
constexpr const char* kUnrecognizedAlgorithm = "Unrecognized server certificate signature algorithm (%s).";
constexpr const char* kUnsupportedAlgorithm =
    "Unsupported certificate signature algorithm (%s). Supported signature algorithms: %s";

// Returned for a Certificate message body that is malformed or too large for its length prefixes.
constexpr int kErrDecodeError = 50;
constexpr int kCodeNotTimeValid = static_cast<int>(0x800B0101u);
constexpr int kCodeUntrustedRoot = static_cast<int>(0x800B0109u);
// The largest value a 3-byte length prefix can hold; a single certificate entry or the whole list
// above it is refused.
constexpr size_t kMaxU24 = 0xFFFFFF;

// The schemes an RSA key serves; an EC key serves the one of its curve.
constexpr uint16_t kRsaSchemes[] = {0x0401, 0x0501, 0x0601, 0x0804, 0x0805, 0x0806};
// Indexed directly by the key's curve id in FilterSignatureSchemesByKey, so its order must follow
// the curve id numbering from kCurveP256 through kCurveEd448.
constexpr uint16_t kSchemeByCurve[] = {0x0403, 0x0503, 0x0603, 0x0807, 0x0808};

// Certificate signature algorithm names (upper-cased) and what they mean for the TLS 1.2 list.
struct SignatureAlgorithm {
  const char* name;
  const char* key_kind;
  const char* hash;
};
// Compared exactly against the leaf's trimmed, upper-cased signature algorithm name. Several
// spellings map to the same pair. When a client at version 0x0303 has a signature algorithm list,
// a name missing from this table makes it refuse the peer.
constexpr SignatureAlgorithm kSignatureAlgorithms[] = {
    {"SHA1RSA", "rsa", "sha1"},           {"RSA_SHA1", "rsa", "sha1"},
    {"RSA_SHA1RSA", "rsa", "sha1"},       {"RSA_MD5", "rsa", "md5"},
    {"RSA_MD5RSA", "rsa", "md5"},         {"RSA-SHA224", "rsa", "sha224"},
    {"RSA_SHA224RSA", "rsa", "sha224"},   {"RSA-SHA256", "rsa", "sha256"},
    {"RSA_SHA256RSA", "rsa", "sha256"},   {"RSA-SHA384", "rsa", "sha384"},
    {"RSA_SHA384RSA", "rsa", "sha384"},   {"RSA-SHA512", "rsa", "sha512"},
    {"RSA_SHA512RSA", "rsa", "sha512"},   {"DATA_STRUCTURE", "dsa", "sha1"},
    {"DSA-SHA1", "dsa", "sha1"},          {"DSA-WITH-SHA256", "dsa", "sha256"},
    {"ECDSA_SHA1", "ecdsa", "sha1"},      {"ECDSA_SHA224", "ecdsa", "sha224"},
    {"ECDSA-WITH-SHA224", "ecdsa", "sha224"}, {"ECDSA_SHA256", "ecdsa", "sha256"},
    {"ECDSA-WITH-SHA256", "ecdsa", "sha256"}, {"ECDSA_SHA384", "ecdsa", "sha384"},
    {"ECDSA-WITH-SHA384", "ecdsa", "sha384"}, {"ECDSA_SHA512", "ecdsa", "sha512"},
    {"ECDSA-WITH-SHA512", "ecdsa", "sha512"},
};

// The tokens recognised on each side of a "hash-kind" list entry; "all" is also accepted on either
// side.
constexpr const char* kListHashes[] = {"none", "md5", "sha1", "sha224", "sha256", "sha384", "sha512"};
constexpr const char* kListKinds[] = {"anonymous", "rsa", "dsa", "ecdsa"};

struct HashName {
  int id;
  const char* name;
};
constexpr HashName kRsaHashNames[] = {
    {kHashSha1, "SHA1"},     {kHashMd5, "MD5"},       {kHashSha256, "SHA256"}, {kHashSha224, "SHA224"},
    {kHashSha512, "SHA512"}, {kHashSha384, "SHA384"}, {kHashMd5Sha1, "MD5SHA1"},
};

// Gives the name the RSA engine takes for a hash id, or null for an id not in the table; the
// signing and verifying callers turn null into kErrRsaUnknownHash.
const char* RsaHashName(int hash_id) {
  for (const HashName& h : kRsaHashNames) {
    if (h.id == hash_id) return h.name;
  }
  return nullptr;
}

// ASCII-only lower-casing; every byte outside A to Z passes through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Strips spaces and tabs from both ends only. For example, "  sha256\t" gives "sha256", and an
// all-blank string gives "".
std::string TrimBlanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Every separator ends a part, so empty parts survive. For example, "a,,b" gives "a", "", "b".
// Null or empty text gives one empty part, which callers then fail to recognise.
std::vector<std::string> Split(const char* text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  parts.push_back(part);
  return parts;
}


// Writes a big-endian 3-byte length: n = 0x012345 appends 01 23 45. Bits above 24 are dropped,
// which is why callers check against kMaxU24 first.
int AppendU24(ByteString* out, size_t n) {
  const uint8_t b[3] = {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return out->Append(b, 3);
}

// The digest of data with the hash id; below TLS 1.2 a DSA or ECDSA key signs the SHA-1 half.
int DigestFor(int hash_id, bool sha1_half, const uint8_t* data, size_t n, ByteString* out) {
  HashEngine engine;
  int rc = engine.SetAlgorithm(hash_id);
  if (rc == kOk) rc = engine.DigestOf(data, static_cast<int64_t>(n), *out);
  // The MD5SHA1 digest is 16 MD5 bytes followed by 20 SHA-1 bytes, so dropping the first 16 leaves
  // the 20-byte SHA-1 part.
  if (rc == kOk && sha1_half && hash_id == kHashMd5Sha1) out->EraseFront(16);
  return rc;
}

// Every EdDSA signature and check of the TLS layer goes through these two.
int SignEdDsa(const KeyPair& key, const uint8_t* data, size_t n, ByteString* signature) {
  // EdDSA signs the whole message rather than a digest, so callers route here before DigestFor. A
  // key without private bytes, or a key on any other curve, gives kErrTlsKeyUnsupported.
  const EcKeyData& k = key.edwards;
  if (!k.HasPrivate()) return kErrTlsKeyUnsupported;
  if (k.curve_id == kCurveEd25519) {
    return Ed25519Sign(data, n, k.public_bytes.bytes(), k.public_bytes.length(), k.private_bytes.bytes(),
                       k.private_bytes.length(), *signature);
  }
  if (k.curve_id == kCurveEd448) {
    // Ed448 is called with a null, zero-length context.
    return Ed448Sign(data, n, nullptr, 0, k.public_bytes.bytes(), k.public_bytes.length(),
                     k.private_bytes.bytes(), k.private_bytes.length(), *signature);
  }
  return kErrTlsKeyUnsupported;
}
int VerifyEdDsa(const KeyPair& key, const uint8_t* data, size_t n, const uint8_t* signature, size_t sig_length,
                bool* valid) {
  const EcKeyData& k = key.edwards;
  // Only a library result of 1 sets valid. Any other result leaves valid false but still returns
  // kOk, so callers must read valid and not just the return code.
  if (k.curve_id == kCurveEd25519) {
    *valid = Ed25519Verify(data, n, k.public_bytes.bytes(), k.public_bytes.length(), signature,
                           static_cast<int>(sig_length)) == 1;
    return kOk;
  }
  if (k.curve_id == kCurveEd448) {
    *valid = Ed448Verify(data, n, nullptr, 0, k.public_bytes.bytes(), k.public_bytes.length(), signature,
                         static_cast<int>(sig_length)) == 1;
    return kOk;
  }
  return kErrTlsKeyUnsupported;
}

// These two scheme codes route to EdDSA whatever the key type.
bool IsEdDsaScheme(uint16_t scheme) { return scheme == 0x0807 || scheme == 0x0808; }

// A file or content store with no subject gives its first certificate, as "*" does; a system
// store needs a subject.
const char* SubjectToLoad(const ByteString& subject, int32_t type) {
  return subject.empty() && type != cstUser && type != cstMachine ? "*" : subject.c_str();
}

}  // namespace

struct CertSelection::Impl {
  ByteString store;
  int32_t store_type = 0;
  ByteString password;
  ByteString subject;
  ByteString encoded;
  bool loaded = false;
  bool placeholder = false;  // the selection is a bare key with a certificate made for it
  // Owned once loaded; its manager's store holds the selection. A store held in memory shares
  // it with every selection of the same store, read only.
  std::shared_ptr<OwnCredential> credential;
  // True only when the credential came from the own-credential cache or was handed to it; only
  // then are chains looked up on it and kept on it.
  bool shared = false;
  CertStore unloaded;  // what a selection without a manager answers from
  // Text of the last failure, returned by error_text. Unload leaves it in place, so it still
  // explains a failed load; only Load and Release clear it.
  ByteString error;
  // A permanently empty string that der() returns when nothing is selected, so that it can still
  // return a reference.
  ByteString none;

  // The store, the password and an encoded blob may all carry key material.
  ~Impl() {
    // Runs in the destructor, so the secrets are wiped even when no Release came first.
    for (ByteString* secret : {&password, &store, &encoded}) Wipe(*secret);
  }
  static void Wipe(ByteString& s) { WipeBytes(s.bytes(), static_cast<size_t>(s.length())); }

  // Without a credential, every query answers from the empty unloaded store.
  CertStore& certs() { return credential ? credential->manager().store() : unloaded; }
  const CertStore& certs() const { return credential ? credential->manager().store() : unloaded; }
  // Drops only this selection's reference to the credential and keeps the saved inputs, so Load or
  // CopyFrom can rebuild it; a shared credential stays alive for its other holders.
  void Unload() {
    credential.reset();
    shared = false;
    unloaded.Reset();
    loaded = false;
    placeholder = false;
  }
  int MakePlaceholder();
  // Both of these answer null until loaded is set. Load sets loaded last, which is why the checks
  // inside Load go through certs() directly.
  const Certificate* Selected() const { return loaded ? certs().GetCertificate() : nullptr; }
  const KeyPair* Key() const { return loaded ? certs().GetKey() : nullptr; }
  // The selected token item whose key stays on its token, or none.
  const CertificateWithKey* TokenItem() const {
    // A key on a token counts only when the selected entry carries a certificate with key and the
    // token reports a private key. Signing uses this to hand the digest to the token.
    const CertEntry* e = loaded ? certs().entries.SelectedEntry() : nullptr;
    return e != nullptr && e->certificateWithKey && TokenItemHasPrivateKey(*e->certificateWithKey)
               ? e->certificateWithKey.get()
               : nullptr;
  }
  // Records the text and returns the code, so each failure reads as a single return statement.
  int Error(int code, const char* text) {
    error.SetText(text);
    return code;
  }
  // Every certificate the store holds, containers opened, in store order.
  std::vector<const Certificate*> AllCertificates() const;
  int LoadEncoded();
};

std::vector<const Certificate*> CertSelection::Impl::AllCertificates() const {
  std::vector<const Certificate*> out;
  const CertEntryArray& entries = certs().entries.entries;
  for (int i = 0; i < entries.Count(); ++i) {
    const CertEntry* e = entries.At(i);
    // Container entries contribute every certificate they hold, in their own order; any other
    // entry contributes its one certificate, if it has one.
    if (e->pfx) {
      for (int j = 0; j < e->pfx->certificates.Count(); ++j) out.push_back(&e->pfx->certificates.At(j)->certificate);
    } else if (e->p7b) {
      for (int j = 0; j < e->p7b->certificates.Count(); ++j) out.push_back(&e->p7b->certificates.At(j)->certificate);
    } else if (const Certificate* c = e->GetCertificate()) {
      out.push_back(c);
    }
  }
  return out;
}

// A bare key goes out with a self-signed certificate made for it.
int CertSelection::Impl::MakePlaceholder() {
  // Uses the entry at the store's selected index. When that entry has no key there is nothing to
  // make, so it returns kOk and leaves placeholder false.
  CertEntry* entry = certs().entries.entries.At(certs().entries.selected);
  if (entry == nullptr || !entry->key) return kOk;
  CertificateWithKey made;
  int rc = made.key.CopyFrom(*entry->key);
  if (rc == kOk) rc = CreateBareKeyCertificate(&made.key, &made.certificate);
  // The made pair is stored in the entry and its certificate copied into the store's selected
  // slot, so GetCertificate answers with it afterwards.
  if (rc == kOk) rc = entry->SetCertificateWithKey(std::move(made));
  if (rc == kOk) rc = certs().selected.CopyFrom(*entry->GetCertificate());
  // Only a fully successful build marks the selection as a placeholder. That flag keeps it out of
  // the cache and makes chain building start from this certificate alone.
  placeholder = rc == kOk;
  return rc;
}

// An encoded certificate is content only: it is never taken for a file name.
int CertSelection::Impl::LoadEncoded() {
  int32_t detected = 0;
  // Parsing and selection both run against the credential's own store, so the entry lands where
  // Selected and Key look for it.
  int rc = ParseStoreBytes(&certs().entries, encoded.data(), encoded.length(), "", nullptr, &detected, &error);
  if (rc == kOk) rc = SelectEntryBySubject(&certs().entries, "");
  return rc;
}

CertSelection::CertSelection() : impl_(new Impl) {}
CertSelection::~CertSelection() { delete impl_; }

// A non-empty encoded blob takes priority over a store. The store, type, password and subject are
// then left as they were and not used for this load.
int CertSelection::Load(const void* store, int store_length, int32_t store_type, const char* password,
                        const char* subject, const void* encoded, int encoded_length) {
  Impl& s = *impl_;
  const bool with_encoded = encoded != nullptr && encoded_length >= 1;
  int rc = kOk;
  if (!with_encoded) {
    // A negative length marks a C string; a null store gets length 0.
    if (store_length < 0) store_length = store ? static_cast<int>(std::strlen(static_cast<const char*>(store))) : 0;
    // These pointer checks let CopyFrom pass this selection's own buffers without setting a string
    // from itself.
    if (store != s.store.data()) rc = s.store.Set(store, store ? store_length : 0);
    s.store_type = store_type;
    if (rc == kOk && password != s.password.c_str()) rc = s.password.SetText(password ? password : "");
    if (rc == kOk && subject != s.subject.c_str()) rc = s.subject.SetText(subject ? subject : "");
    // The route taken last is the one a copy takes again.
    Impl::Wipe(s.encoded);
    s.encoded.Reset();
  } else if (encoded != s.encoded.data()) {
    rc = s.encoded.Set(encoded, encoded_length);
  }
  if (rc != kOk) return rc;
  // The previous load is dropped only after the new inputs are stored, so a failure to store them
  // leaves the old selection usable.
  s.Unload();
  s.error.Reset();
  std::string key;
  // Only store-based loads get a cache key, so encoded blobs, including every peer certificate,
  // never reach the cache.
  const bool cacheable = !with_encoded && OwnCredentialKey(s.store_type, s.store, s.password, s.subject, &key);
  OwnCredentialClaim claim;
  if (cacheable) {
    // A cache hit reuses a credential another selection already loaded, and all loading is
    // skipped.
    s.credential = claim.FindOrClaim(key);
    if (s.credential != nullptr) {
      s.shared = s.loaded = true;
      return kOk;
    }
  }
  // Allocation is nothrow, so running out of memory ends with kManagerFailed rather than an
  // exception.
  std::unique_ptr<CertificateManager> manager(new (std::nothrow) CertificateManager);
  if (manager != nullptr && manager->Initialize() == kOk) {
    s.credential.reset(new (std::nothrow) OwnCredential(std::move(manager)));
  }
  if (s.credential == nullptr) {
    s.Unload();
    return s.Error(kErrCertSelection, kManagerFailed);
  }
  CertificateManager& m = s.credential->manager();
  if (with_encoded) {
    rc = s.LoadEncoded();
  } else if (s.store_type == 0 && std::strcmp(s.store.c_str(), "MY") == 0 && s.password.empty() &&
             s.subject.empty()) {
    // A type 0 store named "MY" with neither password nor subject counts as no selection at all
    // and is refused before the store is opened.
    rc = s.Error(kErrCertSelection, kNoCertSelected);
  } else {
    m.SetStoreType(s.store_type);
    rc = m.SetStoreBytes(s.store.data(), s.store.length());
    if (rc == kOk) rc = m.SetPassword(s.password.c_str());
    if (rc == kOk) rc = m.LoadCertBySubject(SubjectToLoad(s.subject, s.store_type));
    if (rc != kOk) s.error.SetText(m.error_text().c_str());
  }
  // A store that yields a key but no certificate gets a certificate made for that key, so the
  // selection still has something to send.
  if (rc == kOk && s.certs().GetCertificate() == nullptr && IsBareKeyEntry(s.certs().entries)) {
    rc = s.MakePlaceholder();
  }
  // Even a load that succeeded must end with a certificate; otherwise it fails with the
  // no-selection text.
  if (rc == kOk && s.certs().GetCertificate() == nullptr) rc = s.Error(kErrCertSelection, kNoCertSelected);
  if (rc != kOk) {
    // The generic text is used only when no earlier step left its own error.
    if (s.error.empty()) s.error.SetText(kStoreNotOpened);
    s.Unload();
    return rc;
  }
  s.loaded = true;
  // A certificate made for a bare key is new on every load.
  if (cacheable && !s.placeholder) {
    // Hands the loaded credential to the cache under the key claimed above; from then on, other
    // selections with the same inputs find it.
    claim.Keep(s.credential);
    s.shared = true;
  }
  return kOk;
}

// Copies the other selection's inputs and replays Load with them, rather than taking over its
// credential object.
int CertSelection::CopyFrom(const CertSelection& other) {
  if (&other == this) return kOk;
  const Impl& o = *other.impl_;
  Impl& s = *impl_;
  int rc = s.store.Assign(o.store);
  if (rc == kOk) rc = s.encoded.Assign(o.encoded);
  if (rc == kOk) rc = s.password.Assign(o.password);
  if (rc == kOk) rc = s.subject.Assign(o.subject);
  if (rc != kOk) return rc;
  s.store_type = o.store_type;
  s.Unload();
  // An unloaded source leaves this selection unloaded but holding the same inputs.
  if (!o.loaded) return kOk;
  // Takes the route by whether the source holds an encoded blob, passing this selection's own
  // copies; Load's pointer checks keep those copies in place.
  rc = o.encoded.empty()
           ? Load(s.store.data(), s.store.length(), s.store_type, s.password.c_str(), s.subject.c_str(), nullptr, 0)
           : Load(nullptr, 0, 0, nullptr, nullptr, s.encoded.data(), s.encoded.length());
  // A made certificate is taken as it is, so both sides present the same one.
  if (rc == kOk && o.placeholder) rc = s.certs().CopyFrom(o.certs());
  return rc;
}

void CertSelection::Release() {
  impl_->Unload();
  impl_->error.Reset();
}

bool CertSelection::loaded() const { return impl_->loaded; }

bool CertSelection::has_private_key() const {
  const Certificate* c = impl_->Selected();
  const KeyPair* key = impl_->Key();
  // A token item counts as holding a private key without a key pair being checked here.
  if (c != nullptr && impl_->TokenItem() != nullptr) return true;
  // Otherwise the key must have private parts and match the certificate's public key, so a key for
  // a different certificate gives false.
  return c != nullptr && key != nullptr && key->HasPrivate() && SamePublicKey(*key, c->tbs.publicKey);
}

const ByteString& CertSelection::der() const {
  const Certificate* c = impl_->Selected();
  return c != nullptr ? c->der : impl_->none;
}

// Gives an empty string when nothing is selected; otherwise the name mapped from the certificate's
// public key algorithm OID.
const char* CertSelection::KeyAlgorithm() const {
  const Certificate* c = impl_->Selected();
  return c != nullptr ? KeyAlgorithmName(c->tbs.publicKeyAlgorithm.first.c_str()) : "";
}

namespace {

// The selection's chain as a fresh chain manager builds it.
int BuildOwnChain(const CertSelection::Impl& s, uint32_t flags, OwnChain* out, ByteString* error) {
  // A fresh chain manager is used for each build; nothing of it outlives this call except what is
  // copied into out.
  CertChainManager chain;
  if (chain.Initialize() != kOk) return error->SetText(kInitChainFailed), kErrCertSelection;
  // The caller's ignore flags apply to this build only.
  chain.ignore_flags = flags;
  int rc = kOk;
  // Follows the same route Load took: the encoded blob first, then a made certificate, then the
  // store with the same subject rule.
  if (!s.encoded.empty()) {
    rc = chain.LoadEncodedCert(s.encoded.data(), s.encoded.length());
  } else if (s.placeholder) {
    // The certificate made for a bare key is in no store: it is its own chain.
    ByteString pem;
    rc = PemEncodeBytes("CERTIFICATE", s.certs().GetCertificate()->der, &pem);
    if (rc == kOk) rc = chain.LoadEncodedCert(pem.data(), pem.length());
  } else {
    rc = chain.SetStoreBytes(s.store.data(), s.store.length());
    chain.SetStoreType(s.store_type);
    if (rc == kOk) rc = chain.SetPassword(s.password.c_str());
    if (rc == kOk) rc = chain.LoadCertBySubject(SubjectToLoad(s.subject, s.store_type));
  }
  if (rc == kOk) rc = chain.PerformAction(kActionChain);
  if (rc != kOk) return error->SetText(chain.error_text().c_str()), rc;
  // Copies a StringList into a vector with the same count, stopping at the first copy that fails.
  auto take = [](const StringList& from, std::vector<ByteString>* to) {
    to->resize(static_cast<size_t>(from.Count()));
    for (int i = 0; i < from.Count(); ++i) {
      if ((*to)[static_cast<size_t>(i)].Set(from.Get(i), from.GetLength(i)) != kOk) return kErrOutOfMemory;
    }
    return kOk;
  };
  rc = take(chain.chain_pem, &out->pem);
  if (rc == kOk) rc = take(chain.chain_subjects, &out->subjects);
  if (rc == kOk) rc = take(chain.chain_issuers, &out->issuers);
  if (rc == kOk) rc = take(chain.chain_serials, &out->serials);
  // The status is copied even when a copy above failed; rc tells the caller which happened.
  out->status = chain.chain_status;
  return rc;
}

}  // namespace

// Returns the chain as PEM, or as decoded DER when to_der is set, and can also fill subject,
// issuer and serial lists and a status. certificates is cleared first, while the optional lists
// are appended to.
int CertSelection::GetChain(std::vector<ByteString>* certificates, bool to_der, std::vector<ByteString>* subjects,
                            std::vector<ByteString>* issuers, std::vector<ByteString>* serials, uint32_t* status,
                            uint32_t flags) const {
  certificates->clear();
  Impl& s = *impl_;
  if (!s.loaded) return s.Error(kErrCertSelection, kNoCertSelected);
  OwnChain chain;
  // A shared store's chain is built once, until the system stores or a certificate's validity change.
  std::vector<win::CertStoreFile> files;
  bool found = false;
  std::unique_lock<std::mutex> building;
  // Looks in the cache first without the lock. On a miss, it takes the build lock and looks again,
  // so two callers that miss together build only once. The lock is held through the build and
  // KeepChain, and released when building leaves scope.
  if (s.shared) {
    // The store file list is read before the lookup, so a kept chain is tied to the same snapshot
    // it was checked against.
    files = OwnCredential::StoreFiles();
    found = s.credential->FindChain(flags, files, &chain);
    if (!found) {
      building = std::unique_lock<std::mutex>(s.credential->chain_build_lock());
      found = s.credential->FindChain(flags, files, &chain);
    }
  }
  if (!found) {
    ByteString error;
    const int rc = BuildOwnChain(s, flags, &chain, &error);
    if (rc != kOk) return s.Error(rc, error.c_str());
    // Only shared credentials keep chains; any other selection rebuilds the chain on every call.
    if (s.shared) s.credential->KeepChain(flags, std::move(files), chain);
  }
  int rc = kOk;
  certificates->resize(chain.pem.size());
  for (size_t i = 0; rc == kOk && i < chain.pem.size(); ++i) {
    // Decoding requires each block to carry the CERTIFICATE label; the first failure stops the
    // loop with its code.
    rc = to_der ? PemDecodeWithLabel(&(*certificates)[i], "CERTIFICATE", chain.pem[i].data(), chain.pem[i].length())
                : (*certificates)[i].Assign(chain.pem[i]);
  }
  // Moves entries into the optional outputs, skips outputs that are null, and does nothing once a
  // certificate copy has failed.
  auto take = [&](std::vector<ByteString>& from, std::vector<ByteString>* to) {
    for (size_t i = 0; rc == kOk && to != nullptr && i < from.size(); ++i) to->push_back(std::move(from[i]));
  };
  take(chain.subjects, subjects);
  take(chain.issuers, issuers);
  take(chain.serials, serials);
  if (status != nullptr) *status = chain.status;
  return rc;
}

int CertSelection::GetChainDer(std::vector<ByteString>* out, uint32_t flags) const {
  return GetChain(out, true, nullptr, nullptr, nullptr, nullptr, flags);
}

const ByteString& CertSelection::error_text() const { return impl_->error; }

// This overload has no host, so a failure to build our chain is reported to no one.
int BuildCertificateBody(const CertSelection* own, bool tls13, ByteString* body) {
  return BuildCertificateBody(nullptr, own, tls13, body);
}

// The body holds, under TLS 1.3 only, a one-byte context length and the context; then a 3-byte
// list length and the list. Each entry is a 3-byte length and the DER, plus two zero bytes of
// empty extensions under TLS 1.3. For example, TLS 1.3 with an empty context and one 1000-byte
// certificate gives a list of 3+1000+2 = 1005 bytes and a body of 1+3+1005 = 1009.
int BuildCertificateBody(TlsCertificateHost* host, const CertSelection* own, bool tls13, ByteString* body,
                         const ByteString* request_context) {
  body->Reset();
  const int context_length = request_context != nullptr ? request_context->length() : 0;
  // The context length must fit its one-byte prefix.
  if (context_length > 255) return kErrDecodeError;
  std::vector<ByteString> chain;
  // A chain the shared credential already keeps for sending is used as it is, skipping both the
  // build and the root trimming below.
  const bool kept = own != nullptr && own->loaded() && own->impl()->shared &&
                    own->impl()->credential->FindChainToSend(&chain);
  // A chain that cannot be built is reported to the host but does not abort the message; the leaf
  // alone is sent instead.
  if (!kept && own != nullptr && own->loaded() && own->GetChainDer(&chain, 0) != kOk) {
    if (host != nullptr) host->RaiseError(kErrOwnChain, kOwnChainFailed);
    chain.assign(1, own->der());
  }
  // The root end stays home: the peer must already trust it. An end that is no root is sent,
  // since without it the peer could not link the chain.
  if (!kept && chain.size() >= 2) {
    Certificate last;
    const ByteString& der = chain.back();
    if (ParseCertificateDer(der.data(), der.length(), &last) == kOk && IsSelfSigned(last)) chain.pop_back();
  }
  ByteString list;
  int rc = kOk;
  for (const ByteString& der : chain) {
    // Empty DER entries are skipped. With no loaded selection, chain stays empty and the message
    // carries an empty list.
    if (der.empty()) continue;
    if (static_cast<size_t>(der.length()) > kMaxU24) return kErrDecodeError;
    rc = AppendU24(&list, static_cast<size_t>(der.length()));
    if (rc == kOk) rc = list.AppendString(der);
    if (rc == kOk && tls13) rc = list.Append("\0\0", 2);
    if (rc != kOk) return rc;
  }
  // The summed list must fit its own 3-byte prefix too, even when every entry fit.
  if (static_cast<size_t>(list.length()) > kMaxU24) return kErrDecodeError;
  if (tls13) rc = body->AppendByte(static_cast<uint8_t>(context_length));
  if (rc == kOk && context_length > 0) rc = body->AppendString(*request_context);
  if (rc == kOk) rc = AppendU24(body, static_cast<size_t>(list.length()));
  if (rc == kOk) rc = body->AppendString(list);
  return rc;
}

// Reads the same layout BuildCertificateBody writes. The request context and each entry's
// extensions are read and discarded, every entry must be non-empty, and any bytes after the list
// are refused. An empty list gives no certificates and kOk.
int ParseCertificateBody(const uint8_t* body, size_t length, bool tls13, std::vector<ByteString>* certificates) {
  certificates->clear();
  SpanReader msg(body, length), context, list;
  // certificates is cleared first, so on any decode error the caller can be left with only the
  // entries read before it.
  if (tls13 && !msg.ReadPrefixed(1, &context)) return kErrDecodeError;
  if (!msg.ReadPrefixed(3, &list) || !msg.empty()) return kErrDecodeError;
  while (!list.empty()) {
    SpanReader der, extensions;
    if (!list.ReadPrefixed(3, &der) || der.empty()) return kErrDecodeError;
    if (tls13 && !list.ReadPrefixed(2, &extensions)) return kErrDecodeError;
    ByteString cert;
    const int rc = cert.Set(der.data(), static_cast<int>(der.remaining()));
    if (rc != kOk) return rc;
    certificates->push_back(std::move(cert));
  }
  return kOk;
}

// Keeps, in the order they were named, the schemes from the comma-separated list that the selected
// key can sign with. A single unknown name returns -1 and leaves out empty.
int FilterSignatureSchemesByKey(const CertSelection* own, const char* scheme_names, std::vector<uint16_t>* out) {
  out->clear();
  std::vector<uint16_t> wanted;
  for (const std::string& item : Split(scheme_names, ',')) {
    const int code = SignatureSchemeCode(TrimBlanks(item));
    if (code < 0) return -1;
    wanted.push_back(static_cast<uint16_t>(code));
  }
  const Certificate* c = own != nullptr ? own->impl()->Selected() : nullptr;
  const KeyPair* key = c != nullptr ? &c->tbs.publicKey : nullptr;
  const char* algorithm = own != nullptr ? own->KeyAlgorithm() : "";
  // EC and EdDSA keys each serve only the one scheme tied to their curve, found through the curve
  // id of whichever key part matches the key type.
  const bool curve_key = strcasecmp(algorithm, "IdEcPublicKey") == 0 || strcasecmp(algorithm, "EdDSA") == 0;
  // A DSA key signs no TLS 1.3 scheme at all.
  const bool dsa_key = strcasecmp(algorithm, "DSA") == 0;
  for (uint16_t code : wanted) {
    bool keep = false;
    if (curve_key) {
      const int curve = key->type == kKeyEc ? key->ec.curve_id : key->edwards.curve_id;
      keep = curve >= kCurveP256 && curve <= kCurveEd448 && kSchemeByCurve[curve] == code;
    } else if (!dsa_key) {
      // With no selection the algorithm name is empty, so the RSA set is the one kept.
      for (uint16_t r : kRsaSchemes) keep = keep || r == code;
    }
    if (keep) out->push_back(code);
  }
  return kOk;
}

bool UsesRsaPssSignature(uint16_t version, uint16_t scheme) {
  return version == 0x0304 && (scheme == 0x0804 || scheme == 0x0805 || scheme == 0x0806);
}

// At version 0x0304 these three codes are refused; every other version allows every scheme.
bool Tls13SchemeAllowed(uint16_t version, uint16_t scheme) {
  return version != 0x0304 || (scheme != 0x0401 && scheme != 0x0501 && scheme != 0x0601);
}

// Negative hash ids from Tls13SchemeHash all become -1.
int SignatureSchemeHashId(uint16_t scheme) {
  const int hash_id = Tls13SchemeHash(scheme);
  return hash_id >= 0 ? hash_id : -1;
}

// Each entry must split into exactly two parts around '-', such as "sha256-rsa" or "all-ecdsa";
// any other entry is ignored. Each part is trimmed and lower-cased, then counts only as a known
// token equal to the wanted value, or as "all". The two found flags carry over between entries, so
// the answer is true once both have been seen anywhere in the list.
bool SignatureAlgorithmListAllows(const char* list, const char* hash, const char* key_kind) {
  const std::string want_hash = hash ? hash : "";
  const std::string want_kind = key_kind ? key_kind : "";
  bool hash_found = false, kind_found = false;
  for (const std::string& entry : Split(list, ',')) {
    const std::vector<std::string> parts = Split(entry.c_str(), '-');
    if (parts.size() != 2) continue;
    const std::string h = Lower(TrimBlanks(parts[0]));
    const std::string k = Lower(TrimBlanks(parts[1]));
    for (const char* known : kListHashes) hash_found = hash_found || (h == known && h == want_hash);
    for (const char* known : kListKinds) kind_found = kind_found || (k == known && k == want_kind);
    hash_found = hash_found || h == "all";
    kind_found = kind_found || k == "all";
    if (hash_found && kind_found) return true;
  }
  return false;
}

// The subject text is tried as a common name first. Only if that fails is each subject alternative
// name extension tried in turn, until one matches.
bool PeerNameMatches(const Certificate& leaf, const char* host) {
  bool match = MatchHostToCertCN(leaf.tbs.subjectText.c_str(), host);
  for (int i = 0; !match && i < leaf.tbs.extensions.Count(); ++i) {
    const CertExtension* ext = leaf.tbs.extensions.At(i);
    ByteString san;
    if (ext != nullptr && std::strcmp(ext->oid.c_str(), kOidSubjectAltName) == 0 &&
        SubjectAltNameText(ext->value, true, &san) == kOk) {
      match = MatchHostToCertSAN(san.c_str(), host);
    }
  }
  return match;
}

// Returns 1 only when the host accepts, and 0 on every other path after reporting through the
// host. Validity, chain and host name are checked in that order; each is skipped once an earlier
// one has set code, so code and status describe the first failure.
int VerifyPeerCertificate(TlsCertificateHost& host, CertSelection* peer, const std::vector<ByteString>& certificates) {
  const uint32_t flags = host.SecurityFlags();
  const char* label = host.IsClient() ? "Server" : "Client";
  int code = 0;
  const char* status = kStatusOk;
  // Only the first certificate is loaded into peer; a missing or unparsable leaf leaves leaf null,
  // which is reported as a validity failure.
  const bool readable = !certificates.empty() && peer->Load(nullptr, 0, 0, nullptr, nullptr, certificates[0].data(),
                                                             certificates[0].length()) == kOk;
  const Certificate* leaf = readable ? peer->impl()->Selected() : nullptr;
  // A leaf that does not even parse is refused whatever checks are switched off.
  if (leaf == nullptr ||
      (!(flags & kSecurityNoValidityCheck) &&
       CompareValidity(leaf->tbs.notBefore.c_str(), leaf->tbs.notAfter.c_str()) != 0)) {
    code = kCodeNotTimeValid;
    status = kStatusValidity;
  }
  std::vector<ByteString> pem_list;
  ByteString cert_encoded;
  // Each certificate is PEM-armored for the chain check, and all of them are joined with CRLF into
  // one text for the host. A failure to armor returns 0 without any report.
  for (const ByteString& der : certificates) {
    ByteString pem;
    int rc = PemArmor(&pem, "CERTIFICATE", der.data(), der.length());
    if (rc == kOk && !cert_encoded.empty()) rc = cert_encoded.AppendText("\r\n");
    if (rc == kOk) rc = cert_encoded.AppendString(pem);
    if (rc != kOk) return 0;
    pem_list.push_back(std::move(pem));
  }
  // The host is matched against the common name first: the chain must allow that name.
  const char* named = host.IsClient() && !(flags & kSecurityNoHostCheck) && host.ServerName() ? host.ServerName() : nullptr;
  // The leaf is non-null here, because a null leaf has already set code. The required usage is
  // server or client authentication depending on our role.
  if (code == 0 && VerifyCertificateChain(leaf->der, pem_list, flags, nullptr,
                                             host.IsClient() ? kUsageServerAuth : kUsageClientAuth, 0, named) != 0) {
    code = kCodeUntrustedRoot;
    status = kStatusUntrusted;
  }
  // Only a client checks the host name, and only when the host-name check is not switched off.
  if (host.IsClient() && code == 0 && !(flags & kSecurityNoHostCheck)) {
    if (!PeerNameMatches(*leaf, host.ServerName() ? host.ServerName() : "")) {
      code = kErrCertHostName;
      status = kStatusHostName;
    }
  }
  char text[512];
  const char* list = host.Tls12SignatureAlgorithms();
  // Applies only to a client at 0x0303 with a non-empty list. The leaf's signature algorithm must
  // be both known and allowed, or the connection fails here, before the host's own check and
  // without an alert.
  if (host.IsClient() && leaf != nullptr && list != nullptr && *list && host.NegotiatedVersion() == 0x0303) {
    ByteString name;
    name.SetText(GetSignatureAlgorithmName(leaf));
    name.Trim();
    name.ToUpper();
    if (!name.empty()) {
      const SignatureAlgorithm* algorithm = nullptr;
      for (const SignatureAlgorithm& a : kSignatureAlgorithms) {
        if (std::strcmp(a.name, name.c_str()) == 0) algorithm = &a;
      }
      bool refused = false;
      if (algorithm == nullptr) {
        std::snprintf(text, sizeof text, kUnrecognizedAlgorithm, name.c_str());
        refused = true;
      } else if (!SignatureAlgorithmListAllows(list, algorithm->hash, algorithm->key_kind)) {
        std::snprintf(text, sizeof text, kUnsupportedAlgorithm, name.c_str(), list);
        refused = true;
      }
      if (refused) {
        // A failing Status call ends the call before Fail is reached.
        if (host.Status(text) != kOk) return 0;
        host.Fail(kErrCertHostName, text);
        return 0;
      }
    }
  }
  // A failed check is reported as both a status and a notice; if either report fails, the call
  // returns 0 before the host decides.
  if (code != 0) {
    std::snprintf(text, sizeof text, kErrorVerifying, label, static_cast<unsigned>(code), status);
    if (host.Status(text) != kOk || host.Notice(kErrCertRefused, text) != kOk) return 0;
  }
  // The host can overturn the result in either direction through accept, and a failing host call
  // counts as refusal. kNoLeaf gives the host an empty DER when no leaf parsed.
  bool accept = code == 0;
  static const ByteString kNoLeaf;
  if (host.CheckServerCertificate(cert_encoded, leaf != nullptr ? leaf->der : kNoLeaf, code, status, &accept) !=
      kOk) {
    accept = false;
  }
  if (accept) return 1;
  // On refusal, the alert is sent first, then the status and the failure are reported.
  host.SendFatalAlert(kAlertCertificateUnknown);
  std::snprintf(text, sizeof text, kValidationFailedStatus, label);
  if (host.Status(text) != kOk) return 0;
  std::snprintf(text, sizeof text, kValidationFailedText, label);
  host.Fail(kErrCertRefused, text);
  return 0;
}

// ---- Signatures ----

namespace {

// Parses the peer certificate again on every call and copies out only its public key.
int ReadPeerKey(const ByteString& peer_der, KeyPair* key) {
  Certificate c;
  const int rc = ParseCertificateDer(peer_der.data(), peer_der.length(), &c);
  if (rc != kOk) return rc;
  return key->CopyFrom(c.tbs.publicKey);
}

}  // namespace

// Signs data with the selected private key for the given scheme and hash. EdDSA keys sign the data
// itself, and every other key signs a digest of it. Without a usable private key it returns
// kErrCertSelection.
int SignWithOwnKey(const CertSelection& own, uint16_t scheme, int hash_id, bool pss, const uint8_t* data, size_t n,
                   ByteString* signature) {
  signature->Reset();
  if (!own.has_private_key()) return kErrCertSelection;
  const KeyPair& key = *own.impl()->Key();
  const CertificateWithKey* token = own.impl()->TokenItem();
  // A key held on a token is refused for EdDSA before any hashing takes place.
  if (token != nullptr && (IsEdDsaScheme(scheme) || key.type == kKeyEdwards)) return kErrTlsKeyUnsupported;
  if (IsEdDsaScheme(scheme) || key.type == kKeyEdwards) return SignEdDsa(key, data, n, signature);
  ByteString digest;
  // A non-RSA key gets only the SHA-1 part when hash_id is MD5SHA1.
  int rc = DigestFor(hash_id, key.type != kKeyRsa, data, n, &digest);
  if (rc != kOk) return rc;
  if (token != nullptr) {
    // The key never leaves the token: the token signs the digest.
    ByteString error;
    // The selection's password is passed on to the token.
    return SignDigestWithSecurityKey(*token, own.impl()->password.c_str(), hash_id, pss, digest.bytes(),
                                     static_cast<size_t>(digest.length()), signature, &error);
  }
  switch (key.type) {
    case kKeyRsa: {
      const char* name = RsaHashName(hash_id);
      // PSS cannot run over the combined MD5SHA1 digest, so that pair is refused like an unknown
      // hash.
      if (name == nullptr || (pss && hash_id == kHashMd5Sha1)) return kErrRsaUnknownHash;
      std::unique_ptr<RsaEngine> rsa;
      // The engine is borrowed from the credential and returned only after a signature succeeds;
      // after a failure the unique_ptr destroys it.
      rc = own.impl()->credential->TakeRsa(key.rsa, &rsa);
      if (rc == kOk) rc = rsa->Sign(digest, name, pss, -1, *signature);
      if (rc == kOk) own.impl()->credential->GiveBackRsa(std::move(rsa));
      break;
    }
    case kKeyEc:
      if (pss) return kErrTlsKeyUnsupported;
      rc = EcdsaSign(key.ec, true, digest.bytes(), digest.length(), *signature);
      break;
    case kKeyDsa: {
      if (pss) return kErrTlsKeyUnsupported;
      DsaEngine dsa;
      dsa.set_der_output(true);
      rc = dsa.SetKey(key.dsa);
      if (rc == kOk) rc = dsa.Sign(digest, *signature);
      break;
    }
    default:
      return kErrTlsKeyUnsupported;
  }
  // The digest is wiped after signing, and a failed signature is emptied, so callers never see
  // partial bytes.
  WipeBytes(digest.bytes(), static_cast<size_t>(digest.length()));
  if (rc != kOk) signature->Reset();
  return rc;
}

// valid stays false unless a check runs and succeeds; the return code reports only a failure to
// run the check.
int VerifyWithPeerKey(const ByteString& peer_der, uint16_t scheme, int hash_id, bool pss, const uint8_t* data,
                      size_t n, const uint8_t* signature, size_t sig_length, bool* valid) {
  *valid = false;
  KeyPair key;
  int rc = ReadPeerKey(peer_der, &key);
  if (rc != kOk) return rc;
  if (IsEdDsaScheme(scheme) || key.type == kKeyEdwards) return VerifyEdDsa(key, data, n, signature, sig_length, valid);
  // A length above int range cannot be copied into a ByteString, so the call returns kOk with
  // valid false and such a signature simply fails.
  if (sig_length > static_cast<size_t>(0x7FFFFFFF)) return kOk;
  ByteString digest;
  rc = DigestFor(hash_id, key.type != kKeyRsa, data, n, &digest);
  if (rc != kOk) return rc;
  ByteString sig;
  rc = sig.Set(signature, static_cast<int>(sig_length));
  if (rc != kOk) return rc;
  switch (key.type) {
    case kKeyRsa: {
      const char* name = RsaHashName(hash_id);
      if (name == nullptr || (pss && hash_id == kHashMd5Sha1)) return kErrRsaUnknownHash;
      RsaEngine rsa;
      rc = rsa.SetKey(key.rsa);
      if (rc == kOk) rc = rsa.Verify(digest, name, sig, pss, true, valid);
      return rc;
    }
    case kKeyEc:
      if (pss) return kErrTlsKeyUnsupported;
      return EcdsaVerify(key.ec, digest.bytes(), digest.length(), sig.bytes(), sig.length(), valid);
    case kKeyDsa: {
      if (pss) return kErrTlsKeyUnsupported;
      DsaEngine dsa;
      rc = dsa.SetKey(key.dsa);
      if (rc == kOk) rc = dsa.Verify(digest, sig, valid);
      return rc;
    }
    default:
      return kErrTlsKeyUnsupported;
  }
}

// Names the peer key's kind in lower case, or gives an empty string for an unparsable certificate
// or an unknown key. group is set only for EC keys whose curve id lies from kCurveP256 to
// kCurveP521, and stays 0 otherwise.
const char* PeerKeyKind(const ByteString& peer_der, uint16_t* group) {
  if (group != nullptr) *group = 0;
  KeyPair key;
  if (ReadPeerKey(peer_der, &key) != kOk) return "";
  switch (key.type) {
    case kKeyRsa:
      return "rsa";
    case kKeyDsa:
      return "dsa";
    case kKeyEc: {
      constexpr uint16_t kGroups[] = {23, 24, 25};
      if (group != nullptr && key.ec.curve_id >= kCurveP256 && key.ec.curve_id <= kCurveP521) {
        *group = kGroups[key.ec.curve_id];
      }
      return "ecdsa";
    }
    case kKeyEdwards:
      // An Edwards key on any other curve gives an empty string.
      return key.edwards.curve_id == kCurveEd25519 ? "ed25519" : key.edwards.curve_id == kCurveEd448 ? "ed448" : "";
    default:
      return "";
  }
}

int OwnRsaPrivateOp(const CertSelection& own, const uint8_t* data, size_t n, ByteString* out) {
  out->Reset();
  const KeyPair* key = own.has_private_key() ? own.impl()->Key() : nullptr;
  if (key == nullptr || key->type != kKeyRsa) return kErrTlsKeyUnsupported;
  std::unique_ptr<RsaEngine> rsa;
  // Borrows and returns the credential's RSA engine the same way signing does, giving it back only
  // on success.
  int rc = own.impl()->credential->TakeRsa(key->rsa, &rsa);
  if (rc == kOk) rc = RsaPrivateOpPadded(*rsa, data, n, out);
  if (rc == kOk) own.impl()->credential->GiveBackRsa(std::move(rsa));
  return rc;
}

// The n bytes are copied into a local string for the engine; that copy is wiped whether or not
// encryption succeeded.
int PeerRsaEncrypt(const ByteString& peer_der, const uint8_t* data, size_t n, ByteString* out) {
  KeyPair key;
  int rc = ReadPeerKey(peer_der, &key);
  if (rc != kOk) return rc;
  if (key.type != kKeyRsa) return kErrTlsKeyUnsupported;
  ByteString message;
  rc = message.Set(data, static_cast<int>(n));
  RsaEngine rsa;
  if (rc == kOk) rc = rsa.SetKey(key.rsa);
  if (rc == kOk) rc = rsa.EncryptPkcs1(message, *out);
  WipeBytes(message.bytes(), static_cast<size_t>(message.length()));
  return rc;
}

int PeerEcPoint(const ByteString& peer_der, int* curve_id, ByteString* point) {
  KeyPair key;
  int rc = ReadPeerKey(peer_der, &key);
  if (rc != kOk) return rc;
  if (key.type != kKeyEc || key.ec.X.empty()) return kErrTlsKeyUnsupported;
  *curve_id = key.ec.curve_id;
  // Writes the uncompressed point form: one 0x04 byte, then X, then Y as stored in the key.
  rc = point->SetText("\x04");
  if (rc == kOk) rc = point->AppendString(key.ec.X);
  if (rc == kOk) rc = point->AppendString(key.ec.Y);
  return rc;
}

// ---- What a server's own certificate serves ----

namespace {

// The key kind behind a certificate signature algorithm's OID.
const char* SignerKind(const ByteString& oid) {
  struct Prefix {
    const char* oid;
    const char* kind;
  };
  static constexpr Prefix kPrefixes[] = {
      {"1.2.840.113549.1.1.", "rsa"}, {"1.2.840.10045.4.", "ecdsa"}, {"1.2.840.10040.4.3", "dsa"},
      {"2.16.840.1.101.3.4.3.", "dsa"},
  };
  // Prefixes are tried in order and the first match wins; an OID matching none of them gives an
  // empty string.
  for (const Prefix& p : kPrefixes) {
    if (std::strncmp(oid.c_str(), p.oid, std::strlen(p.oid)) == 0) {
      // Under 2.16.840.1.101.3.4.3: DSA with SHA-2 and SHA-3 (1 to 8), then ECDSA and RSA with SHA-3.
      if (p.oid[0] == '2') {
        // For example, "2.16.840.1.101.3.4.3.10" gives arc 10, which lies in 9 to 12, so "ecdsa";
        // arc 2 gives "dsa" and arc 14 gives "rsa".
        const int arc = std::atoi(oid.c_str() + std::strlen(p.oid));
        return arc <= 8 ? "dsa" : arc <= 12 ? "ecdsa" : "rsa";
      }
      return p.kind;
    }
  }
  return "";
}

// The subject Name element of a certificate's to-be-signed part.
int SubjectNameDer(const Certificate& c, DerCursor* subject) {
  // Walks the to-be-signed SEQUENCE: skips the optional version element, then the four elements
  // named below, and returns the next element through subject.
  DerCursor all(c.tbsDer);
  DerCursor fields;
  uint8_t tag = 0;
  int rc = all.Next(&tag, &fields);
  DerCursor content;
  if (rc == kOk) rc = fields.Peek(&tag, &content);
  // Tag 0xA0 is the context-specific [0] element that holds the version; when it is absent, the
  // serial comes first.
  if (rc == kOk && tag == 0xA0) rc = fields.SkipElements(1);
  // serial, signature, issuer, validity
  if (rc == kOk) rc = fields.SkipElements(4);
  if (rc == kOk) rc = fields.Next(&tag, &content, subject);
  return rc;
}

}  // namespace

// Returns default facts when nothing is selected. kind and group come from parsing the
// certificate's DER as for a peer, and signer from the outer signature algorithm OID.
OwnKeyFacts DescribeOwnKey(const CertSelection& own) {
  OwnKeyFacts facts;
  const Certificate* c = own.impl()->Selected();
  if (c == nullptr) return facts;
  facts.kind = PeerKeyKind(c->der, &facts.group);
  facts.signer = SignerKind(c->outerAlgorithm.first);
  // rsa_bits is filled only for RSA keys and is computed from the modulus bytes N.
  if (c->tbs.publicKey.type == kKeyRsa) {
    BigNumber n;
    n.SetBytes(c->tbs.publicKey.rsa.N);
    facts.rsa_bits = n.BitLength();
  }
  return facts;
}

int OwnEcdhKeyExchange(const CertSelection& own, std::unique_ptr<KeyExchange>* out) {
  const KeyPair* key = own.has_private_key() ? own.impl()->Key() : nullptr;
  if (key == nullptr || key->type != kKeyEc || !key->ec.HasPrivate()) return kErrTlsKeyUnsupported;
  auto kx = std::make_unique<KeyExchange>(1);
  kx->ec_mode = 1;
  if (int rc = kx->own_ec.CopyAll(key->ec); rc != kOk) return rc;
  // Set to eight times the curve's key size in bytes; a 32-byte size gives 256.
  kx->prime_bits = 8 * CurveKeySize(key->ec.curve_id);
  *out = std::move(kx);
  return kOk;
}

// Lists the subject names of the certificates in the PEM text, each preceded by its 2-byte
// big-endian length. Unreadable PEM, blocks that are not certificates, and certificates that do
// not parse are skipped, and the call still returns kOk.
int CaDistinguishedNames(const ByteString& pem_text, size_t limit, ByteString* names, bool* truncated) {
  names->Reset();
  *truncated = false;
  if (pem_text.empty()) return kOk;
  StringList labels;
  StringList headers;
  StringList bodies;
  ByteString error;
  // Failing to read the PEM text returns kOk with an empty list rather than an error.
  if (ReadPemBlocks(pem_text.data(), pem_text.length(), &labels, &headers, &bodies, &error) != kOk) return kOk;
  for (int i = 0; i < bodies.Count(); ++i) {
    if (std::strcmp(labels.Get(i), "CERTIFICATE") != 0) continue;
    Certificate c;
    DerCursor subject;
    if (ParseCertificateDer(bodies.Get(i), bodies.GetLength(i), &c) != kOk || SubjectNameDer(c, &subject) != kOk) {
      continue;
    }
    // Whole names only: the list stops before the first that would pass the limit.
    if (static_cast<size_t>(names->length()) + 2 + subject.size() > limit) {
      *truncated = true;
      break;
    }
    // Worked example: with limit 100 and 60 bytes already listed, a 40-byte name needs 60+2+40 =
    // 102, so the list stops there with truncated set; a 38-byte name would fill exactly 100.
    int rc = names->AppendByte(static_cast<uint8_t>(subject.size() >> 8));
    if (rc == kOk) rc = names->AppendByte(static_cast<uint8_t>(subject.size()));
    if (rc == kOk) rc = names->Append(subject.data(), static_cast<int>(subject.size()));
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace tw
