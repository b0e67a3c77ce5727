// The platform TLS path of TlsClient: SChannel through the SSPI table of secur32, the server
// certificate checked through crypt32's SSL chain policy and the owner's decision.
#include <algorithm>
#include <cstring>
#include <string>

#include "certs/key_provider.h"
#include "certs/pem_armor.h"
#include "foundation/text_conversion.h"
#include "net/name_resolution.h"
#include "net/tls_client.h"
#include "platform/codepage.h"
#include "tls/schannel_algorithms.h"

namespace tw {
namespace {

// Context requirement flags passed to every InitializeSecurityContextA call in this path: start,
// step, alert and shutdown. ISC_REQ_ALLOCATE_MEMORY makes the provider allocate each output token,
// which is why every non-null out buffer below is handed back through FreeContextBuffer.
constexpr uint32_t kRequirements = win::ISC_REQ_REPLAY_DETECT | win::ISC_REQ_SEQUENCE_DETECT |
                                   win::ISC_REQ_CONFIDENTIALITY | win::ISC_REQ_ALLOCATE_MEMORY |
                                   win::ISC_REQ_EXTENDED_ERROR | win::ISC_REQ_STREAM;
// Cap on ALG_ID entries taken from the cipher suite list. Entries past this count are dropped, as
// are names FindCalgName does not recognise.
constexpr int kMaxAlgorithms = 32;
// Description code sent with a warning alert when the server asks to renegotiate while
// ssl_enable_renegotiation_ is off.
constexpr uint32_t kNoRenegotiationAlert = 100;
// A bit of ssl_security_flags_ that this code reads itself. When it is set, no server name goes to
// the SSL policy check, and it is cleared before the flags become fdwChecks.
constexpr uint32_t kOmitServerName = 0x80000000u;
// Size of the stack buffer into which CertNameToStrA writes each subject or issuer name; both
// names share one buffer in turn.
constexpr int kNameBufferSize = 2000;
// The owner's answer starts as "refused" unless the chain check passes.
constexpr int kAcceptPreset = 0;

// Status lines and printf-style formats for the log and error texts. The %d and 0x%x slots take
// byte counts and SECURITY_STATUS or Win32 codes.
constexpr char kTextStarting[] = "Starting secure channel handshake.";
constexpr char kTextNoAlpn[] =
    "WARNING: The ALPN extension is not supported on this system. The ALPN extension is only "
    "supported on Windows 8.1/Windows Server 2012 or later.";
constexpr char kFormatSendingHandshake[] = "Sending %d bytes of handshake data.";
constexpr char kFormatSendingHandshakeBytes[] = "Sending %d handshake bytes.";
constexpr char kFormatReceivingHandshake[] = "Receiving %d bytes of handshake data.";
constexpr char kFormatCredentials[] = "Could not acquire security credentials: error 0x%x.";
constexpr char kFormatHandshakeError[] = "error during handshake[%d]: 0x%x";
constexpr char kTextOversized[] =
    "Error in response record: The server returned a record larger than the maximum supported "
    "size (16K).";
constexpr char kTextCertRefusedStatus[] = "Server certificate verification failed. Aborting connection...";
constexpr char kTextCertRefused[] = "Server certificate verification failed. Connection aborted.";
constexpr char kTextClientCertRequested[] = "Client certificate requested from server.";
constexpr char kTextClientCertMissing[] = "Client certificate is not specified.";
constexpr char kFormatNoServerCert[] = "can't find server certificate (error 0x%x)";
constexpr char kFormatVerifyError[] = "error verifying server certificate: 0x%x";
constexpr char kTextNameMismatch[] = "Server name does not match server certificate.";
constexpr char kTextNoChain[] = "can't get certificate chain (error ";
constexpr char kTextNoPolicy[] = "Can't verify certificate chain (error ";
constexpr char kTextOutOfMemory[] = "Out of memory.";
constexpr char kTextOutOfMemoryAbort[] = "Out of memory. Aborting connection...";
constexpr char kTextNoConnectionInfo[] = "Connection info not available.";
constexpr char kFormatEncrypt[] = "error encrypting data 0x%x.";
constexpr char kFormatDecrypt[] = "error decrypting data (error 0x%x)";
constexpr char kTextPeerEnded[] = "Server signaled end of session.";
constexpr char kTextRenegotiationOff[] =
    "Renegotiate is disabled. Send NO_RENEGOTIATION alert message.";
constexpr char kTextParsed[] = "Parsed";
constexpr char kFormatSelectedVersion[] = "Selected TLS Version: %s";
constexpr char kTextSelectedSuite[] = "Selected Cipher Suite: ";

// Pairs a chain-policy error code with the text that SchannelChainCheck appends to the certificate
// status after the hex code.
struct PolicyText {
  uint32_t code;
  const char* text;
};
constexpr PolicyText kPolicyTexts[] = {
    {win::TRUST_E_CERT_SIGNATURE, "The signature of the certificate cannot be verified."},
    {win::CRYPT_E_REVOCATION_OFFLINE,
     "Since the revocation server was offline, the called function was not able to complete the "
     "revocation check."},
    {win::CRYPT_E_REVOKED, "The certificate or signature has been revoked."},
    {win::TRUST_E_BASIC_CONSTRAINTS, "The certificate's basic constraints are invalid or missing."},
    {win::CERT_E_ROLE,
     "A certificate that can only be used as an end-entity is being used as a CA or visa versa."},
    {win::CERT_E_CRITICAL, "A certificate contains an unknown extension that is marked 'critical'."},
    {win::CERT_E_VALIDITYPERIODNESTING,
     "The validity periods of the certification chain do not nest correctly."},
    {win::CERT_E_EXPIRED, "A required certificate is not within its validity period."},
    {win::CERT_E_PURPOSE, "A certificate is being used for a non permitted purpose."},
    {win::CERT_E_WRONG_USAGE, "The certificate is not valid for the requested usage."},
    {win::CERT_E_CN_NO_MATCH, "The certificate's CN name does not match the passed value."},
    {win::CRYPT_E_NO_REVOCATION_CHECK,
     "The revocation process could not continue. The certificates could not be checked."},
    {win::CERT_E_UNTRUSTEDTESTROOT,
     "The root certificate is a testing certificate and policy settings disallow test "
     "certificates."},
    {win::CERT_E_REVOKED, "A certificate in the chain has been explicitly revoked by its issuer."},
    {win::CERT_E_CHAINING, "A chain of certificates was not correctly created."},
    {win::CERT_E_UNTRUSTEDROOT,
     "A certification chain processed correctly but terminated in a root certificate not trusted "
     "by the trust provider."},
};

// Linear scan of kPolicyTexts. A code not in the table gives the fixed placeholder, so the status
// reads "[0x...] (unknown status code)".
const char* PolicyErrorText(uint32_t code) {
  for (const PolicyText& p : kPolicyTexts) {
    if (p.code == code) return p.text;
  }
  return "(unknown status code)";
}

// The table, when every entry point the path calls is there.
const win::SecurityFunctionTableA* Sspi() {
  const win::SecurityFunctionTableA* t = SecurityInterface();
  // Nine entry points are checked. A table missing any one of them is refused as a whole, so later
  // calls through the returned pointer need no check per pointer, and callers treat nullptr as
  // "security library missing".
  if (t == nullptr || t->AcquireCredentialsHandleA == nullptr ||
      t->InitializeSecurityContextA == nullptr || t->DeleteSecurityContext == nullptr ||
      t->FreeCredentialsHandle == nullptr || t->QueryContextAttributesA == nullptr ||
      t->EncryptMessage == nullptr || t->DecryptMessage == nullptr ||
      t->ApplyControlToken == nullptr || t->FreeContextBuffer == nullptr) {
    return nullptr;
  }
  return t;
}

// A handle with both halves zero counts as absent. FreeSchannelContext and FreeSchannelCredentials
// reset to that state, so this test also means "not yet released".
bool HasHandle(const win::SecHandle& h) { return h.dwLower != 0 || h.dwUpper != 0; }

// The encoded certificate as Base64 in lines of 64.
int Base64Lines(const uint8_t* der, uint32_t length, ByteString* out) {
  // The output is cleared first, so an empty certificate yields an empty text together with kOk.
  out->Reset();
  if (length == 0) return kOk;
  return Base64Encode(*out, der, static_cast<int>(length), true, 64, false);
}

// The host name in UTF-16; false when its bytes are no text of the ANSI code page.
bool HostUtf16(const char* host, std::u16string* out) {
  // With a null buffer and a length of -1, the call returns the UTF-16 length including the
  // terminator. MB_ERR_INVALID_CHARS makes any byte invalid in the code page fail the call with 0.
  const int n = win::MultiByteToWideChar(win::GetACP(), win::MB_ERR_INVALID_CHARS, host, -1, nullptr, 0);
  // n of 0 is a failed conversion and n of 1 is only the terminator, that is an empty host; both
  // return false.
  if (n <= 1) return false;
  out->resize(static_cast<size_t>(n));
  if (win::MultiByteToWideChar(win::GetACP(), win::MB_ERR_INVALID_CHARS, host, -1, out->data(), n) != n) return false;
  // Drops the terminator so the string holds characters only; for example "ab" gives n = 3 and a
  // final size of 2.
  out->resize(static_cast<size_t>(n - 1));
  return true;
}

}  // namespace

// ---- Credentials ----

void TlsClient::FreeSchannelCredentials() {
  // The credential is stored as two uint32_t halves and rebuilt here into a CredHandle for the
  // API.
  win::CredHandle h{ssl_credential_handle_[0], ssl_credential_handle_[1]};
  if (HasHandle(h)) {
    // Uses SecurityInterface rather than Sspi, so a handle can still be released when some other
    // entry point of the table is missing.
    if (const win::SecurityFunctionTableA* t = SecurityInterface()) {
      if (t->FreeCredentialsHandle != nullptr) t->FreeCredentialsHandle(&h);
    }
  }
  // The halves and the key are cleared whether or not the free ran. This way a later acquire can
  // never match ssl_credential_key_ against a handle that is gone.
  ssl_credential_handle_[0] = ssl_credential_handle_[1] = 0;
  ssl_credential_key_.Clear();
}

// Releases the security context and clears its mirror fields. Every failure path in the handshake
// and verification calls this before reporting.
void TlsClient::FreeSchannelContext() {
  if (HasHandle(context_handle_)) {
    if (const win::SecurityFunctionTableA* t = SecurityInterface()) {
      if (t->DeleteSecurityContext != nullptr) t->DeleteSecurityContext(&context_handle_);
    }
  }
  context_handle_ = win::CtxtHandle{};
  // schannel_context_ mirrors context_handle_ as two plain fields and is cleared with it.
  schannel_context_[0] = schannel_context_[1] = 0;
  // The record buffer goes with the context. SchannelComplete grows it again from the stream sizes
  // of the next context.
  encrypt_buffer_.Reset();
}

namespace {

// The client certificate as a platform context with its key: none (0) when no certificate is
// chosen; a subject recorded but not yet selected is selected now. A selection that cannot be
// handed to the platform is an error, never a connection without the certificate.
int ClientCertificateContext(CertStore& store, win::PCCERT_CONTEXT* out) {
  *out = nullptr;
  // When nothing is selected yet, user and machine stores need both a subject and a store name,
  // while other store types need only a subject. If any of these is missing, the connection runs
  // without a client certificate, and that is not an error.
  if (store.entries.SelectedCertificate() == nullptr) {
    const bool system = store.store_type == cstUser || store.store_type == cstMachine;
    if (store.subject.empty() || (system && store.store.empty())) return kOk;
    const int rc = store.SelectCertificate(store.subject.c_str());
    if (rc != kOk) return rc;
    // A subject that selects nothing also means no certificate rather than an error.
    if (store.entries.SelectedCertificate() == nullptr) return kOk;
  }
  // A selected certificate becomes a platform context through GetCertContext. Its return code is
  // passed back unchanged.
  return GetCertContext(&store, out);
}

// Tells credentials made for one client certificate from those of another.
uint32_t CertificateTag(win::PCCERT_CONTEXT cert) {
  // A null certificate gets tag 0. Every real certificate gets an odd tag from the final OR with
  // 1, so no real certificate's tag can equal "no certificate".
  if (cert == nullptr) return 0;
  uint32_t h = 2166136261u;
  // Each encoded byte is folded into a 32-bit value by an XOR followed by a multiply, so two
  // different certificates almost always give different tags.
  for (uint32_t i = 0; i < cert->cbCertEncoded; ++i) h = (h ^ cert->pbCertEncoded[i]) * 16777619u;
  return h | 1;
}

}  // namespace

// Gets a credential handle for the direction in use. The stored handle is reused when reuse is
// enabled and every input that shaped it still matches ssl_credential_key_: direction, client
// certificate tag, protocols, strength, suites, provider and the default-credentials flag.
// Otherwise the old handle is freed and a new one is acquired.
int TlsClient::SchannelAcquireCredentials(uint32_t use) {
  const win::SecurityFunctionTableA* t = Sspi();
  if (t == nullptr) return SetErrorCodeText(kErrSecurityLibrary, kTextSecurityLibraryMissing);
  const uint32_t protocols = static_cast<uint32_t>(ssl_enabled_protocols_);
  const uint32_t strength = static_cast<uint32_t>(ssl_cipher_strength_);
  const char* suites = ssl_enabled_cipher_suites_.c_str();
  const char* provider = ssl_provider_.c_str();
  win::PCCERT_CONTEXT client_cert = nullptr;
  // A failure to select or export the client certificate stops the acquire. The store's own error
  // text is used when it has one.
  if (int rc = ClientCertificateContext(cert_store(), &client_cert); rc != kOk) {
    const ByteString& text = cert_store().error_text;
    return SetErrorCodeText(rc, text.empty() ? "The certificate store could not be opened." : text.c_str());
  }
  const uint32_t cert_tag = CertificateTag(client_cert);
  // Only the low half of the stored handle is tested for presence before the key comparison.
  if (reuse_ssl_session_ && ssl_credential_handle_[0] != 0 &&
      ssl_credential_key_.Matches(use, cert_tag, protocols, strength, suites, provider,
                                  use_default_credentials_, ssl_credential_handle_[0],
                                  ssl_credential_handle_[1])) {
    return kOk;
  }
  win::ALG_ID algorithms[kMaxAlgorithms] = {};
  uint32_t count = 0;
  // Each suite name that FindCalgName knows becomes one ALG_ID. When none is known,
  // palgSupportedAlgs stays null and the provider chooses its own algorithms.
  ForEachListEntry(suites, [&](ListEntry e) {
    uint32_t id = 0;
    if (count < kMaxAlgorithms && FindCalgName(e.text, e.length, &id)) algorithms[count++] = id;
    return false;
  });
  win::SCHANNEL_CRED cred{};
  cred.dwVersion = win::SCHANNEL_CRED_VERSION;
  if (client_cert != nullptr) {
    cred.cCreds = 1;
    // paCred points at the local client_cert, so it is valid only for the
    // AcquireCredentialsHandleA call below.
    cred.paCred = &client_cert;
  }
  cred.cSupportedAlgs = count;
  cred.palgSupportedAlgs = count > 0 ? algorithms : nullptr;
  cred.grbitEnabledProtocols = protocols;
  cred.dwMinimumCipherStrength = strength;
  cred.dwFlags = use_default_credentials_ ? win::SCH_CRED_USE_DEFAULT_CREDS
                                          : win::SCH_CRED_NO_DEFAULT_CREDS;
  // Outbound credentials switch off SChannel's automatic server validation. SchannelVerifyServer
  // performs that check itself once the handshake completes.
  if (use == win::SECPKG_CRED_OUTBOUND) cred.dwFlags |= win::SCH_CRED_MANUAL_CRED_VALIDATION;
  // The old handle is released before acquiring a new one, so a failed acquire leaves no handle
  // and no key behind.
  FreeSchannelCredentials();
  win::CredHandle h{};
  const win::SECURITY_STATUS status = t->AcquireCredentialsHandleA(
      nullptr, provider, use, nullptr, &cred, nullptr, nullptr, &h, nullptr);
  if (status != win::SEC_E_OK) {
    FreeSchannelCredentials();
    ByteString text;
    text.Format(kFormatCredentials, static_cast<unsigned>(status));
    return SetErrorCodeText(kErrCredentials, text.c_str());
  }
  ssl_credential_handle_[0] = static_cast<uint32_t>(h.dwLower);
  ssl_credential_handle_[1] = static_cast<uint32_t>(h.dwUpper);
  // The key records the inputs next to the new handle. If it cannot be stored, the handle is freed
  // so that no handle exists without a key describing it.
  if (ssl_credential_key_.Set(use, cert_tag, protocols, strength, suites, provider,
                              use_default_credentials_, ssl_credential_handle_[0],
                              ssl_credential_handle_[1]) != kOk) {
    FreeSchannelCredentials();
    return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
  }
  return kOk;
}

// ---- Handshake ----

int TlsClient::SchannelFail(int code) {
  // Ends the handshake, reports the error text the caller set just before, and marks the
  // connection closed with code. It returns 0 so handshake callers can return it directly as "run
  // no further pass".
  handshaking_ = false;
  ReportTlsError(code, error_text().c_str());
  SetConnected(false, code);
  return 0;
}

// Starts a handshake. It resets the per-connection buffers, builds the optional ALPN input, makes
// the first InitializeSecurityContextA call and sends the resulting ClientHello. Later server
// bytes reach SchannelHandshakeStep through SchannelReceive.
int TlsClient::SchannelStartHandshake() {
  const win::SecurityFunctionTableA* t = Sspi();
  if (t == nullptr) {
    SetErrorCodeText(kErrSecurityLibrary, kTextSecurityLibraryMissing);
    return SchannelFail(kErrSecurityLibrary);
  }
  schannel_active_ = true;
  schannel_close_notify_ = false;
  handshake_input_.Reset();
  pending_output_.Reset();
  overflow_.Reset();
  if (tls_queue_.Capacity() != 0) tls_queue_.Allocate(tls_queue_.Capacity());
  LogTlsStatus(kTextStarting);
  handshaking_ = true;

  // SEC_APPLICATION_PROTOCOLS: size of what follows, extension 2 (ALPN), list size, names.
  ByteString alpn;
  ByteString names;
  // Each comma-separated name is prefixed with its one-byte length, so names over 255 bytes are
  // skipped. For example "h2,http/1.1" gives 02 'h2' 08 'http/1.1', which is 12 bytes.
  ForEachListEntry(alpn_list_.c_str(), ',', [&](ListEntry e) {
    if (e.length <= 255) {
      names.AppendByte(static_cast<uint8_t>(e.length));
      names.Append(e.text, e.length);
    }
    return false;
  });
  if (!names.empty()) {
    // On systems where Windows81Flag is 0, ALPN is only logged as unsupported and the hello goes
    // out without it.
    if (Windows81Flag() == 0) {
      LogTlsStatus(kTextNoAlpn);
    } else {
      // The leading size covers the 4-byte extension field, the 2-byte list size and the names.
      // With 12 name bytes, size is 18 and the whole ALPN input is 22 bytes.
      const uint32_t size = static_cast<uint32_t>(names.length()) + 6;
      const uint32_t extension = 2;
      const uint16_t list = static_cast<uint16_t>(names.length());
      alpn.Append(&size, 4);
      alpn.Append(&extension, 4);
      alpn.Append(&list, 2);
      alpn.AppendString(names);
    }
  }
  // Any earlier context is released so that context_handle_ receives a fresh one from this call.
  FreeSchannelContext();
  win::SecBuffer in_buffer{static_cast<uint32_t>(alpn.length()),
                           win::SECBUFFER_APPLICATION_PROTOCOLS, alpn.data()};
  win::SecBufferDesc in{win::SECBUFFER_VERSION, 1, &in_buffer};
  win::SecBuffer out_buffer{0, win::SECBUFFER_TOKEN, nullptr};
  win::SecBufferDesc out{win::SECBUFFER_VERSION, 1, &out_buffer};
  win::CredHandle cred{ssl_credential_handle_[0], ssl_credential_handle_[1]};
  uint32_t attributes = 0;
  // This is the first call, so there is no existing context. The remote host name is the target
  // name, and the ALPN buffer is passed only when one was built.
  const win::SECURITY_STATUS status = t->InitializeSecurityContextA(
      &cred, nullptr, remote_host_name_.c_str(), kRequirements, 0, win::SECURITY_NATIVE_DREP,
      alpn.empty() ? nullptr : &in, 0, &context_handle_, &out, &attributes, nullptr);
  schannel_context_[0] = context_handle_.dwLower;
  schannel_context_[1] = context_handle_.dwUpper;
  ByteString line;
  EnabledProtocolsText(static_cast<uint32_t>(ssl_enabled_protocols_), &line);
  LogTlsStatus(line.c_str());
  // CONTINUE_NEEDED with a non-empty token is the only outcome that continues. The ClientHello is
  // logged, sent or queued if the socket would block, and its provider buffer is then freed.
  if (status == win::SEC_I_CONTINUE_NEEDED && out_buffer.pvBuffer != nullptr &&
      out_buffer.cbBuffer > 0) {
    const auto* token = static_cast<const uint8_t*>(out_buffer.pvBuffer);
    // OfferedSuitesText reads the outgoing hello itself to log the suites it offers; when it
    // returns false, nothing is logged.
    if (OfferedSuitesText(token, out_buffer.cbBuffer, &line)) LogTlsStatus(line.c_str());
    line.Format(kFormatSendingHandshake, static_cast<int>(out_buffer.cbBuffer));
    LogTlsStatus(line.c_str());
    SchannelSendPending(token, static_cast<int>(out_buffer.cbBuffer), false);
    t->FreeContextBuffer(out_buffer.pvBuffer);
    return kOk;
  }
  if (out_buffer.pvBuffer != nullptr) t->FreeContextBuffer(out_buffer.pvBuffer);
  // The provider could not begin: nothing was sent, so the connection ends here.
  last_handshake_status_ = status;
  FreeSchannelContext();
  line.Format(kFormatHandshakeError, 1, static_cast<unsigned>(status));
  SetErrorCodeText(kErrHandshake, line.c_str());
  return SchannelFail(kErrHandshake);
}

// Fills the subject and issuer as X.500 strings without plus-joined attributes. It returns
// kErrNoServerCert when CertNameToStrA or the certificate information is missing, and otherwise
// the result of setting the issuer text.
int TlsClient::SchannelNameTexts(win::PCCERT_CONTEXT cert, ByteString* subject,
                                 ByteString* issuer) {
  const NetEntryPoints& c = NetEntries();  // crypt32's, bound at start-up
  if (c.CertNameToStrA == nullptr) return kErrNoServerCert;
  char buffer[kNameBufferSize];
  constexpr uint32_t kType = win::CERT_X500_NAME_STR | win::CERT_NAME_STR_NO_PLUS_FLAG;
  if (cert == nullptr || cert->pCertInfo == nullptr) return kErrNoServerCert;
  c.CertNameToStrA(win::X509_ASN_ENCODING, &cert->pCertInfo->Subject, kType, buffer, sizeof buffer);
  subject->SetText(buffer);
  c.CertNameToStrA(win::X509_ASN_ENCODING, &cert->pCertInfo->Issuer, kType, buffer, sizeof buffer);
  return issuer->SetText(buffer);
}

// Runs one InitializeSecurityContextA pass over all bytes gathered in handshake_input_. It returns
// 1 when SchannelReceive should loop again, either to step further or to decrypt leftover
// application records, and 0 when the loop should wait or stop.
int TlsClient::SchannelHandshakeStep() {
  const win::SecurityFunctionTableA* t = Sspi();
  if (t == nullptr || !HasHandle(context_handle_)) return 0;
  // The second, empty buffer is where the provider reports any trailing input it did not consume,
  // as SECBUFFER_EXTRA.
  win::SecBuffer in_buffers[2] = {
      {static_cast<uint32_t>(handshake_input_.length()), win::SECBUFFER_TOKEN,
       handshake_input_.data()},
      {0, win::SECBUFFER_EMPTY, nullptr}};
  win::SecBufferDesc in{win::SECBUFFER_VERSION, 2, in_buffers};
  win::SecBuffer out_buffer{0, win::SECBUFFER_TOKEN, nullptr};
  win::SecBufferDesc out{win::SECBUFFER_VERSION, 1, &out_buffer};
  win::CredHandle cred{ssl_credential_handle_[0], ssl_credential_handle_[1]};
  uint32_t attributes = 0;
  const win::SECURITY_STATUS status = t->InitializeSecurityContextA(
      &cred, &context_handle_, nullptr, kRequirements, 0, win::SECURITY_NATIVE_DREP, &in, 0,
      &context_handle_, &out, &attributes, nullptr);
  ByteString line;
  // Output is also processed on a failure that carries extended error information, because the
  // token may then hold an alert for the server.
  if (status == win::SEC_E_OK || status == win::SEC_I_CONTINUE_NEEDED ||
      (status < 0 && (attributes & win::ISC_RET_EXTENDED_ERROR) != 0)) {
    uint16_t version = 0;
    uint16_t suite = 0;
    bool oversized = false;
    // PeekServerHello reads the raw input for logging only; its result does not change what
    // happens next.
    if (PeekServerHello(handshake_input_.bytes(), static_cast<size_t>(handshake_input_.length()),
                        &version, &suite, &oversized)) {
      line.Format(kFormatSelectedVersion, VersionName(version));
      LogTlsStatus(line.c_str());
      line.SetText(kTextSelectedSuite);
      AppendSuiteName(suite, &line);
      LogTlsStatus(line.c_str());
      if (oversized) LogTlsStatus(kTextOversized);
    }
    if (out_buffer.pvBuffer != nullptr && out_buffer.cbBuffer > 0) {
      // The flight that completes the handshake may wait for the first write (HoldLastFlight).
      const int length = static_cast<int>(out_buffer.cbBuffer);
      // The final flight is held only when this pass completes the handshake, holding is on,
      // nothing else is pending, and the copy succeeds. In every other case it is sent at once.
      last_flight_held_ = status == win::SEC_E_OK && hold_last_flight_ && pending_output_.empty() &&
                          pending_output_.Append(out_buffer.pvBuffer, length) == kOk;
      if (!last_flight_held_) SchannelSendPending(out_buffer.pvBuffer, length, false);
      line.Format(kFormatSendingHandshakeBytes, static_cast<int>(out_buffer.cbBuffer));
      LogTlsStatus(line.c_str());
    }
  }
  if (out_buffer.pvBuffer != nullptr) t->FreeContextBuffer(out_buffer.pvBuffer);
  // An incomplete message keeps the input whole and returns 0, so the loop waits for more bytes
  // from the socket.
  if (status == win::SEC_E_INCOMPLETE_MESSAGE) return 0;
  if (status < 0) {
    FreeSchannelContext();
    handshaking_ = false;
    last_handshake_status_ = status;
    line.Format(kFormatHandshakeError, 2, static_cast<unsigned>(status));
    SetErrorCodeText(kErrHandshake, line.c_str());
    return SchannelFail(kErrHandshake);
  }
  // An optional early look at the server certificate taken from the raw handshake bytes, before
  // the handshake ends. accept starts at 0, so the connection is aborted here unless
  // CheckServerCertificate sets it to a non-zero value.
  if (parse_ssl_server_cert_ && !handshake_input_.empty()) {
    const uint8_t* der = nullptr;
    size_t der_length = 0;
    const NetEntryPoints& c = NetEntries();  // crypt32's, bound at start-up
    if (FindServerCertificate(handshake_input_.bytes(), static_cast<size_t>(handshake_input_.length()),
                              &der, &der_length) &&
        c.CertCreateCertificateContext != nullptr) {
      win::PCCERT_CONTEXT cert =
          c.CertCreateCertificateContext(win::X509_ASN_ENCODING, der, static_cast<uint32_t>(der_length));
      if (cert != nullptr) {
        SchannelNameTexts(cert, &server_subject_, &server_issuer_);
        Base64Lines(cert->pbCertEncoded, cert->cbCertEncoded, &server_certificate_text_);
        c.CertFreeCertificateContext(cert);
        certificate_status_.SetText(kTextParsed);
        int accept = kAcceptPreset;
        CheckServerCertificate(server_certificate_text_.data(), server_certificate_text_.length(),
                               server_subject_.c_str(), server_issuer_.c_str(),
                               certificate_status_.c_str(), &accept);
        if (accept == 0) {
          LogTlsStatus(kTextCertRefusedStatus);
          SetErrorCodeText(kErrHandshake, kTextCertRefused);
          return SchannelFail(kErrHandshake);
        }
      }
    }
  }
  // Keeps only the unconsumed tail. For example, with 100 input bytes and an EXTRA of 30, the
  // first 70 bytes are erased and 30 remain. An EXTRA count that is absent, zero or larger than
  // the input clears everything.
  if (in_buffers[1].BufferType == win::SECBUFFER_EXTRA && in_buffers[1].cbBuffer > 0 &&
      in_buffers[1].cbBuffer <= static_cast<uint32_t>(handshake_input_.length())) {
    handshake_input_.EraseFront(handshake_input_.length() - static_cast<int>(in_buffers[1].cbBuffer));
  } else {
    handshake_input_.Reset();
  }
  // On completion the server is verified first, then the session is set up. The step returns 1
  // only when bytes remain and the state is complete, so the loop goes on to decrypt application
  // records that came in with the last flight.
  if (status == win::SEC_E_OK) {
    if (SchannelVerifyServer() != kOk) return 0;
    SchannelComplete();
    return !handshake_input_.empty() && schannel_state_ == kSchannelComplete ? 1 : 0;
  }
  // The server asked for a client certificate. The step returns 1 so the provider is called again,
  // with or without a certificate.
  if (status == win::SEC_I_INCOMPLETE_CREDENTIALS) {
    LogTlsStatus(kTextClientCertRequested);
    if (cert_store().platform.context == nullptr) LogTlsStatus(kTextClientCertMissing);
    return 1;
  }
  // CONTINUE_NEEDED and other success codes run another pass only when unread bytes remain.
  return handshake_input_.empty() ? 0 : 1;
}

// Builds the chain for cert and checks it against the SSL policy with the host name. It returns
// the policy error, which is 0 on a pass, or an error code of its own. It also writes status_text
// and stores PEM text in server_certificate_text_ for the owner.
int TlsClient::SchannelChainCheck(win::PCCERT_CONTEXT cert, const char* host, uint32_t auth_type,
                                  ByteString* status_text) {
  const NetEntryPoints& c = NetEntries();  // crypt32's, bound at start-up
  SchannelNameTexts(cert, &server_subject_, &server_issuer_);
  win::PCCERT_CHAIN_CONTEXT chain = nullptr;
  win::CERT_CHAIN_PARA para{};
  para.cbSize = sizeof(para);
  // The certificate's own store is passed as the additional store, so the certificates that came
  // with it can take part in building the chain.
  if (c.CertGetCertificateChain == nullptr ||
      !c.CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain)) {
    status_text->SetText(kTextNoChain);
    status_text->AppendFormat("%u)", c.CertGetCertificateChain == nullptr ? 127u : win::GetLastError());
    return kErrVerifyServerCert;
  }
  std::u16string name;
  // A host name that cannot be converted fails as a name mismatch, and the chain is freed before
  // returning.
  if (host != nullptr && *host != '\0' && !HostUtf16(host, &name)) {
    status_text->SetText(kTextNameMismatch);
    c.CertFreeCertificateChain(chain);
    return kErrServerName;
  }
  const uint32_t flags = static_cast<uint32_t>(ssl_security_flags_);
  // The name is left null, which skips the name check, when the omit bit is set or no host was
  // given.
  win::SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{sizeof(extra), auth_type, 0,
                                             (flags & kOmitServerName) != 0 || name.empty()
                                                 ? nullptr
                                                 : name.c_str()};
  extra.fdwChecks = flags & ~kOmitServerName;
  // The policy flags receive every bit of ssl_security_flags_, the omit bit included; only
  // fdwChecks has it cleared.
  win::CERT_CHAIN_POLICY_PARA policy{sizeof(policy), flags, &extra};
  win::CERT_CHAIN_POLICY_STATUS result{sizeof(result), 0, -1, -1, nullptr};
  if (!c.CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
    status_text->SetText(kTextNoPolicy);
    status_text->AppendFormat("%u)", win::GetLastError());
    c.CertFreeCertificateChain(chain);
    return kErrVerifyServerCert;
  }
  // The status always begins with the policy code in hex, so a pass reads "[0x0] " and any other
  // code is followed by its table text.
  status_text->Format("[0x%x] ", result.dwError);
  status_text->AppendText(result.dwError == 0 ? "" : PolicyErrorText(result.dwError));
  // The certificate text handed to the owner: the chain, or the server's certificate alone.
  ByteString pem;
  ByteString block;
  // When ssl_include_cert_chain_ is set, every element of every simple chain is armored in order.
  // Otherwise only the first element of the first chain, the server's own certificate, is armored.
  for (uint32_t i = 0; i < chain->cChain; ++i) {
    const win::CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
    for (uint32_t j = 0; j < simple->cElement; ++j) {
      win::PCCERT_CONTEXT e = simple->rgpElement[j]->pCertContext;
      PemArmor(&block, "CERTIFICATE", e->pbCertEncoded, static_cast<int>(e->cbCertEncoded));
      pem.AppendString(block);
      if (!ssl_include_cert_chain_) break;
    }
    if (!ssl_include_cert_chain_) break;
  }
  server_certificate_text_.Assign(pem);
  c.CertFreeCertificateChain(chain);
  return static_cast<int>(result.dwError);
}

// Takes the server certificate from the finished context and decides whether to accept it. It
// returns kOk, or an error after tearing the context down and closing the connection.
int TlsClient::SchannelVerifyServer() {
  const win::SecurityFunctionTableA* t = Sspi();
  const NetEntryPoints& c = NetEntries();  // crypt32's, bound at start-up
  int accept = kAcceptPreset;
  win::PCCERT_CONTEXT cert = nullptr;
  const win::SECURITY_STATUS status =
      t->QueryContextAttributesA(&context_handle_, win::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  // Without a server certificate the context is released and the connection is closed. The
  // returned error makes SchannelHandshakeStep stop without completing.
  if (status != win::SEC_E_OK || cert == nullptr) {
    ByteString text;
    text.Format(kFormatNoServerCert, static_cast<unsigned>(status));
    SetErrorCodeText(kErrNoServerCert, text.c_str());
    ReportTlsError(kErrNoServerCert, text.c_str());
    FreeSchannelContext();
    handshaking_ = false;
    SetConnected(false, kErrNoServerCert);
    return kErrNoServerCert;
  }
  // A byte-for-byte match with accepted_certificate_ skips the chain check. accept is preset to 1
  // and the status is set to a passing code.
  if (!accepted_certificate_.empty() &&
      accepted_certificate_.EqualsBytes(cert->pbCertEncoded, static_cast<int>(cert->cbCertEncoded))) {
    accept = 1;
    SchannelNameTexts(cert, &server_subject_, &server_issuer_);
    Base64Lines(cert->pbCertEncoded, cert->cbCertEncoded, &server_certificate_text_);
    certificate_status_.SetText("[0x0] ");
  } else {
    const int verdict = SchannelChainCheck(cert, remote_host_name_.c_str(), win::AUTHTYPE_SERVER,
                                           &certificate_status_);
    // A failed chain check only raises a notice here. accept stays 0, but the owner is still asked
    // below and can override the refusal.
    if (verdict == 0) {
      accept = 1;
    } else {
      ByteString text;
      text.Format(kFormatVerifyError, static_cast<unsigned>(verdict));
      NoticeTlsError(kErrVerifyServerCert, text.c_str());
    }
  }
  // The owner always decides last, after both the shortcut and the chain check, and can turn
  // accept either way.
  CheckServerCertificate(server_certificate_text_.data(), server_certificate_text_.length(),
                         server_subject_.c_str(), server_issuer_.c_str(),
                         certificate_status_.c_str(), &accept);
  c.CertFreeCertificateContext(cert);
  if (accept == 0) {
    LogTlsStatus(kTextCertRefusedStatus);
    SetErrorCodeText(kErrHandshake, kTextCertRefused);
    FreeSchannelContext();
    // SchannelFail returns 0, but kErrHandshake is returned here so that SchannelHandshakeStep
    // skips SchannelComplete.
    SchannelFail(kErrHandshake);
    return kErrHandshake;
  }
  return kOk;
}

// Sets up record sizes and the encrypt buffer, logs the negotiated parameters and, on the first
// completion only, reads ALPN and fires the connected and ready-to-send events.
int TlsClient::SchannelComplete() {
  const win::SecurityFunctionTableA* t = Sspi();
  win::SecPkgContext_StreamSizes sizes{};
  win::SECURITY_STATUS status =
      t->QueryContextAttributesA(&context_handle_, win::SECPKG_ATTR_STREAM_SIZES, &sizes);
  // Room for a batch of records encrypted side by side, sent from where they were made.
  const int buffer_size = static_cast<int>(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer) + kTlsSendBatch;
  // The buffer only grows. A failed resize is treated like a failed size query, and both close the
  // connection as out of memory.
  if (status == win::SEC_E_OK && encrypt_buffer_.length() < buffer_size &&
      encrypt_buffer_.Resize(buffer_size) != kOk) {
    status = win::SEC_E_INTERNAL_ERROR;
  }
  if (status != win::SEC_E_OK) {
    FreeSchannelContext();
    handshaking_ = false;
    SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemoryAbort);
    ReportTlsError(kErrOutOfMemory, kTextOutOfMemoryAbort);
    SetConnected(false, kErrOutOfMemory);
    return kErrOutOfMemory;
  }
  header_size_ = sizes.cbHeader;
  trailer_size_ = sizes.cbTrailer;
  max_message_ = sizes.cbMaximumMessage;
  handshaking_ = false;
  // Read before the state is set: a state that is already complete means this completion ends a
  // renegotiation.
  const bool renegotiated = schannel_state_ == kSchannelComplete;
  schannel_state_ = kSchannelComplete;
  win::SecPkgContext_ConnectionInfo info{};
  ByteString line;
  if (t->QueryContextAttributesA(&context_handle_, win::SECPKG_ATTR_CONNECTION_INFO, &info) ==
      win::SEC_E_OK) {
    NegotiatedParametersText(info.dwProtocol, info.aiCipher, info.dwCipherStrength, info.aiHash,
                             info.dwHashStrength, info.aiExch, info.dwExchStrength, &line);
  } else {
    line.SetText("Negotiated SSL parameters: ");
    line.AppendText(kTextNoConnectionInfo);
  }
  LogTlsStatus(line.c_str());
  // The protocol ALPN chose decides between HTTP/1.1 and HTTP/2 above.
  win::SecPkgContext_ApplicationProtocol protocol{};
  // ALPN is read only on the first completion, and only a successful negotiation stores a protocol
  // in alpn_received_.
  if (!renegotiated &&
      t->QueryContextAttributesA(&context_handle_, win::SECPKG_ATTR_APPLICATION_PROTOCOL,
                                 &protocol) == win::SEC_E_OK &&
      protocol.ProtoNegoStatus == win::SecApplicationProtocolNegotiationStatus_Success) {
    alpn_received_.Set(protocol.ProtocolId, protocol.ProtocolIdSize);
  }
  // A renegotiation changes nothing the owner was told: Connected fires once per connection.
  if (renegotiated) return kOk;
  FireConnectionStatusEvent("SSL handshake complete.", 0, "OK");
  OnConnectedEvent(0);
  ready_to_send_ = 1;
  OnReadyToSendEvent();
  return kOk;
}

// ---- Records ----

int TlsClient::SchannelReceive(const void* bytes, int n) {
  if (schannel_close_notify_) return kOk;  // past the peer's close_notify nothing is read
  if (n > 0) {
    if (handshaking_) {
      ByteString line;
      line.Format(kFormatReceivingHandshake, n);
      LogTlsStatus(line.c_str());
    }
    // handshake_input_ collects every byte from the socket, both handshake messages and encrypted
    // records, until a step or a decrypt consumes them.
    if (handshake_input_.Append(bytes, n) != kOk) {
      SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemoryAbort);
      return SchannelFail(kErrOutOfMemory);
    }
  }
  // Each pass either steps the handshake or decrypts one record, and the loop ends when a pass
  // returns 0. A renegotiation request makes SchannelDecrypt set handshaking_ and return 1, so the
  // next pass steps the handshake.
  for (;;) {
    int again = 0;
    if (handshaking_) {
      again = SchannelHandshakeStep();
    } else if (schannel_state_ == kSchannelComplete && schannel_active_) {
      // Decrypted data waits while the owner takes none and the overflow is full.
      if (!(accept_tls_data_ && accept_data_) && overflow_.length() >= kMaxPlaintextOverflow) break;
      again = SchannelDecrypt();
    }
    if (again == 0) break;
  }
  return kOk;
}

// Decrypts one record in place at the front of handshake_input_, delivers its plaintext and keeps
// any bytes after it. It returns 1 when a further record may already be waiting.
int TlsClient::SchannelDecrypt() {
  const win::SecurityFunctionTableA* t = Sspi();
  if (t == nullptr || handshake_input_.empty()) return 0;
  // DecryptMessage rewrites these buffers. One becomes DATA, pointing at the plaintext inside the
  // input, and one may become EXTRA with the bytes past the record.
  win::SecBuffer buffers[4] = {
      {static_cast<uint32_t>(handshake_input_.length()), win::SECBUFFER_DATA, handshake_input_.data()},
      {0, win::SECBUFFER_EMPTY, nullptr},
      {0, win::SECBUFFER_EMPTY, nullptr},
      {0, win::SECBUFFER_EMPTY, nullptr}};
  win::SecBufferDesc message{win::SECBUFFER_VERSION, 4, buffers};
  const win::SECURITY_STATUS status = t->DecryptMessage(&context_handle_, &message, 0, nullptr);
  // A partial record leaves the input untouched until more bytes arrive.
  if (status == win::SEC_E_INCOMPLETE_MESSAGE) return 0;
  // The EXTRA buffer must lie inside the input: anything else is not trusted.
  const uint8_t* begin = handshake_input_.bytes();
  const uint8_t* end = begin + handshake_input_.length();
  const win::SecBuffer* extra = nullptr;
  const win::SecBuffer* data = nullptr;
  for (const win::SecBuffer& b : buffers) {
    // Only the first EXTRA with a non-zero size and the first DATA buffer are used.
    if (b.BufferType == win::SECBUFFER_EXTRA && b.cbBuffer > 0 && extra == nullptr) extra = &b;
    if (b.BufferType == win::SECBUFFER_DATA && data == nullptr) data = &b;
  }
  auto in_input = [&](const win::SecBuffer* b) {
    if (b == nullptr || b->cbBuffer == 0) return true;
    const auto* p = static_cast<const uint8_t*>(b->pvBuffer);
    return p != nullptr && p >= begin && p <= end && b->cbBuffer <= static_cast<size_t>(end - p);
  };
  if (!in_input(extra) || !in_input(data)) {
    ByteString text;
    text.Format(kFormatDecrypt, static_cast<unsigned>(win::SEC_E_INTERNAL_ERROR));
    SetErrorCodeText(kErrDecrypt, text.c_str());
    ReportTlsError(kErrDecrypt, text.c_str());
    SetConnected(false, kErrDecrypt);
    return 0;
  }
  // The unread rest, taken before the input changes.
  const int keep = extra != nullptr ? static_cast<int>(extra->cbBuffer) : 0;
  // The peer's close_notify: reading stops, the input is dropped, and a shutdown token is answered
  // without releasing the context.
  if (status == win::SEC_I_CONTEXT_EXPIRED) {
    schannel_close_notify_ = true;
    LogTlsStatus(kTextPeerEnded);
    handshake_input_.Reset();
    // TLS stays on: whatever follows on the socket is no data of the session, and the end of
    // the session ends the connection.
    SchannelShutdown(false);
    CloseAtSessionEnd();
    return 0;
  }
  if (status == win::SEC_I_RENEGOTIATE) {
    // The bytes past the record are handshake data. They are kept, and the next pass steps the
    // handshake with them.
    handshake_input_.EraseFront(handshake_input_.length() - keep);
    if (ssl_enable_renegotiation_) {
      handshaking_ = true;
      return 1;
    }
    LogTlsStatus(kTextRenegotiationOff);
    // With renegotiation disabled, a warning alert is sent and the remaining input is discarded.
    SchannelSendAlert(win::TLS1_ALERT_WARNING, kNoRenegotiationAlert);
    handshake_input_.Reset();
    return 0;
  }
  if (status != win::SEC_E_OK) {
    ByteString text;
    text.Format(kFormatDecrypt, static_cast<unsigned>(status));
    SetErrorCodeText(kErrDecrypt, text.c_str());
    ReportTlsError(kErrDecrypt, text.c_str());
    SetConnected(false, kErrDecrypt);
    return 0;
  }
  // Delivery takes the bytes before it runs the owner's code, which may close and drop the input.
  if (data != nullptr && data->cbBuffer > 0) {
    DeliverPlaintext(data->pvBuffer, static_cast<int>(data->cbBuffer), false);
  }
  // When the owner's code shrank the input during delivery, fewer than keep bytes remain and
  // nothing is erased.
  if (handshake_input_.length() < keep) return 0;
  handshake_input_.EraseFront(handshake_input_.length() - keep);
  // Another pass runs only when unread bytes remain and the session is still active and complete.
  return keep > 0 && schannel_active_ && schannel_state_ == kSchannelComplete ? 1 : 0;
}

// Sends queued output first and the new bytes after it, so output order is kept. It returns kOk,
// WSAEWOULDBLOCK with the unsent rest queued, or another socket error.
int TlsClient::SchannelSendPending(const void* bytes, int n, bool flag) {
  int rc = kOk;
  // A held final flight takes the new bytes behind it, and both leave in the single send below.
  if (last_flight_held_) {
    // The held flight and these bytes leave in one send.
    last_flight_held_ = false;
    if (n > 0 && pending_output_.Append(bytes, n) != kOk) {
      return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
    }
    n = 0;
  }
  if (!pending_output_.empty()) {
    int taken = 0;
    rc = SendBytes(pending_output_.data(), pending_output_.length(), &taken);
    if (rc == kOk) {
      pending_output_.Reset();
    } else if (rc == win::WSAEWOULDBLOCK) {
      // The socket took part of the queue. The rest stays at the front, and if nothing is left the
      // new bytes are sent as normal.
      pending_output_.EraseFront(taken);
      if (!pending_output_.empty()) {
        // Still blocked: the new bytes queue behind, in order.
        if (n > 0 && pending_output_.Append(bytes, n) != kOk) {
          return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
        }
        return win::WSAEWOULDBLOCK;
      }
      rc = kOk;
    } else {
      // On any other error the new bytes are still queued behind the pending ones, and the error
      // is returned.
      if (n > 0) pending_output_.Append(bytes, n);
      return rc;
    }
  }
  if (n > 0) {
    int taken = 0;
    rc = SendBytes(bytes, n, &taken);
    if (rc == win::WSAEWOULDBLOCK) {
      // Whatever the socket did not take is queued, and WSAEWOULDBLOCK is still returned to the
      // caller.
      if (pending_output_.Append(static_cast<const uint8_t*>(bytes) + taken, n - taken) != kOk) {
        return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
      }
    } else if (rc != kOk) {
      return rc;
    }
  }
  return rc;
}

// Encrypts the caller's bytes into records and sends them. sent_count_ counts the plaintext bytes
// committed, which includes bytes left queued in pending output.
int TlsClient::SchannelEncryptAndSend(const void* bytes, int n, bool flag) {
  sent_count_ = 0;
  if (!IsConnected() && !handshaking_) {
    SetWinsockErrorText(win::WSAENOTCONN);
    return win::WSAENOTCONN;
  }
  // Writes during a handshake or renegotiation are refused with would-block until SchannelComplete
  // runs.
  if (handshaking_ || schannel_state_ != kSchannelComplete) {
    set_error_code(win::WSAEWOULDBLOCK);
    return win::WSAEWOULDBLOCK;
  }
  if (held_flight_error_ != 0) return held_flight_error_;
  const win::SecurityFunctionTableA* t = Sspi();
  // A held flight leaves with the first records, behind which they queue.
  int rc = last_flight_held_ ? kOk : SchannelSendPending(nullptr, 0, flag);
  if (rc != kOk || n <= 0) return rc;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // With nothing queued, the records of a batch are made one behind the other and sent from
  // there; only what the socket does not take is copied to pending output.
  const bool direct = !last_flight_held_ && pending_output_.empty();
  int filled = 0;
  while (sent_count_ < n) {
    // Each record carries at most max_message_ bytes. For example, 40000 bytes with a 16384-byte
    // maximum give records of 16384, 16384 and 7232 bytes.
    const uint32_t chunk = std::min<uint32_t>(max_message_, static_cast<uint32_t>(n - sent_count_));
    // In direct mode records are built one after another at offset filled. In queued mode filled
    // stays 0, so each record reuses the start of the buffer.
    uint8_t* base = encrypt_buffer_.bytes() + filled;
    std::memcpy(base + header_size_, p + sent_count_, chunk);
    win::SecBuffer buffers[4] = {{header_size_, win::SECBUFFER_STREAM_HEADER, base},
                                 {chunk, win::SECBUFFER_DATA, base + header_size_},
                                 {trailer_size_, win::SECBUFFER_STREAM_TRAILER, base + header_size_ + chunk},
                                 {0, win::SECBUFFER_EMPTY, nullptr}};
    win::SecBufferDesc message{win::SECBUFFER_VERSION, 4, buffers};
    const win::SECURITY_STATUS status = t->EncryptMessage(&context_handle_, 0, &message, 0);
    if (status < 0) {
      ByteString text;
      text.Format(kFormatEncrypt, static_cast<unsigned>(status));
      return SetErrorCodeText(kErrEncrypt, text.c_str());
    }
    RecordTraffic(true, p + sent_count_, static_cast<int>(chunk));
    // The total uses the sizes that EncryptMessage wrote back, since the trailer it produces can
    // be shorter than trailer_size_.
    const uint64_t total = static_cast<uint64_t>(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (filled + total > static_cast<uint64_t>(encrypt_buffer_.length())) {
      return SetErrorCodeText(kErrEncrypt, "error encrypting data.");
    }
    // The chunk is committed once encrypted: bytes the socket did not take wait in pending
    // output, so the caller must count them as sent or it would send them twice.
    sent_count_ += static_cast<int>(chunk);
    if (direct) {
      filled += static_cast<int>(total);
      // Records keep piling up until the batch size is reached or the data runs out, and then the
      // batch goes out in one send.
      if (sent_count_ < n && filled < kTlsSendBatch) continue;
      int taken = 0;
      rc = SendBytes(encrypt_buffer_.data(), filled, &taken);
      // The unsent part of the batch moves to pending output and would-block is returned.
      // sent_count_ already includes those bytes.
      if (rc == win::WSAEWOULDBLOCK && taken < filled) {
        if (pending_output_.Append(encrypt_buffer_.bytes() + taken, filled - taken) != kOk) {
          return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
        }
        return win::WSAEWOULDBLOCK;
      }
      if (rc != kOk && rc != win::WSAEWOULDBLOCK) return rc;
      rc = kOk;
      filled = 0;
      continue;
    }
    // The records of one write leave in one send (a small record sent alone behind another
    // would wait for the peer's delayed acknowledgement), a few full records at a time.
    if (pending_output_.Append(base, static_cast<int>(total)) != kOk) {
      return SetErrorCodeText(kErrOutOfMemory, kTextOutOfMemory);
    }
    if (sent_count_ < n && pending_output_.length() < kTlsSendBatch) continue;
    rc = SchannelSendPending(nullptr, 0, flag);
    if (rc != kOk) return rc;
    // Records still left in the queue turn into would-block, with sent_count_ covering everything
    // encrypted so far.
    if (!pending_output_.empty()) return win::WSAEWOULDBLOCK;
  }
  return kOk;
}

// Applies an alert token to the context, then calls InitializeSecurityContextA, which produces the
// alert record. The record is sent through the pending-output path so it keeps its order.
int TlsClient::SchannelSendAlert(uint32_t level, uint32_t description) {
  const win::SecurityFunctionTableA* t = Sspi();
  if (t == nullptr) return kErrSecurityLibrary;
  win::SCHANNEL_ALERT_TOKEN alert{win::SCHANNEL_ALERT, level, description};
  win::SecBuffer token{sizeof alert, win::SECBUFFER_TOKEN, &alert};
  win::SecBufferDesc in{win::SECBUFFER_VERSION, 1, &token};
  win::SECURITY_STATUS status = t->ApplyControlToken(&context_handle_, &in);
  if (status < 0) return status;
  win::SecBuffer out_buffer{0, win::SECBUFFER_TOKEN, nullptr};
  win::SecBufferDesc out{win::SECBUFFER_VERSION, 1, &out_buffer};
  win::CredHandle cred{ssl_credential_handle_[0], ssl_credential_handle_[1]};
  uint32_t attributes = 0;
  status = t->InitializeSecurityContextA(&cred, &context_handle_, nullptr, kRequirements, 0,
                                         win::SECURITY_NATIVE_DREP, nullptr, 0, &context_handle_,
                                         &out, &attributes, nullptr);
  if (out_buffer.pvBuffer != nullptr) {
    SchannelSendPending(out_buffer.pvBuffer, static_cast<int>(out_buffer.cbBuffer), false);
    t->FreeContextBuffer(out_buffer.pvBuffer);
  }
  return status < 0 ? status : kOk;
}

// Makes SChannel produce a close_notify and sends it when a socket exists. With close set, it also
// releases the context and switches TLS off; without it, the context stays in place, as at the end
// of a peer-initiated session.
int TlsClient::SchannelShutdown(bool close) {
  int rc = kOk;
  const win::SecurityFunctionTableA* t = Sspi();
  if (schannel_active_ && t != nullptr && HasHandle(context_handle_)) {
    uint32_t type = win::SCHANNEL_SHUTDOWN;
    win::SecBuffer token{sizeof type, win::SECBUFFER_TOKEN, &type};
    win::SecBufferDesc in{win::SECBUFFER_VERSION, 1, &token};
    rc = t->ApplyControlToken(&context_handle_, &in);
    if (rc == win::SEC_E_OK) {
      win::SecBuffer out_buffer{0, win::SECBUFFER_TOKEN, nullptr};
      win::SecBufferDesc out{win::SECBUFFER_VERSION, 1, &out_buffer};
      win::CredHandle cred{ssl_credential_handle_[0], ssl_credential_handle_[1]};
      uint32_t attributes = 0;
      rc = t->InitializeSecurityContextA(&cred, &context_handle_, nullptr, kRequirements, 0,
                                         win::SECURITY_NATIVE_DREP, nullptr, 0, &context_handle_,
                                         &out, &attributes, nullptr);
      if (out_buffer.pvBuffer != nullptr) {
        // The token is sent only when it is non-empty and a socket is still there; the provider
        // buffer is freed either way.
        if (out_buffer.cbBuffer > 0 && HasSocket()) {
          rc = SchannelSendPending(out_buffer.pvBuffer, static_cast<int>(out_buffer.cbBuffer), false);
        }
        t->FreeContextBuffer(out_buffer.pvBuffer);
      }
    }
  }
  // Clearing schannel_active_ stops the decrypt loop in SchannelReceive, even when the context is
  // kept.
  schannel_active_ = false;
  if (close) {
    FreeSchannelContext();
    EnableTls(false);
  }
  return rc;
}

// ---- Accepted certificate ----

int TlsClient::AcceptedCertificateText(ByteString* out) const {
  // The accepted certificate's stored bytes are given out as Base64 text in lines of 64; an empty
  // certificate gives an empty text.
  return Base64Lines(accepted_certificate_.bytes(), static_cast<uint32_t>(accepted_certificate_.length()), out);
}

}  // namespace tw
