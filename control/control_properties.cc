// The properties of ICobalin: thin accessors between Automation values and the embedded client's
// settings and collections. Every accessor is a line or a few over the shared shapes below (text,
// byte-exact text, bool, I2, enum with a range check, 64-bit out, indexed item, byte array,
// read-only); the per-property traits (design-time getter, byte-exact text, secret) live in one
// table.
#include <cstdint>
#include <utility>

#include "control/automation_values.h"
#include "control/com_error.h"
#include "control/control_object.h"
#include "foundation/text_conversion.h"
#include "platform/bstr.h"

namespace tw {

namespace {

using win::DISPID;
using win::DWORD;

constexpr char kTextBusy[] = "Busy performing current action.";
constexpr char kTextInvalidEncryptionAlgorithm[] = "Invalid encryption algorithm.";
constexpr char kTextSecurityKeyStore[] =
    "The SecurityKey store type is not supported for this operation.";
// The PEM armour that SelectedCertPem puts around the Base64 of the selected certificate; both
// lines end in CRLF.
constexpr char kPemBegin[] = "-----BEGIN CERTIFICATE-----\r\n";
constexpr char kPemEnd[] = "\r\n-----END CERTIFICATE-----\r\n";

// Client error codes set for these failures and reported with the property's help context.
// kErrIndexOutOfBounds is set only by GetParsedHeader.
constexpr int kErrBusy = 143;
constexpr int kErrInvalidValue = 202;
constexpr int kErrStoreTypeUnsupported = 278;
constexpr int kErrIndexOutOfBounds = 432;

// Enumerated setters refuse values from here up before the client sees them.
constexpr uint32_t kEnumLimit = 256;
// BlockType accepts 0 to 2 and ProxySSL 0 to 3. Compared unsigned, a negative value is huge and is
// refused too: -1 compares as 4294967295.
constexpr uint32_t kBlockTypeLimit = 3;
constexpr uint32_t kProxySslLimit = 4;
// StoreEncryptionAlgorithm refuses anything past this enumerator, after PutEnum's broader check
// has passed.
constexpr int32_t kLastEncryptionAlgorithm = eaXSalsa20;

// Help contexts: 23400 + DISPID, except the byte twins and the event-time bytes.
constexpr DWORD kHelpBase = 23400;
// Byte twins count from 23401 in DISPID order from kDispBlobDataB, so kDispBlobDataB itself gets
// 23401.
constexpr DWORD kHelpTwinBase = 23401;
constexpr DWORD kHelpEventCert = 33400;
constexpr DWORD kHelpEventText = 33401;

// Control defaults of the persisted properties.
constexpr int32_t kDefaultProxyPort = 80;
// In seconds. ApplyDefaults passes it to SetTimeout with the same flag put_Timeout uses.
constexpr uint32_t kDefaultTimeoutSeconds = 60;
constexpr char kDefaultCertStore[] = "MY";

// Bit flags, combined per property in kTraits.
enum Trait : uint8_t {
  kDesign = 1,  // the getter reads in a design environment too
  kExact = 2,   // text stored and read with its length, NULs included
  kSecret = 4,  // the converted copy is wiped once stored
};

struct PropertyTraits {
  DISPID id;
  uint8_t traits;
};

// Properties without traits are run-time-only texts up to the first NUL.
constexpr PropertyTraits kTraits[] = {
    {kDispAccessKey, kSecret},
    {kDispAuthorization, kDesign},
    {kDispBlobData, kExact},
    {kDispEncryptionAlgorithm, kDesign},
    {kDispEncryptionPassword, kSecret},
    {kDispFirewallAutoDetect, kDesign},
    {kDispFirewallType, kDesign},
    {kDispFirewallHost, kDesign},
    {kDispFirewallPassword, kDesign | kSecret},
    {kDispFirewallPort, kDesign},
    {kDispFirewallUser, kDesign},
    {kDispIdle, kDesign},
    {kDispLocalFile, kDesign},
    {kDispLocalHost, kDesign},
    {kDispOverwrite, kDesign},
    {kDispProxyAuthScheme, kDesign},
    {kDispProxyAutoDetect, kDesign},
    {kDispProxyPassword, kDesign | kSecret},
    {kDispProxyPort, kDesign},
    {kDispProxyServer, kDesign},
    {kDispProxySSL, kDesign},
    {kDispProxyUser, kDesign},
    {kDispSSLAcceptServerCertEncoded, kExact},
    {kDispSSLCertEncoded, kExact},
    {kDispSSLCertStore, kDesign | kExact},
    {kDispSSLCertStorePassword, kDesign | kSecret},
    {kDispSSLCertStoreType, kDesign},
    {kDispSSLCertSubject, kDesign},
    {kDispSSLServerCertEncoded, kExact},
    {kDispTimeout, kDesign},
};

// True when the first entry for id carries the trait; false for an id not in the table.
constexpr bool Has(DISPID id, Trait trait) {
  for (const PropertyTraits& p : kTraits) {
    if (p.id == id) return (p.traits & trait) != 0;
  }
  return false;
}

// The twins must keep consecutive DISPIDs from kDispBlobDataB to kDispSSLServerCertEncodedB for
// this offset to hold. The two event-time properties take fixed contexts outside both ranges.
constexpr DWORD HelpContext(DISPID id) {
  if (id >= kDispBlobDataB && id <= kDispSSLServerCertEncodedB) {
    return kHelpTwinBase + static_cast<DWORD>(id - kDispBlobDataB);
  }
  if (id == kDispSSLServerAuthenticationCertEncodedB) return kHelpEventCert;
  if (id == kDispTransferTextB) return kHelpEventText;
  return kHelpBase + static_cast<DWORD>(id);
}

// Pins the plain rule and the last twin, so a renumbering that moves any of these help contexts
// fails the build.
static_assert(HelpContext(kDispAccessKey) == 23401 && HelpContext(kDispUseSSL) == 23491);
static_assert(HelpContext(kDispSSLServerCertEncodedB) == 23405);

// Reports a fixed text with the property's help context and hands back the given HRESULT.
HRESULT Fail(DISPID id, const char* text, HRESULT hr) {
  return ReportComErrorText(text, HelpContext(id), hr);
}

// Every client result code goes through here, kOk included, so an accessor returns whatever
// ReportComError makes of that code.
HRESULT Report(BlobClient& client, DISPID id, int code) {
  return ReportComError(client, code, HelpContext(id));
}

// Each refused write of a read-only property comes through here with that property's help context.
HRESULT ReadOnly(DISPID id) { return Fail(id, kComErrReadOnly, kHrReadOnly); }

// Refuses a write while a method runs. The client's own error state belongs to that call and is
// left as it was.
HRESULT RefuseWhileRunning(ControlObject& self, DISPID id) {
  BlobClient& c = self.client();
  // A copy of the old text is kept because it has to outlive the SetErrorTextCode call that stores
  // the busy text; only then is it written back.
  ByteString text;
  text.Assign(c.error_text());
  const int code = c.error_code();
  c.SetErrorTextCode(kErrBusy, kTextBusy);
  const HRESULT hr = Report(c, id, kErrBusy);
  c.SetErrorTextCode(code, text.c_str());
  return hr;
}

// Readable names for Admit's write flag.
constexpr bool kRead = false;
constexpr bool kWrite = true;

// The first check of every accessor: the calling thread is the owner's, and no write lands while
// a method runs (from its handlers or the messages its waits dispatch). A running call reads its
// settings, collections and source when and as often as it likes; a write waits for the next one.
HRESULT Admit(ControlObject& self, DISPID id, bool write) {
  // The wrong-thread error carries the property's help context here, unlike the OLE methods, which
  // pass 0.
  if (!self.OnOwnerThread()) return ControlObject::WrongThread(HelpContext(id));
  // Reads are admitted while an operation runs; only writes are refused.
  if (write && self.InOperation()) return RefuseWhileRunning(self, id);
  return win::S_OK;
}

// ---- Values out ----

struct TextView {
  const char* data;
  int length;  // -1: up to the first NUL
};

// Each ToAutomation overload picks the Automation form from the type that read returns. All take
// the same four arguments so Get can call any of them, and some ignore exact and code_page.
template <int N>
HRESULT ToAutomation(const InlineString<N>& text, bool exact, int code_page, BSTR* out) {
  // With exact, the stored length is passed, so embedded NULs go out too; otherwise -1 stops the
  // text at its first NUL.
  return BstrFromBytes(text.data(), exact ? text.length() : -1, code_page, out);
}
// A C string has no stored length, so exact is ignored.
HRESULT ToAutomation(const char* text, bool, int code_page, BSTR* out) {
  return BstrFromBytes(text, -1, code_page, out);
}
HRESULT ToAutomation(bool value, bool, int, VARIANT_BOOL* out) {
  *out = value ? win::VARIANT_TRUE : win::VARIANT_FALSE;
  return win::S_OK;
}
HRESULT ToAutomation(int32_t value, bool, int, LONG* out) {
  *out = value;
  return win::S_OK;
}
// I2 values are the low 16 bits.
HRESULT ToAutomation(int32_t value, bool, int, SHORT* out) {
  *out = static_cast<SHORT>(value);
  return win::S_OK;
}
// 64-bit values go out as a DECIMAL in the VARIANT, and the result is S_OK whatever the value.
HRESULT ToAutomation(int64_t value, bool, int, VARIANT* out) {
  DecimalFromInt64(value, out);
  return win::S_OK;
}

// Withdraws an out value that EndGet must not return: a BSTR is freed and nulled, a VARIANT is
// cleared, and numbers and bools are left as they are.
void Discard(BSTR* out) {
  win::SysFreeString(*out);
  *out = nullptr;
}
void Discard(VARIANT* out) { win::VariantClear(out); }
template <class T>
void Discard(T*) {}

// The common start of a getter: nothing for a null out-pointer, the design-time guard, the
// client's last error code cleared. False when the getter ends here with *hr.
template <class Out>
bool BeginGet(ControlObject& self, DISPID id, Out* out, HRESULT* hr) {
  *hr = win::S_OK;
  // A null out-pointer ends the getter with S_OK, not E_POINTER, and nothing is read.
  if (out == nullptr) return false;
  // A property without kDesign is refused while UserMode is false.
  if (!Has(id, kDesign) && !self.UserMode()) {
    *hr = Fail(id, kComErrRuntimeOnly, kHrRuntimeOnly);
    return false;
  }
  // The code is cleared so that EndGet can tell a failure during this read from one left by an
  // earlier call.
  self.client().set_error_code(0);
  return true;
}

// A failure the client reported while producing the value goes out without help context.
template <class Out>
HRESULT EndGet(BlobClient& c, HRESULT hr, Out* out) {
  // Applies only when the conversion itself succeeded; a failed conversion's HRESULT goes out as
  // it is.
  if (hr == win::S_OK && c.error_code() != 0) {
    Discard(out);
    return ReportComError(c, c.error_code(), 0);
  }
  return hr;
}

template <class Out, class Read>
HRESULT Get(ControlObject& self, DISPID id, Out* out, Read read) {
  HRESULT hr;
  if (!BeginGet(self, id, out, &hr)) return hr;
  BlobClient& c = self.client();
  // Lambdas declared -> auto& return a reference to the client's field, so the string is not
  // copied before conversion.
  hr = ToAutomation(read(c), Has(id, kExact), c.GetCodePage(), out);
  return EndGet(c, hr, out);
}

// ---- Values in ----

// Converts the BSTR in the client's code page (exact or up to the first NUL) and hands the bytes
// to store(client, bytes) -> code.
template <class Store>
HRESULT PutText(ControlObject& self, DISPID id, BSTR value, Store store) {
  BlobClient& c = self.client();
  ByteString bytes;
  // A failed conversion skips the store, but the bytes are still wiped and the code is still
  // reported.
  int rc = BytesFromBstr(value, c.GetCodePage(), Has(id, kExact), bytes);
  if (rc == kOk) rc = store(c, bytes);
  // The wipe reaches only what store left in bytes. A store that moves the bytes out, as the field
  // form below does, leaves nothing here to wipe.
  if (Has(id, kSecret)) WipeBytes(bytes.data(), static_cast<size_t>(bytes.length()));
  return Report(c, id, rc);
}

// Stores straight into a client field. For a kSecret property, the old contents are wiped before
// the new bytes take their place.
HRESULT PutText(ControlObject& self, DISPID id, BSTR value, ByteString& field) {
  const bool secret = Has(id, kSecret);
  return PutText(self, id, value, [&field, secret](BlobClient&, ByteString& bytes) {
    if (secret) WipeBytes(field.data(), static_cast<size_t>(field.length()));
    field = std::move(bytes);
    return kOk;
  });
}

// Enumerated values: the wrapper's range (compared unsigned), then store(client) -> code.
template <class Store>
HRESULT PutEnum(ControlObject& self, DISPID id, LONG value, uint32_t limit, Store store) {
  // With kEnumLimit 256, a value of 255 passes, while 256 or -1 is refused before store runs.
  if (static_cast<uint32_t>(value) >= limit) return Fail(id, kComErrOutOfRange, kHrBadValue);
  // store's code always goes to Report, so a store that sets its own text and code, such as
  // StoreCertStoreType, has that text reported.
  return Report(self.client(), id, store(self.client()));
}

// Numbers and switches that the client takes as given.
template <class Store>
HRESULT PutValue(ControlObject& self, DISPID id, Store store) {
  // No range check is made; store sees the value as given.
  return Report(self.client(), id, store(self.client()));
}

// ---- Collections ----

template <auto Of, BlobCollection Which>
struct Collection {
  // Calls the member through the pointer-to-member Of.
  static auto& Items(BlobClient& c) { return (c.*Of)(); }
  static constexpr BlobCollection kWhich = Which;
};
using AccessPolicies = Collection<&BlobClient::access_policies, BlobCollection::kAccessPolicies>;
using Blobs = Collection<&BlobClient::blobs, BlobCollection::kBlobs>;
using Blocks = Collection<&BlobClient::blocks, BlobCollection::kBlocks>;
using Containers = Collection<&BlobClient::containers, BlobCollection::kContainers>;
using Metadata = Collection<&BlobClient::metadata, BlobCollection::kMetadata>;
using PageRanges = Collection<&BlobClient::page_ranges, BlobCollection::kPageRanges>;
using QueryParams = Collection<&BlobClient::query_params, BlobCollection::kQueryParams>;

// Record `index` of the collection, made blank on first access. Null with *hr set when the index
// is out of bounds or the record cannot be made.
template <class C>
auto* Item(ControlObject& self, DISPID id, LONG index, HRESULT* hr) {
  BlobClient& c = self.client();
  // The pointer type comes from GetOrCreate's return, so each collection yields its own record
  // type.
  decltype(C::Items(c).GetOrCreate(0)) record = nullptr;
  // A refused index reports the invalid-index text; CheckIndex's own code is not passed on.
  if (c.CheckIndex(C::kWhich, index) != kOk) {
    *hr = Fail(id, kComErrInvalidIndex, kHrInvalidIndex);
    return record;
  }
  record = C::Items(c).GetOrCreate(index);
  // A record that could not be made is always reported as out of memory.
  if (record == nullptr) *hr = Report(c, id, kErrOutOfMemory);
  return record;
}

template <class C, class Out, class Record, class Field>
HRESULT GetItem(ControlObject& self, DISPID id, LONG index, Out* out, Field Record::*field) {
  HRESULT hr;
  if (!BeginGet(self, id, out, &hr)) return hr;
  // Reading an index that CheckIndex allows but that has no record yet creates a blank one.
  auto* record = Item<C>(self, id, index, &hr);
  if (record == nullptr) return hr;
  BlobClient& c = self.client();
  // exact is always false here, so item text ends at its first NUL whatever the property's traits.
  return EndGet(c, ToAutomation(record->*field, false, c.GetCodePage(), out), out);
}

template <class C, class Record>
HRESULT PutItemText(ControlObject& self, DISPID id, LONG index, BSTR value,
                    ByteString Record::*field) {
  HRESULT hr = win::S_OK;
  auto* record = Item<C>(self, id, index, &hr);
  if (record == nullptr) return hr;
  BlobClient& c = self.client();
  ByteString bytes;
  // Item text is converted up to the first NUL and never wiped. The field changes only after the
  // conversion succeeds, so a failed conversion keeps the old value, although Item may already
  // have created the record.
  if (int rc = BytesFromBstr(value, c.GetCodePage(), false, bytes); rc != kOk) {
    return Report(c, id, rc);
  }
  record->*field = std::move(bytes);
  return win::S_OK;
}

template <class C, class Out>
HRESULT GetCount(ControlObject& self, DISPID id, Out* out) {
  // Counts use the plain getter, so the property's out type picks the overload.
  return Get(self, id, out, [](BlobClient& c) { return C::Items(c).Count(); });
}

// A negative count empties the collection; a slot array that cannot grow empties it too.
template <class C, class Value>
HRESULT PutCount(ControlObject& self, DISPID id, Value value) {
  // No collection holds more than a blob has blocks; more slots would only exhaust the memory.
  if (value > kMaxBlockRecords) return Fail(id, kComErrOutOfRange, kHrBadValue);
  // A negative count becomes 0, so a BlockCount of -5 clears every record.
  auto& items = C::Items(self.client());
  if (items.SetCount(value < 0 ? 0 : value) == kOk) return win::S_OK;
  items.Clear();
  // The failure is reported as out of memory, whatever SetCount returned.
  return Report(self.client(), id, kErrOutOfMemory);
}

// Parsed response header i: its name (field 0) or value (field 1). The check sets 432 with no
// text.
HRESULT GetParsedHeader(ControlObject& self, DISPID id, LONG index, BSTR* out, int part) {
  HRESULT hr;
  if (!BeginGet(self, id, out, &hr)) return hr;
  BlobClient& c = self.client();
  const ParsedHeaderStore& headers = c.parsed_headers();
  // The bounds are checked here against the header count rather than by CheckIndex. Headers are
  // never created on read, unlike collection items.
  if (index < 0 || index >= headers.Count()) {
    c.set_error_code(kErrIndexOutOfBounds);
    return Fail(id, kComErrInvalidIndex, kHrInvalidIndex);
  }
  // A part of 0 picks the name; any other value picks the value.
  const char* text = part == 0 ? headers.Name(index) : headers.Value(index);
  // No EndGet follows, so a client code set while converting is not reported here.
  return BstrFromBytes(text, -1, c.GetCodePage(), out);
}

// ---- Byte arrays ----

template <class Read>
HRESULT GetBytes(ControlObject& self, DISPID id, VARIANT* out, Read read) {
  HRESULT hr;
  if (!BeginGet(self, id, out, &hr)) return hr;
  // read returns a view over bytes owned by the client or the control; no EndGet follows.
  const TextView bytes = read(self.client());
  return ByteArrayFromBytes(bytes.data, bytes.length, out);
}

// Views the whole stored length, so embedded NULs are kept.
TextView View(const ByteString& s) { return {s.data(), s.length()}; }

// The bytes of a one-dimensional byte array (or array of VARIANT numbers) to store(client, bytes).
template <class Store>
HRESULT PutBytes(ControlObject& self, DISPID id, const VARIANT& value, Store store) {
  ByteString bytes;
  const int rc = BytesFromByteArray(value, bytes);
  // A value that is not a byte array gets its own text. Any other conversion code goes to Report
  // without running store.
  if (rc == kByteArrayRefused) return Fail(id, kComErrByteArrayOnly, kHrBadValue);
  BlobClient& c = self.client();
  return Report(c, id, rc != kOk ? rc : store(c, bytes));
}

// ---- The client's setters behind the properties (shared by the defaults) ----

int StoreBlobData(BlobClient& c, ByteString& bytes) { return c.SetBlobData(std::move(bytes)); }

// The certificate the TLS client accepts as the server's; empty bytes drop it.
int StoreAcceptedServerCert(BlobClient& c, const ByteString& bytes) {
  return c.LoadCertificate(bytes.data(), bytes.length());
}

// A failed selection or load leaves the store's own text as the client's last error.
int CertStoreResult(BlobClient& c, int rc) {
  // Out of memory keeps its own text. Every other failure takes the store's text, or a fixed text
  // when the store has none.
  if (rc != kOk && rc != kErrOutOfMemory) {
    const CertStore& store = c.cert_store();
    c.SetErrorTextCode(rc, store.error_text.empty() ? "The certificate store could not be opened." : store.error_text.c_str());
  }
  return rc;
}

// Certificate bytes with type detection: empty bytes change nothing; otherwise they become the
// store, parsed and selected at once.
int StoreCertEncoded(BlobClient& c, const ByteString& bytes) {
  if (bytes.empty()) return kOk;
  return CertStoreResult(c, c.cert_store().LoadStoreAuto(bytes.data(), bytes.length()));
}

// Only the store field is assigned here; no selection runs, so the selected certificate stays as
// it was.
int StoreCertStore(BlobClient& c, const ByteString& bytes) {
  return c.cert_store().store.Assign(bytes);
}

int StoreCertStorePassword(BlobClient& c, const char* password) {
  ByteString& field = c.cert_store().password;
  // The old password is wiped before SetText replaces it. PutText wipes its converted copy as
  // well, because SSLCertStorePassword is kSecret.
  WipeBytes(field.data(), static_cast<size_t>(field.length()));
  return field.SetText(password);
}

// Selects the certificate of the subject from the configured store (an empty subject selects
// none for a system store).
int SelectCertSubject(BlobClient& c, const char* subject) {
  return CertStoreResult(c, c.cert_store().SelectCertificate(subject));
}

int StoreCertStoreType(BlobClient& c, int32_t type) {
  // The security-key type is refused before any change, so the previous store type stays.
  if (type == cstSecurityKey) {
    c.SetErrorTextCode(kErrStoreTypeUnsupported, kTextSecurityKeyStore);
    return kErrStoreTypeUnsupported;
  }
  c.cert_store().store_type = type;
  return kOk;
}

int StoreEncryptionAlgorithm(BlobClient& c, int32_t algorithm) {
  // Negative values never arrive here through the property, because PutEnum's unsigned check
  // refuses them first.
  if (algorithm > kLastEncryptionAlgorithm) {
    c.SetErrorTextCode(kErrInvalidValue, kTextInvalidEncryptionAlgorithm);
    return kErrInvalidValue;
  }
  c.set_encryption_algorithm(algorithm);
  return kOk;
}

// Slashes dropped, then ASCII letters lowered.
int StoreContainer(BlobClient& c, ByteString& bytes) {
  int kept = 0;
  // "My/Box" becomes "mybox". Bytes outside A to Z pass through unchanged.
  for (int i = 0; i < bytes.length(); ++i) {
    uint8_t b = bytes.bytes()[i];
    if (b == '/') continue;
    if (b >= 'A' && b <= 'Z') b = static_cast<uint8_t>(b + ('a' - 'A'));
    // Compacts in place. kept never passes i, so each byte is read before it can be overwritten.
    bytes.bytes()[kept++] = b;
  }
  // A failed Resize returns before the client's container is touched.
  const int rc = bytes.Resize(kept);
  if (rc != kOk) return rc;
  c.container() = std::move(bytes);
  return kOk;
}

// The resolver's failure carries its Winsock text.
int WithResolverText(BlobClient& c, int rc) {
  // Out of memory keeps its own text rather than a Winsock one.
  if (rc != kOk && rc != kErrOutOfMemory) c.SetWinsockErrorText(rc);
  return rc;
}

// The selected certificate as PEM "CERTIFICATE" text, empty when none is selected.
int SelectedCertPem(BlobClient& c, ByteString& out) {
  out.Reset();
  const ByteString& der = c.cert_store().selected.der;
  if (der.empty()) return kOk;
  // The begin line comes first, then the Base64 of the DER in 64-character lines, then the end
  // line.
  int rc = out.SetText(kPemBegin);
  if (rc == kOk) rc = Base64Encode(out, der.data(), der.length(), true, 64, false);
  if (rc == kOk) rc = out.AppendText(kPemEnd);
  // Any failure leaves out empty rather than half built.
  if (rc != kOk) out.Reset();
  return rc;
}

// A certificate of the TLS client as the certificate properties read it: Base64 of the DER in
// lines of 64 characters; empty when none is held.
int CertBase64(const ByteString& der, ByteString& out) {
  out.Reset();
  if (der.empty()) return kOk;
  const int rc = Base64Encode(out, der.data(), der.length(), true, 64, false);
  if (rc != kOk) out.Reset();
  return rc;
}

template <class Which>
HRESULT GetCertText(ControlObject& self, DISPID id, BSTR* value, Which which) {
  HRESULT hr;
  if (!BeginGet(self, id, value, &hr)) return hr;
  BlobClient& c = self.client();
  ByteString text;
  if (int rc = CertBase64(which(c), text); rc != kOk) return Report(c, id, rc);
  return BstrFromBytes(text.data(), text.length(), c.GetCodePage(), value);
}

template <class Which>
HRESULT GetCertBytes(ControlObject& self, DISPID id, VARIANT* value, Which which) {
  HRESULT hr;
  if (!BeginGet(self, id, value, &hr)) return hr;
  BlobClient& c = self.client();
  ByteString text;
  if (int rc = CertBase64(which(c), text); rc != kOk) return Report(c, id, rc);
  return ByteArrayFromBytes(text.data(), text.length(), value);
}

// Shared by the text and byte twins, so both forms read the same certificate.
const ByteString& AcceptedCert(BlobClient& c) { return c.accepted_certificate(); }
const ByteString& ServerCert(BlobClient& c) { return c.server_certificate(); }

}  // namespace

// The control defaults of the persisted properties, applied once the client has initialised.
void ControlObject::ApplyDefaults() {
  // Writes the client directly rather than through the put_ accessors, so Admit and the range
  // checks do not apply. Each value is what the matching property reads on a new control, which
  // InitNew leaves in place.
  BlobClient& c = client_;
  FirewallTunnel& tunnel = c.tunnel();
  c.authorization_property().Reset();
  c.set_encryption_algorithm(eaAES);
  tunnel.SetFirewallAutoDetect(false);
  tunnel.SetFirewallType(fwNone);
  tunnel.SetFirewallHost("");
  tunnel.SetFirewallPassword("");
  tunnel.SetFirewallPort(0);
  tunnel.SetFirewallUser("");
  c.SetCallerLocalFileWide(u"");
  c.set_overwrite(false);
  c.SetProxyAuthScheme(authBasic);
  c.SetProxyAutoDetect(false);
  c.SetProxyPassword("");
  c.set_proxy_port(kDefaultProxyPort);
  c.SetProxyServer("");
  c.SetProxySSL(psAutomatic);
  tunnel.SetFirewallType(fwNone);
  c.SetProxyUser("");
  // Store name, empty password and user store type come before the empty subject, so the selection
  // runs last and sees the other three.
  c.cert_store().store.SetText(kDefaultCertStore);
  StoreCertStorePassword(c, "");
  c.cert_store().store_type = cstUser;
  SelectCertSubject(c, "");
  // Uses the same call and flag as put_Timeout.
  c.SetTimeout(kDefaultTimeoutSeconds, true);
}

// ---- The client's texts ----

HRESULT ControlObject::get_AccessKey(BSTR* value) {
  // Every accessor starts with Admit and goes on only when the result is exactly S_OK.
  if (HRESULT hr = Admit(*this, kDispAccessKey, kRead); hr != win::S_OK) return hr;
  // AccessKey has no kDesign trait, so it reads only at run time.
  return Get(
      *this, kDispAccessKey, value, [](BlobClient & c) -> auto& { return c.access_key(); });
}
HRESULT ControlObject::put_AccessKey(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccessKey, kWrite); hr != win::S_OK) return hr;
  // AccessKey is kSecret, so the old key is wiped before the new one replaces it.
  return PutText(*this, kDispAccessKey, value, client_.access_key());
}
HRESULT ControlObject::get_Account(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAccount, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispAccount, value, [](BlobClient & c) -> auto& { return c.account(); });
}
HRESULT ControlObject::put_Account(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccount, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispAccount, value, client_.account());
}
HRESULT ControlObject::get_Authorization(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAuthorization, kRead); hr != win::S_OK) return hr;
  // Authorization carries kDesign, so it reads in a design environment too; it is also one of the
  // persisted properties.
  return Get(
      *this, kDispAuthorization, value,
      [](BlobClient & c) -> auto& { return c.authorization_property(); });
}
HRESULT ControlObject::put_Authorization(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAuthorization, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispAuthorization, value, client_.authorization_property());
}
HRESULT ControlObject::get_BlobData(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobData, kRead); hr != win::S_OK) return hr;
  // BlobData is kExact, so the whole stored length goes out, embedded NULs included.
  return Get(
      *this, kDispBlobData, value, [](const BlobClient & c) -> auto& { return c.blob_data(); });
}
HRESULT ControlObject::put_BlobData(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobData, kWrite); hr != win::S_OK) return hr;
  // Goes through StoreBlobData, the same store its byte twin uses, rather than into a field
  // directly.
  return PutText(*this, kDispBlobData, value, StoreBlobData);
}
HRESULT ControlObject::get_BlobDelimiter(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobDelimiter, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispBlobDelimiter, value, [](BlobClient & c) -> auto& { return c.blob_delimiter(); });
}
HRESULT ControlObject::put_BlobDelimiter(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobDelimiter, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispBlobDelimiter, value, client_.blob_delimiter());
}
HRESULT ControlObject::get_BlobMarker(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobMarker, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispBlobMarker, value, [](BlobClient & c) -> auto& { return c.blob_marker(); });
}
HRESULT ControlObject::put_BlobMarker(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobMarker, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispBlobMarker, value, client_.blob_marker());
}
HRESULT ControlObject::get_Container(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispContainer, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispContainer, value, [](BlobClient & c) -> auto& { return c.container(); });
}
HRESULT ControlObject::put_Container(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispContainer, kWrite); hr != win::S_OK) return hr;
  // StoreContainer normalizes the name, so the getter can return another spelling: "A/B" reads
  // back as "ab".
  return PutText(*this, kDispContainer, value, StoreContainer);
}
HRESULT ControlObject::get_ContainerMarker(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispContainerMarker, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispContainerMarker, value,
      [](BlobClient & c) -> auto& { return c.container_marker(); });
}
HRESULT ControlObject::put_ContainerMarker(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispContainerMarker, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispContainerMarker, value, client_.container_marker());
}
HRESULT ControlObject::get_EncryptionPassword(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispEncryptionPassword, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispEncryptionPassword, value,
      [](BlobClient & c) -> auto& { return c.encryption_password(); });
}
HRESULT ControlObject::put_EncryptionPassword(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispEncryptionPassword, kWrite); hr != win::S_OK) return hr;
  // The client's setter gets a C string, so the password ends at its first NUL. As kSecret, the
  // converted bytes are wiped once the call returns.
  return PutText(*this, kDispEncryptionPassword, value, [](BlobClient& c, ByteString& text) {
    return c.SetEncryptionPassword(text.c_str());
  });
}
HRESULT ControlObject::get_LeaseId(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispLeaseId, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispLeaseId, value, [](BlobClient & c) -> auto& { return c.lease_id(); });
}
HRESULT ControlObject::put_LeaseId(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispLeaseId, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispLeaseId, value, client_.lease_id());
}
HRESULT ControlObject::get_OtherHeaders(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispOtherHeaders, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispOtherHeaders, value,
      [](BlobClient & c) -> auto& { return c.other_headers_property(); });
}
HRESULT ControlObject::put_OtherHeaders(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispOtherHeaders, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispOtherHeaders, value, client_.other_headers_property());
}
HRESULT ControlObject::get_Prefix(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispPrefix, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispPrefix, value, [](BlobClient & c) -> auto& { return c.prefix(); });
}
HRESULT ControlObject::put_Prefix(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispPrefix, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispPrefix, value, client_.prefix());
}
HRESULT ControlObject::get_Range(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispRange, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispRange, value, [](BlobClient & c) -> auto& { return c.range(); });
}
HRESULT ControlObject::put_Range(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispRange, kWrite); hr != win::S_OK) return hr;
  // The text goes to SetRangeText, and whatever code it returns is reported with this property's
  // help context.
  return PutText(*this, kDispRange, value,
                 [](BlobClient& c, ByteString& text) { return c.SetRangeText(text.c_str()); });
}
HRESULT ControlObject::get_Snapshot(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSnapshot, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispSnapshot, value, [](BlobClient & c) -> auto& { return c.snapshot(); });
}
HRESULT ControlObject::put_Snapshot(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSnapshot, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispSnapshot, value, client_.snapshot());
}

// ---- The client's switches and numbers ----

HRESULT ControlObject::get_EncryptionAlgorithm(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispEncryptionAlgorithm, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispEncryptionAlgorithm, value,
             [](BlobClient& c) { return c.encryption_algorithm(); });
}
HRESULT ControlObject::put_EncryptionAlgorithm(LONG value) {
  if (HRESULT hr = Admit(*this, kDispEncryptionAlgorithm, kWrite); hr != win::S_OK) return hr;
  // Two checks in turn: PutEnum's limit of 256, then StoreEncryptionAlgorithm's last known value,
  // each with its own error.
  return PutEnum(*this, kDispEncryptionAlgorithm, value, kEnumLimit,
                 [value](BlobClient& c) { return StoreEncryptionAlgorithm(c, value); });
}
HRESULT ControlObject::get_Overwrite(VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispOverwrite, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispOverwrite, value, [](BlobClient& c) { return c.overwrite(); });
}
HRESULT ControlObject::put_Overwrite(VARIANT_BOOL value) {
  if (HRESULT hr = Admit(*this, kDispOverwrite, kWrite); hr != win::S_OK) return hr;
  // Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
  client_.set_overwrite(value != 0);
  return win::S_OK;
}
HRESULT ControlObject::get_UseSSL(VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispUseSSL, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispUseSSL, value, [](BlobClient& c) { return c.use_ssl(); });
}
HRESULT ControlObject::put_UseSSL(VARIANT_BOOL value) {
  if (HRESULT hr = Admit(*this, kDispUseSSL, kWrite); hr != win::S_OK) return hr;
  client_.set_use_ssl(value != 0);
  return win::S_OK;
}
HRESULT ControlObject::get_StartByte(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispStartByte, kRead); hr != win::S_OK) return hr;
  // start_byte is 64-bit, so it reads back as a DECIMAL VARIANT.
  return Get(*this, kDispStartByte, value, [](BlobClient& c) { return c.start_byte(); });
}
// A value that is no whole number fails with E_INVALIDARG; a failed copy with its own result.
HRESULT ControlObject::put_StartByte(VARIANT value) {
  if (HRESULT hr = Admit(*this, kDispStartByte, kWrite); hr != win::S_OK) return hr;
  int64_t offset = 0;
  const HRESULT hr = Int64FromVariant(value, &offset);
  if (hr == win::DISP_E_TYPEMISMATCH || hr == win::DISP_E_OVERFLOW) {
    return ReportComErrorText(kTextNotWholeNumber, HelpContext(kDispStartByte), win::E_INVALIDARG);
  }
  if (hr != win::S_OK) return hr;
  // Negative offsets are clamped to 0, so -10 starts at byte 0.
  client_.set_start_byte(offset < 0 ? 0 : offset);
  return win::S_OK;
}
HRESULT ControlObject::get_Idle(VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispIdle, kRead); hr != win::S_OK) return hr;
  // False exactly while a request method would be refused: a method is on its way (inside its
  // events, a listing's walk included) or the client waits on a request.
  const bool idle = !InEvent() && !InOperation();
  // idle is worked out before Get because the lambda sees only the client.
  return Get(*this, kDispIdle, value, [idle](BlobClient& c) { return idle && !c.busy(); });
}
// Returns the read-only error directly, without Admit's thread check.
HRESULT ControlObject::put_Idle(VARIANT_BOOL) { return ReadOnly(kDispIdle); }

// ---- Local file and host ----

// The UTF-16 name as given; a name held in 8-bit form reads in the client's code page, and one
// that does not convert reads as empty.
HRESULT ControlObject::get_LocalFile(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispLocalFile, kRead); hr != win::S_OK) return hr;
  HRESULT hr;
  // Get is not used: the path is held either wide or narrow, and neither form fits a ToAutomation
  // overload.
  if (!BeginGet(*this, kDispLocalFile, value, &hr)) return hr;
  const FilePath& path = client_.caller_local_file();
  if (path.is_wide()) {
    *value = win::SysAllocString(path.wide());
  } else if (BstrFromBytes(path.narrow(), -1, client_.GetCodePage(), value) != win::S_OK) {
    *value = nullptr;
  }
  // A null result, from a failed conversion or a failed wide copy, is replaced by an empty string.
  // E_OUTOFMEMORY is returned only when that allocation fails too.
  if (*value == nullptr) *value = win::SysAllocString(u"");
  return *value != nullptr ? win::S_OK : win::E_OUTOFMEMORY;
}
HRESULT ControlObject::put_LocalFile(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispLocalFile, kWrite); hr != win::S_OK) return hr;
  // A null BSTR is taken as the empty name, which ApplyDefaults also sets.
  return Report(client_, kDispLocalFile,
                client_.SetCallerLocalFileWide(value != nullptr ? value : u""));
}
HRESULT ControlObject::get_LocalHost(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispLocalHost, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispLocalHost, value, [](BlobClient& c) { return c.GetLocalAddress(); });
}
HRESULT ControlObject::put_LocalHost(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispLocalHost, kWrite); hr != win::S_OK) return hr;
  // The host text goes to SetLocalHost, whose code is reported.
  return PutText(*this, kDispLocalHost, value,
                 [](BlobClient& c, ByteString& text) { return c.SetLocalHost(text.c_str()); });
}

// ---- Firewall ----

HRESULT ControlObject::get_FirewallAutoDetect(VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallAutoDetect, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispFirewallAutoDetect, value,
             [](BlobClient& c) { return c.tunnel().firewall_auto_detect(); });
}
HRESULT ControlObject::put_FirewallAutoDetect(VARIANT_BOOL value) {
  if (HRESULT hr = Admit(*this, kDispFirewallAutoDetect, kWrite); hr != win::S_OK) return hr;
  // The tunnel's result passes through WithResolverText, so a resolver failure carries its Winsock
  // text when it is reported.
  return PutValue(*this, kDispFirewallAutoDetect, [value](BlobClient& c) {
    return WithResolverText(c, c.tunnel().SetFirewallAutoDetect(value != 0));
  });
}
HRESULT ControlObject::get_FirewallType(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallType, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispFirewallType, value,
             [](BlobClient& c) { return int32_t{c.tunnel().firewall_type()}; });
}
HRESULT ControlObject::put_FirewallType(LONG value) {
  if (HRESULT hr = Admit(*this, kDispFirewallType, kWrite); hr != win::S_OK) return hr;
  // Only the general limit of 256 applies to the firewall type.
  return PutEnum(*this, kDispFirewallType, value, kEnumLimit, [value](BlobClient& c) {
    // kOk is returned whatever SetFirewallType does.
    c.tunnel().SetFirewallType(value);
    return kOk;
  });
}
HRESULT ControlObject::get_FirewallHost(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallHost, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispFirewallHost, value,
             [](BlobClient& c) { return c.tunnel().FirewallHostText(); });
}
HRESULT ControlObject::put_FirewallHost(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispFirewallHost, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispFirewallHost, value, [](BlobClient& c, ByteString& text) {
    return WithResolverText(c, c.tunnel().SetFirewallHost(text.c_str()));
  });
}
HRESULT ControlObject::get_FirewallPassword(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallPassword, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispFirewallPassword, value,
      [](BlobClient & c) -> auto& { return c.tunnel().firewall_password(); });
}
HRESULT ControlObject::put_FirewallPassword(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispFirewallPassword, kWrite); hr != win::S_OK) return hr;
  // FirewallPassword is kSecret, so the converted copy is wiped after SetFirewallPassword returns.
  return PutText(*this, kDispFirewallPassword, value, [](BlobClient& c, ByteString& text) {
    return c.tunnel().SetFirewallPassword(text.c_str());
  });
}
HRESULT ControlObject::get_FirewallPort(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallPort, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispFirewallPort, value,
             [](BlobClient& c) { return c.tunnel().firewall_port(); });
}
HRESULT ControlObject::put_FirewallPort(LONG value) {
  if (HRESULT hr = Admit(*this, kDispFirewallPort, kWrite); hr != win::S_OK) return hr;
  // No range check is made here, so any LONG reaches the tunnel unchanged.
  client_.tunnel().SetFirewallPort(value);
  return win::S_OK;
}
HRESULT ControlObject::get_FirewallUser(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispFirewallUser, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispFirewallUser, value,
      [](BlobClient & c) -> auto& { return c.tunnel().firewall_user(); });
}
HRESULT ControlObject::put_FirewallUser(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispFirewallUser, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispFirewallUser, value, [](BlobClient& c, ByteString& text) {
    return c.tunnel().SetFirewallUser(text.c_str());
  });
}

// ---- Proxy ----

HRESULT ControlObject::get_ProxyAuthScheme(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispProxyAuthScheme, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispProxyAuthScheme, value,
             [](BlobClient& c) { return c.proxy_auth_scheme(); });
}
HRESULT ControlObject::put_ProxyAuthScheme(LONG value) {
  if (HRESULT hr = Admit(*this, kDispProxyAuthScheme, kWrite); hr != win::S_OK) return hr;
  // Only the general limit applies here; SetProxyAuthScheme's own code decides the rest.
  return PutEnum(*this, kDispProxyAuthScheme, value, kEnumLimit,
                 [value](BlobClient& c) { return c.SetProxyAuthScheme(value); });
}
HRESULT ControlObject::get_ProxyAutoDetect(VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispProxyAutoDetect, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispProxyAutoDetect, value,
             [](BlobClient& c) { return c.GetProxyAutoDetect(); });
}
HRESULT ControlObject::put_ProxyAutoDetect(VARIANT_BOOL value) {
  if (HRESULT hr = Admit(*this, kDispProxyAutoDetect, kWrite); hr != win::S_OK) return hr;
  return PutValue(*this, kDispProxyAutoDetect, [value](BlobClient& c) {
    return WithResolverText(c, c.SetProxyAutoDetect(value != 0));
  });
}
HRESULT ControlObject::get_ProxyPassword(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispProxyPassword, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispProxyPassword, value, [](BlobClient & c) -> auto& { return c.proxy_password(); });
}
HRESULT ControlObject::put_ProxyPassword(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispProxyPassword, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispProxyPassword, value,
                 [](BlobClient& c, ByteString& text) { return c.SetProxyPassword(text.c_str()); });
}
HRESULT ControlObject::get_ProxyPort(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispProxyPort, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispProxyPort, value, [](BlobClient& c) { return c.proxy_port(); });
}
HRESULT ControlObject::put_ProxyPort(LONG value) {
  if (HRESULT hr = Admit(*this, kDispProxyPort, kWrite); hr != win::S_OK) return hr;
  // No range check; any LONG is stored.
  client_.set_proxy_port(value);
  return win::S_OK;
}
HRESULT ControlObject::get_ProxyServer(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispProxyServer, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispProxyServer, value, [](BlobClient & c) -> auto& { return c.proxy_server(); });
}
HRESULT ControlObject::put_ProxyServer(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispProxyServer, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispProxyServer, value,
                 [](BlobClient& c, ByteString& text) { return c.SetProxyServer(text.c_str()); });
}
HRESULT ControlObject::get_ProxySSL(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispProxySSL, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispProxySSL, value, [](BlobClient& c) { return c.proxy_ssl(); });
}
HRESULT ControlObject::put_ProxySSL(LONG value) {
  if (HRESULT hr = Admit(*this, kDispProxySSL, kWrite); hr != win::S_OK) return hr;
  // The narrower kProxySslLimit applies, so 4 and above are refused before SetProxySSL runs.
  return PutEnum(*this, kDispProxySSL, value, kProxySslLimit,
                 [value](BlobClient& c) { return c.SetProxySSL(value); });
}
HRESULT ControlObject::get_ProxyUser(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispProxyUser, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispProxyUser, value, [](BlobClient & c) -> auto& { return c.proxy_user(); });
}
HRESULT ControlObject::put_ProxyUser(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispProxyUser, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispProxyUser, value,
                 [](BlobClient& c, ByteString& text) { return c.SetProxyUser(text.c_str()); });
}

// ---- Socket ----

HRESULT ControlObject::get_Timeout(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispTimeout, kRead); hr != win::S_OK) return hr;
  // The timeout reads as a SHORT holding its low 16 bits, so 40000 seconds would read back as
  // -25536.
  return Get(*this, kDispTimeout, value,
             [](BlobClient& c) { return static_cast<int32_t>(c.GetTimeout()); });
}
HRESULT ControlObject::put_Timeout(SHORT value) {
  if (HRESULT hr = Admit(*this, kDispTimeout, kWrite); hr != win::S_OK) return hr;
  // A negative SHORT becomes a large unsigned value: -1 is passed as 4294967295.
  client_.SetTimeout(static_cast<uint32_t>(static_cast<int32_t>(value)), true);
  return win::S_OK;
}

// ---- Certificates ----

HRESULT ControlObject::get_SSLAcceptServerCertEncoded(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLAcceptServerCertEncoded, kRead); hr != win::S_OK) return hr;
  return GetCertText(*this, kDispSSLAcceptServerCertEncoded, value, AcceptedCert);
}
HRESULT ControlObject::put_SSLAcceptServerCertEncoded(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSSLAcceptServerCertEncoded, kWrite); hr != win::S_OK) return hr;
  // As kExact, the text keeps its full length, and StoreAcceptedServerCert passes every byte to
  // LoadCertificate.
  return PutText(*this, kDispSSLAcceptServerCertEncoded, value, StoreAcceptedServerCert);
}
HRESULT ControlObject::get_SSLCertEncoded(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertEncoded, kRead); hr != win::S_OK) return hr;
  HRESULT hr;
  // Get is not used, as the value is built as PEM from the selected certificate rather than read
  // from a field.
  if (!BeginGet(*this, kDispSSLCertEncoded, value, &hr)) return hr;
  ByteString pem;
  if (int rc = SelectedCertPem(client_, pem); rc != kOk)
    return Report(client_, kDispSSLCertEncoded, rc);
  return BstrFromBytes(pem.data(), pem.length(), client_.GetCodePage(), value);
}
HRESULT ControlObject::put_SSLCertEncoded(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertEncoded, kWrite); hr != win::S_OK) return hr;
  // Text goes through the same type detection as the byte twin; empty text changes nothing.
  return PutText(*this, kDispSSLCertEncoded, value, StoreCertEncoded);
}
HRESULT ControlObject::get_SSLCertStore(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStore, kRead); hr != win::S_OK) return hr;
  // SSLCertStore is kDesign and kExact, so the stored bytes read back whole, embedded NULs
  // included.
  return Get(
      *this, kDispSSLCertStore, value,
      [](BlobClient & c) -> auto& { return c.cert_store().store; });
}
HRESULT ControlObject::put_SSLCertStore(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStore, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispSSLCertStore, value, StoreCertStore);
}
HRESULT ControlObject::get_SSLCertStorePassword(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStorePassword, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispSSLCertStorePassword, value,
      [](BlobClient & c) -> auto& { return c.cert_store().password; });
}
HRESULT ControlObject::put_SSLCertStorePassword(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStorePassword, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispSSLCertStorePassword, value, [](BlobClient& c, ByteString& text) {
    return StoreCertStorePassword(c, text.c_str());
  });
}
HRESULT ControlObject::get_SSLCertStoreType(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStoreType, kRead); hr != win::S_OK) return hr;
  return Get(*this, kDispSSLCertStoreType, value,
             [](BlobClient& c) { return c.GetSSLCertStoreType(); });
}
HRESULT ControlObject::put_SSLCertStoreType(LONG value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStoreType, kWrite); hr != win::S_OK) return hr;
  // After the general range check, the security-key type is refused with its own text; other
  // values are stored unchecked.
  return PutEnum(*this, kDispSSLCertStoreType, value, kEnumLimit,
                 [value](BlobClient& c) { return StoreCertStoreType(c, value); });
}
HRESULT ControlObject::get_SSLCertSubject(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertSubject, kRead); hr != win::S_OK) return hr;
  return Get(
      *this, kDispSSLCertSubject, value,
      [](BlobClient & c) -> auto& { return c.cert_store().subject; });
}
HRESULT ControlObject::put_SSLCertSubject(BSTR value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertSubject, kWrite); hr != win::S_OK) return hr;
  return PutText(*this, kDispSSLCertSubject, value, [](BlobClient& c, ByteString& text) {
    // Setting the subject selects at once. A failed selection leaves the store's text as the
    // error, reported with this property's help context.
    return SelectCertSubject(c, text.c_str());
  });
}
HRESULT ControlObject::get_SSLServerCertEncoded(BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispSSLServerCertEncoded, kRead); hr != win::S_OK) return hr;
  return GetCertText(*this, kDispSSLServerCertEncoded, value, ServerCert);
}
HRESULT ControlObject::put_SSLServerCertEncoded(BSTR) {
  if (HRESULT hr = Admit(*this, kDispSSLServerCertEncoded, kWrite); hr != win::S_OK) return hr;
  // The write is refused only after Admit, so a wrong-thread or busy write gets those errors
  // first.
  return ReadOnly(kDispSSLServerCertEncoded);
}

// ---- Byte twins ----

HRESULT ControlObject::get_BlobDataB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispBlobDataB, kRead); hr != win::S_OK) return hr;
  // The twin reads the same stored bytes as BlobData, through a view of their full length.
  return GetBytes(*this, kDispBlobDataB, value, [](const BlobClient& c) { return View(c.blob_data()); });
}
HRESULT ControlObject::put_BlobDataB(VARIANT value) {
  if (HRESULT hr = Admit(*this, kDispBlobDataB, kWrite); hr != win::S_OK) return hr;
  // PutBytes hands StoreBlobData the array's bytes, so the text and byte forms set the same data.
  return PutBytes(*this, kDispBlobDataB, value, StoreBlobData);
}
HRESULT ControlObject::get_SSLAcceptServerCertEncodedB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispSSLAcceptServerCertEncodedB, kRead); hr != win::S_OK) return hr;
  return GetCertBytes(*this, kDispSSLAcceptServerCertEncodedB, value, AcceptedCert);
}
HRESULT ControlObject::put_SSLAcceptServerCertEncodedB(VARIANT value) {
  if (HRESULT hr = Admit(*this, kDispSSLAcceptServerCertEncodedB, kWrite); hr != win::S_OK) return hr;
  return PutBytes(*this, kDispSSLAcceptServerCertEncodedB, value, StoreAcceptedServerCert);
}
HRESULT ControlObject::get_SSLCertEncodedB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertEncodedB, kRead); hr != win::S_OK) return hr;
  HRESULT hr;
  // The same PEM text as SSLCertEncoded, handed out as bytes.
  if (!BeginGet(*this, kDispSSLCertEncodedB, value, &hr)) return hr;
  ByteString pem;
  if (int rc = SelectedCertPem(client_, pem); rc != kOk)
    return Report(client_, kDispSSLCertEncodedB, rc);
  return ByteArrayFromBytes(pem.data(), pem.length(), value);
}
HRESULT ControlObject::put_SSLCertEncodedB(VARIANT value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertEncodedB, kWrite); hr != win::S_OK) return hr;
  return PutBytes(*this, kDispSSLCertEncodedB, value, StoreCertEncoded);
}
HRESULT ControlObject::get_SSLCertStoreB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStoreB, kRead); hr != win::S_OK) return hr;
  return GetBytes(*this, kDispSSLCertStoreB, value,
                  [](BlobClient& c) { return View(c.cert_store().store); });
}
HRESULT ControlObject::put_SSLCertStoreB(VARIANT value) {
  if (HRESULT hr = Admit(*this, kDispSSLCertStoreB, kWrite); hr != win::S_OK) return hr;
  return PutBytes(*this, kDispSSLCertStoreB, value, StoreCertStore);
}
HRESULT ControlObject::get_SSLServerCertEncodedB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispSSLServerCertEncodedB, kRead); hr != win::S_OK) return hr;
  return GetCertBytes(*this, kDispSSLServerCertEncodedB, value, ServerCert);
}
HRESULT ControlObject::put_SSLServerCertEncodedB(VARIANT) {
  if (HRESULT hr = Admit(*this, kDispSSLServerCertEncodedB, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispSSLServerCertEncodedB);
}

// ---- Bytes of the event being fired ----

HRESULT ControlObject::get_SSLServerAuthenticationCertEncodedB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispSSLServerAuthenticationCertEncodedB, kRead); hr != win::S_OK) return hr;
  // The bytes come from the control's event buffer, not from the client; the lambda ignores its
  // argument.
  return GetBytes(*this, kDispSSLServerAuthenticationCertEncodedB, value, [this](BlobClient&) {
    return TextView{static_cast<const char*>(event_cert_), event_cert_length_};
  });
}
HRESULT ControlObject::put_SSLServerAuthenticationCertEncodedB(VARIANT) {
  if (HRESULT hr = Admit(*this, kDispSSLServerAuthenticationCertEncodedB, kWrite); hr != win::S_OK) return hr;
  // In design mode the run-time-only error takes precedence over the read-only one.
  if (!UserMode()) {
    return Fail(kDispSSLServerAuthenticationCertEncodedB, kComErrRuntimeOnly, kHrRuntimeOnly);
  }
  return ReadOnly(kDispSSLServerAuthenticationCertEncodedB);
}
HRESULT ControlObject::get_TransferTextB(VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispTransferTextB, kRead); hr != win::S_OK) return hr;
  // Reads the event text buffer with its stored length, so embedded NULs are kept.
  return GetBytes(*this, kDispTransferTextB, value, [this](BlobClient&) {
    return TextView{static_cast<const char*>(event_text_), event_text_length_};
  });
}
HRESULT ControlObject::put_TransferTextB(VARIANT) {
  if (HRESULT hr = Admit(*this, kDispTransferTextB, kWrite); hr != win::S_OK) return hr;
  if (!UserMode()) return Fail(kDispTransferTextB, kComErrRuntimeOnly, kHrRuntimeOnly);
  return ReadOnly(kDispTransferTextB);
}

// ---- Access policies ----

HRESULT ControlObject::get_AccessPolicyCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyCount, kRead); hr != win::S_OK) return hr;
  return GetCount<AccessPolicies>(*this, kDispAccessPolicyCount, value);
}
HRESULT ControlObject::put_AccessPolicyCount(SHORT value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyCount, kWrite); hr != win::S_OK) return hr;
  return PutCount<AccessPolicies>(*this, kDispAccessPolicyCount, value);
}
HRESULT ControlObject::get_AccessPolicyExpiryTime(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyExpiryTime, kRead); hr != win::S_OK) return hr;
  return GetItem<AccessPolicies>(*this, kDispAccessPolicyExpiryTime, index, value,
                                 &AccessPolicyRecord::expiry_time);
}
HRESULT ControlObject::put_AccessPolicyExpiryTime(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyExpiryTime, kWrite); hr != win::S_OK) return hr;
  // The text is stored as given; no date format is checked here.
  return PutItemText<AccessPolicies>(*this, kDispAccessPolicyExpiryTime, index, value,
                                     &AccessPolicyRecord::expiry_time);
}
HRESULT ControlObject::get_AccessPolicyId(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyId, kRead); hr != win::S_OK) return hr;
  return GetItem<AccessPolicies>(*this, kDispAccessPolicyId, index, value, &AccessPolicyRecord::id);
}
HRESULT ControlObject::put_AccessPolicyId(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyId, kWrite); hr != win::S_OK) return hr;
  return PutItemText<AccessPolicies>(*this, kDispAccessPolicyId, index, value,
                                     &AccessPolicyRecord::id);
}
HRESULT ControlObject::get_AccessPolicyPermissions(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyPermissions, kRead); hr != win::S_OK) return hr;
  return GetItem<AccessPolicies>(*this, kDispAccessPolicyPermissions, index, value,
                                 &AccessPolicyRecord::permissions);
}
HRESULT ControlObject::put_AccessPolicyPermissions(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyPermissions, kWrite); hr != win::S_OK) return hr;
  return PutItemText<AccessPolicies>(*this, kDispAccessPolicyPermissions, index, value,
                                     &AccessPolicyRecord::permissions);
}
HRESULT ControlObject::get_AccessPolicyStartTime(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyStartTime, kRead); hr != win::S_OK) return hr;
  return GetItem<AccessPolicies>(*this, kDispAccessPolicyStartTime, index, value,
                                 &AccessPolicyRecord::start_time);
}
HRESULT ControlObject::put_AccessPolicyStartTime(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispAccessPolicyStartTime, kWrite); hr != win::S_OK) return hr;
  return PutItemText<AccessPolicies>(*this, kDispAccessPolicyStartTime, index, value,
                                     &AccessPolicyRecord::start_time);
}

// ---- Blobs ----

HRESULT ControlObject::get_BlobCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispBlobCount, kRead); hr != win::S_OK) return hr;
  return GetCount<Blobs>(*this, kDispBlobCount, value);
}
HRESULT ControlObject::put_BlobCount(SHORT value) {
  if (HRESULT hr = Admit(*this, kDispBlobCount, kWrite); hr != win::S_OK) return hr;
  return PutCount<Blobs>(*this, kDispBlobCount, value);
}
HRESULT ControlObject::get_BlobContainer(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContainer, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobContainer, index, value, &BlobRecord::container);
}
// Returns at once, without Admit or any index check.
HRESULT ControlObject::put_BlobContainer(LONG, BSTR) { return ReadOnly(kDispBlobContainer); }
HRESULT ControlObject::get_BlobContentDisposition(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentDisposition, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobContentDisposition, index, value,
                        &BlobRecord::content_disposition);
}
HRESULT ControlObject::put_BlobContentDisposition(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentDisposition, kWrite); hr != win::S_OK) return hr;
  return PutItemText<Blobs>(*this, kDispBlobContentDisposition, index, value,
                            &BlobRecord::content_disposition);
}
HRESULT ControlObject::get_BlobContentEncoding(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentEncoding, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobContentEncoding, index, value,
                        &BlobRecord::content_encoding);
}
HRESULT ControlObject::put_BlobContentEncoding(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentEncoding, kWrite); hr != win::S_OK) return hr;
  return PutItemText<Blobs>(*this, kDispBlobContentEncoding, index, value,
                            &BlobRecord::content_encoding);
}
HRESULT ControlObject::get_BlobContentLength(LONG index, VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentLength, kRead); hr != win::S_OK) return hr;
  // content_length is 64-bit, so it reads as a DECIMAL VARIANT.
  return GetItem<Blobs>(*this, kDispBlobContentLength, index, value, &BlobRecord::content_length);
}
HRESULT ControlObject::put_BlobContentLength(LONG, VARIANT) {
  if (HRESULT hr = Admit(*this, kDispBlobContentLength, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispBlobContentLength);
}
HRESULT ControlObject::get_BlobContentMD5(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentMD5, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobContentMD5, index, value, &BlobRecord::content_md5);
}
HRESULT ControlObject::put_BlobContentMD5(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentMD5, kWrite); hr != win::S_OK) return hr;
  return PutItemText<Blobs>(*this, kDispBlobContentMD5, index, value, &BlobRecord::content_md5);
}
HRESULT ControlObject::get_BlobContentType(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentType, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobContentType, index, value, &BlobRecord::content_type);
}
HRESULT ControlObject::put_BlobContentType(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobContentType, kWrite); hr != win::S_OK) return hr;
  return PutItemText<Blobs>(*this, kDispBlobContentType, index, value, &BlobRecord::content_type);
}
HRESULT ControlObject::get_BlobCreatedTime(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobCreatedTime, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobCreatedTime, index, value, &BlobRecord::created_time);
}
HRESULT ControlObject::put_BlobCreatedTime(LONG, BSTR) { return ReadOnly(kDispBlobCreatedTime); }
HRESULT ControlObject::get_BlobETag(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobETag, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobETag, index, value, &BlobRecord::etag);
}
HRESULT ControlObject::put_BlobETag(LONG, BSTR) { return ReadOnly(kDispBlobETag); }
HRESULT ControlObject::get_BlobIsLeased(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispBlobIsLeased, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobIsLeased, index, value, &BlobRecord::is_leased);
}
HRESULT ControlObject::put_BlobIsLeased(LONG, VARIANT_BOOL) { return ReadOnly(kDispBlobIsLeased); }
HRESULT ControlObject::get_BlobIsLeaseInfinite(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispBlobIsLeaseInfinite, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobIsLeaseInfinite, index, value,
                        &BlobRecord::is_lease_infinite);
}
HRESULT ControlObject::put_BlobIsLeaseInfinite(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispBlobIsLeaseInfinite, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispBlobIsLeaseInfinite);
}
HRESULT ControlObject::get_BlobLeaseState(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispBlobLeaseState, kRead); hr != win::S_OK) return hr;
  // Lease states and blob types are read as plain LONG values.
  return GetItem<Blobs>(*this, kDispBlobLeaseState, index, value, &BlobRecord::lease_state);
}
HRESULT ControlObject::put_BlobLeaseState(LONG, LONG) { return ReadOnly(kDispBlobLeaseState); }
HRESULT ControlObject::get_BlobModifiedTime(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobModifiedTime, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobModifiedTime, index, value, &BlobRecord::modified_time);
}
HRESULT ControlObject::put_BlobModifiedTime(LONG, BSTR) { return ReadOnly(kDispBlobModifiedTime); }
HRESULT ControlObject::get_BlobName(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobName, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobName, index, value, &BlobRecord::name);
}
HRESULT ControlObject::put_BlobName(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlobName, kWrite); hr != win::S_OK) return hr;
  // The name can be set, unlike most blob fields, whose setters only refuse.
  return PutItemText<Blobs>(*this, kDispBlobName, index, value, &BlobRecord::name);
}
HRESULT ControlObject::get_BlobSequenceNum(LONG index, VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispBlobSequenceNum, kRead); hr != win::S_OK) return hr;
  // A 64-bit field, read as a DECIMAL VARIANT like the content length.
  return GetItem<Blobs>(*this, kDispBlobSequenceNum, index, value, &BlobRecord::sequence_num);
}
HRESULT ControlObject::put_BlobSequenceNum(LONG, VARIANT) { return ReadOnly(kDispBlobSequenceNum); }
HRESULT ControlObject::get_BlobSnapshot(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlobSnapshot, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobSnapshot, index, value, &BlobRecord::snapshot);
}
HRESULT ControlObject::put_BlobSnapshot(LONG, BSTR) { return ReadOnly(kDispBlobSnapshot); }
HRESULT ControlObject::get_BlobSoftDeleted(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispBlobSoftDeleted, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobSoftDeleted, index, value, &BlobRecord::soft_deleted);
}
HRESULT ControlObject::put_BlobSoftDeleted(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispBlobSoftDeleted, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispBlobSoftDeleted);
}
HRESULT ControlObject::get_BlobType(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispBlobType, kRead); hr != win::S_OK) return hr;
  return GetItem<Blobs>(*this, kDispBlobType, index, value, &BlobRecord::blob_type);
}
HRESULT ControlObject::put_BlobType(LONG, LONG) { return ReadOnly(kDispBlobType); }

// ---- Blocks ----

HRESULT ControlObject::get_BlockCount(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispBlockCount, kRead); hr != win::S_OK) return hr;
  return GetCount<Blocks>(*this, kDispBlockCount, value);
}
HRESULT ControlObject::put_BlockCount(LONG value) {
  if (HRESULT hr = Admit(*this, kDispBlockCount, kWrite); hr != win::S_OK) return hr;
  return PutCount<Blocks>(*this, kDispBlockCount, value);
}
HRESULT ControlObject::get_BlockId(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispBlockId, kRead); hr != win::S_OK) return hr;
  return GetItem<Blocks>(*this, kDispBlockId, index, value, &BlockRecord::id);
}
HRESULT ControlObject::put_BlockId(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispBlockId, kWrite); hr != win::S_OK) return hr;
  // Block identifiers are stored as the text given; nothing here encodes them.
  return PutItemText<Blocks>(*this, kDispBlockId, index, value, &BlockRecord::id);
}
HRESULT ControlObject::get_BlockSize(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispBlockSize, kRead); hr != win::S_OK) return hr;
  return GetItem<Blocks>(*this, kDispBlockSize, index, value, &BlockRecord::size);
}
HRESULT ControlObject::put_BlockSize(LONG, LONG) { return ReadOnly(kDispBlockSize); }
HRESULT ControlObject::get_BlockType(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispBlockType, kRead); hr != win::S_OK) return hr;
  return GetItem<Blocks>(*this, kDispBlockType, index, value, &BlockRecord::block_type);
}
HRESULT ControlObject::put_BlockType(LONG index, LONG value) {
  if (HRESULT hr = Admit(*this, kDispBlockType, kWrite); hr != win::S_OK) return hr;
  // The type is checked before the index, so a bad type is reported even when the index is also
  // invalid.
  if (static_cast<uint32_t>(value) >= kBlockTypeLimit) {
    return Fail(kDispBlockType, kComErrOutOfRange, kHrBadValue);
  }
  HRESULT hr = win::S_OK;
  // Item sets hr when the index is refused or no record can be made; otherwise hr stays S_OK.
  if (BlockRecord* block = Item<Blocks>(*this, kDispBlockType, index, &hr)) {
    block->block_type = value;
  }
  return hr;
}

// ---- Containers ----

HRESULT ControlObject::get_ContainerCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispContainerCount, kRead); hr != win::S_OK) return hr;
  return GetCount<Containers>(*this, kDispContainerCount, value);
}
// The container count is read-only, unlike the blob and block counts.
HRESULT ControlObject::put_ContainerCount(SHORT) { return ReadOnly(kDispContainerCount); }
HRESULT ControlObject::get_ContainerETag(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispContainerETag, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerETag, index, value, &ContainerRecord::etag);
}
HRESULT ControlObject::put_ContainerETag(LONG, BSTR) { return ReadOnly(kDispContainerETag); }
HRESULT ControlObject::get_ContainerHasImmutabilityPolicy(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispContainerHasImmutabilityPolicy, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerHasImmutabilityPolicy, index, value,
                             &ContainerRecord::has_immutability_policy);
}
HRESULT ControlObject::put_ContainerHasImmutabilityPolicy(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispContainerHasImmutabilityPolicy, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerHasImmutabilityPolicy);
}
HRESULT ControlObject::get_ContainerHasLegalHold(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispContainerHasLegalHold, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerHasLegalHold, index, value,
                             &ContainerRecord::has_legal_hold);
}
HRESULT ControlObject::put_ContainerHasLegalHold(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispContainerHasLegalHold, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerHasLegalHold);
}
HRESULT ControlObject::get_ContainerIsLeased(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispContainerIsLeased, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerIsLeased, index, value,
                             &ContainerRecord::is_leased);
}
HRESULT ControlObject::put_ContainerIsLeased(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispContainerIsLeased, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerIsLeased);
}
HRESULT ControlObject::get_ContainerIsLeaseInfinite(LONG index, VARIANT_BOOL* value) {
  if (HRESULT hr = Admit(*this, kDispContainerIsLeaseInfinite, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerIsLeaseInfinite, index, value,
                             &ContainerRecord::is_lease_infinite);
}
HRESULT ControlObject::put_ContainerIsLeaseInfinite(LONG, VARIANT_BOOL) {
  if (HRESULT hr = Admit(*this, kDispContainerIsLeaseInfinite, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerIsLeaseInfinite);
}
HRESULT ControlObject::get_ContainerLeaseState(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispContainerLeaseState, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerLeaseState, index, value,
                             &ContainerRecord::lease_state);
}
HRESULT ControlObject::put_ContainerLeaseState(LONG, LONG) {
  if (HRESULT hr = Admit(*this, kDispContainerLeaseState, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerLeaseState);
}
HRESULT ControlObject::get_ContainerModifiedTime(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispContainerModifiedTime, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerModifiedTime, index, value,
                             &ContainerRecord::modified_time);
}
HRESULT ControlObject::put_ContainerModifiedTime(LONG, BSTR) {
  if (HRESULT hr = Admit(*this, kDispContainerModifiedTime, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerModifiedTime);
}
HRESULT ControlObject::get_ContainerName(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispContainerName, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerName, index, value, &ContainerRecord::name);
}
HRESULT ControlObject::put_ContainerName(LONG, BSTR) { return ReadOnly(kDispContainerName); }
HRESULT ControlObject::get_ContainerPublicAccess(LONG index, LONG* value) {
  if (HRESULT hr = Admit(*this, kDispContainerPublicAccess, kRead); hr != win::S_OK) return hr;
  return GetItem<Containers>(*this, kDispContainerPublicAccess, index, value,
                             &ContainerRecord::public_access);
}
HRESULT ControlObject::put_ContainerPublicAccess(LONG, LONG) {
  if (HRESULT hr = Admit(*this, kDispContainerPublicAccess, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispContainerPublicAccess);
}

// ---- Metadata ----

HRESULT ControlObject::get_MetadataCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispMetadataCount, kRead); hr != win::S_OK) return hr;
  return GetCount<Metadata>(*this, kDispMetadataCount, value);
}
HRESULT ControlObject::put_MetadataCount(SHORT value) {
  if (HRESULT hr = Admit(*this, kDispMetadataCount, kWrite); hr != win::S_OK) return hr;
  return PutCount<Metadata>(*this, kDispMetadataCount, value);
}
HRESULT ControlObject::get_MetadataName(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispMetadataName, kRead); hr != win::S_OK) return hr;
  // Metadata records are pairs: first holds the name and second the value.
  return GetItem<Metadata>(*this, kDispMetadataName, index, value, &ByteStringPair::first);
}
HRESULT ControlObject::put_MetadataName(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispMetadataName, kWrite); hr != win::S_OK) return hr;
  // Names are stored as given; no duplicate or character check is made here.
  return PutItemText<Metadata>(*this, kDispMetadataName, index, value, &ByteStringPair::first);
}
HRESULT ControlObject::get_MetadataValue(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispMetadataValue, kRead); hr != win::S_OK) return hr;
  return GetItem<Metadata>(*this, kDispMetadataValue, index, value, &ByteStringPair::second);
}
HRESULT ControlObject::put_MetadataValue(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispMetadataValue, kWrite); hr != win::S_OK) return hr;
  return PutItemText<Metadata>(*this, kDispMetadataValue, index, value, &ByteStringPair::second);
}

// ---- Page ranges ----

HRESULT ControlObject::get_PageRangeCount(LONG* value) {
  if (HRESULT hr = Admit(*this, kDispPageRangeCount, kRead); hr != win::S_OK) return hr;
  return GetCount<PageRanges>(*this, kDispPageRangeCount, value);
}
HRESULT ControlObject::put_PageRangeCount(LONG) { return ReadOnly(kDispPageRangeCount); }
HRESULT ControlObject::get_PageRangeFirst(LONG index, VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispPageRangeFirst, kRead); hr != win::S_OK) return hr;
  // Page offsets are 64-bit and read as DECIMAL VARIANTs.
  return GetItem<PageRanges>(*this, kDispPageRangeFirst, index, value, &PageRangeRecord::first);
}
HRESULT ControlObject::put_PageRangeFirst(LONG, VARIANT) { return ReadOnly(kDispPageRangeFirst); }
HRESULT ControlObject::get_PageRangeLast(LONG index, VARIANT* value) {
  if (HRESULT hr = Admit(*this, kDispPageRangeLast, kRead); hr != win::S_OK) return hr;
  return GetItem<PageRanges>(*this, kDispPageRangeLast, index, value, &PageRangeRecord::last);
}
HRESULT ControlObject::put_PageRangeLast(LONG, VARIANT) { return ReadOnly(kDispPageRangeLast); }

// ---- Parsed response headers ----

HRESULT ControlObject::get_ParsedHeaderCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispParsedHeaderCount, kRead); hr != win::S_OK) return hr;
  // The header count goes through the plain getter; there is no collection record behind it.
  return Get(*this, kDispParsedHeaderCount, value,
             [](BlobClient& c) { return c.parsed_headers().Count(); });
}
HRESULT ControlObject::put_ParsedHeaderCount(SHORT) { return ReadOnly(kDispParsedHeaderCount); }
HRESULT ControlObject::get_ParsedHeaderField(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispParsedHeaderField, kRead); hr != win::S_OK) return hr;
  // Part 0 selects the header's name.
  return GetParsedHeader(*this, kDispParsedHeaderField, index, value, 0);
}
HRESULT ControlObject::put_ParsedHeaderField(LONG, BSTR) {
  if (HRESULT hr = Admit(*this, kDispParsedHeaderField, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispParsedHeaderField);
}
HRESULT ControlObject::get_ParsedHeaderValue(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispParsedHeaderValue, kRead); hr != win::S_OK) return hr;
  return GetParsedHeader(*this, kDispParsedHeaderValue, index, value, 1);
}
HRESULT ControlObject::put_ParsedHeaderValue(LONG, BSTR) {
  if (HRESULT hr = Admit(*this, kDispParsedHeaderValue, kWrite); hr != win::S_OK) return hr;
  return ReadOnly(kDispParsedHeaderValue);
}

// ---- Query parameters ----

HRESULT ControlObject::get_QueryParamCount(SHORT* value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamCount, kRead); hr != win::S_OK) return hr;
  return GetCount<QueryParams>(*this, kDispQueryParamCount, value);
}
HRESULT ControlObject::put_QueryParamCount(SHORT value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamCount, kWrite); hr != win::S_OK) return hr;
  // Query parameters grow and shrink like metadata, under the same kMaxBlockRecords cap.
  return PutCount<QueryParams>(*this, kDispQueryParamCount, value);
}
HRESULT ControlObject::get_QueryParamName(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamName, kRead); hr != win::S_OK) return hr;
  return GetItem<QueryParams>(*this, kDispQueryParamName, index, value, &ByteStringPair::first);
}
HRESULT ControlObject::put_QueryParamName(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamName, kWrite); hr != win::S_OK) return hr;
  return PutItemText<QueryParams>(*this, kDispQueryParamName, index, value, &ByteStringPair::first);
}
HRESULT ControlObject::get_QueryParamValue(LONG index, BSTR* value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamValue, kRead); hr != win::S_OK) return hr;
  return GetItem<QueryParams>(*this, kDispQueryParamValue, index, value, &ByteStringPair::second);
}
HRESULT ControlObject::put_QueryParamValue(LONG index, BSTR value) {
  if (HRESULT hr = Admit(*this, kDispQueryParamValue, kWrite); hr != win::S_OK) return hr;
  // The value is stored as text up to its first NUL; nothing here escapes it.
  return PutItemText<QueryParams>(*this, kDispQueryParamValue, index, value,
                                  &ByteStringPair::second);
}

}  // namespace tw
