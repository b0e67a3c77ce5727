// The service operations beside the listings and the data transfer: containers, access policies,
// blob properties and metadata, snapshots, deletion, leases, server-side copies, page blob
// properties and the caller's own request. Each builds one request, sends it through the
// client's virtual send and reads the answer's headers or XML body.
#include <cstdlib>
#include <cstring>

#include "blob/blob_client.h"
#include "blob/service_words.h"
#include "foundation/file_handle.h"
#include "foundation/text_conversion.h"

namespace tw {

namespace {

// Each text below is recorded on the client with a code by Fail when a check refuses the input,
// and the request is then never built, so the client's query and header lists stay as they were.
constexpr char kTextContainerMissing[] =
    "The Container property must be set before calling this method.";
constexpr char kTextBlobMissing[] = "Blob must be specified when calling this method.";
constexpr char kTextPageBlobMissing[] = "PageBlob must be specified when calling this method.";
constexpr char kTextSrcBlobMissing[] = "SrcBlob must be specified when calling this method.";
constexpr char kTextDestBlobMissing[] = "DestBlob must be specified when calling this method.";
constexpr char kTextCopyIdMissing[] = "CopyId must be specified when calling this method.";
constexpr char kTextDestContainerMissing[] =
    "The destination container must be specified using the Container property or DestContainer "
    "when CopySourceURL is set.";
// UpdateBlobInfo joins these three pieces into one message when no record in blobs_ matches the
// blob name.
constexpr char kTextBlobRecordMissing1[] = "Could not find an item in the Blob";
constexpr char kTextBlobRecordMissing2[] = " properties";
constexpr char kTextBlobRecordMissing3[] = " with the specified blob name.";
constexpr char kTextDeleteAction[] = "DeleteAction must be 0, 1, or 2.";
constexpr char kTextPublicAccess[] = "PublicAccess must be 0, 1, or 2.";
constexpr char kTextLeaseAction[] = "LeaseAction must be 0, 1, 2, 3, or 4.";
constexpr char kTextLeaseIdMissing[] =
    "The LeaseId property must be set before calling this method with a LeaseAction of 1, 2, or "
    "3.";
constexpr char kTextNewLeaseIdMissing[] = "When LeaseAction is 2, NewLeaseId must be specified.";
constexpr char kTextAcquireDuration[] =
    "When LeaseAction is 0, Duration must be -1 (infinite), or a number of seconds in the range "
    "15 to 60.";
constexpr char kTextBreakDuration[] =
    "When LeaseAction is 4, Duration must be -1 (unspecified), or a number of seconds in the "
    "range 0 to 60.";
constexpr char kTextNewSize[] =
    "NewSize must be -1, or a value that is greater than or equal to 0 and a multiple of 512.";
constexpr char kTextSequenceAction[] = "SequenceNumAction must be 0, 1, 2, or 3.";
constexpr char kTextSequenceNum[] =
    "When SequenceNumAction is 2 or 3, NewSequenceNum must be a value in the range 0 to 2^63 - 1.";
constexpr char kTextCustomContainer[] = "The Container property must be set if Blob is non-empty.";
constexpr char kTextCustomMethod[] = "HttpMethod must be GET, HEAD, POST, PUT, or DELETE.";

// The prefix carried by every metadata header; kMetaPrefixLength is its length without the
// terminating NUL, 10 characters, used to cut the prefix off names read back from an answer.
constexpr char kMetaPrefix[] = "x-ms-meta-";
constexpr int kMetaPrefixLength = sizeof(kMetaPrefix) - 1;
constexpr char kLeaseIdHeader[] = "x-ms-lease-id";
constexpr char kIfMatchHeader[] = "If-Match";
constexpr char kAclPath[] = "/SignedIdentifiers";

// Maps the text of SendCustomRequest's method argument to a verb constant; the match is exact and
// case-sensitive, so "get" finds no entry and is refused.
struct CustomMethod {
  const char* text;
  int verb;
};
constexpr CustomMethod kCustomMethods[] = {
    {"GET", kRestVerbGet},   {"HEAD", kRestVerbHead},     {"POST", kRestVerbPost},
    {"PUT", kRestVerbPut},   {"DELETE", kRestVerbDelete},
};

// A null pointer counts as empty, so callers may pass either null or "" for an optional name.
bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

// Parses base 10; a null pointer is read as "", and text with no leading digits gives 0, so a
// header missing from the answer reads as 0.
int64_t ToInt64(const char* text) { return std::strtoll(text ? text : "", nullptr, 10); }

// Records the failure on the client and hands its code back.
int Fail(ComponentBase& client, int code, const char* text) {
  client.SetErrorTextCode(code, text);
  return code;
}

}  // namespace

// ---- Shared steps ----

int BlobClient::AddPrefixedMetadataHeaders() {
  // Both buffers are reused for every entry; each pass overwrites them fully through Assign,
  // SetText or Set.
  ByteString name, value;
  for (int i = 0; i < metadata_.Count(); ++i) {
    const ByteStringPair* item = &SlotOrBlank(metadata_, i);
    int rc = kOk;
    // The prefix check ignores case, so a name such as "X-MS-META-a" is sent as given, while
    // "Color" becomes "x-ms-meta-Color"; each pair yields exactly one header.
    if (StartsWithNoCase(item->first.c_str(), kMetaPrefix)) {
      rc = name.Assign(item->first);
    } else {
      rc = name.SetText(kMetaPrefix);
      if (rc == kOk) rc = name.AppendString(item->first);
    }
    // Outer blanks are no part of an HTTP field value: the value goes without them, as it is
    // signed and as the service stores it.
    const uint8_t* v = item->second.bytes();
    int from = 0, to = item->second.length();
    while (from < to && (v[from] == ' ' || v[from] == '\t')) ++from;
    while (to > from && (v[to - 1] == ' ' || v[to - 1] == '\t')) --to;
    // Only the trimmed range is copied: for the value " red\t", from ends at 1 and to at 4, so
    // "red" is sent.
    if (rc == kOk) rc = value.Set(v + from, to - from);
    if (rc == kOk) rc = AddHeader(name.c_str(), value.c_str());
    // The first failing step ends the loop; headers already added stay in the client's list, and
    // the caller's OperationRequest records the code, refuses to send and clears the lists in its
    // destructor.
    if (rc != kOk) return rc;
  }
  return kOk;
}

// Rebuilds metadata_ from the last answer's headers: every header whose name starts with the
// prefix, in any case, is added with the prefix cut off, so "x-ms-meta-Color: red" becomes the
// pair ("Color", "red"). The collection is emptied first, so an answer without such headers leaves
// it empty; after a failed Add the entries read so far remain.
int BlobClient::ReadMetadataHeaders() {
  metadata_.Clear();
  const ParsedHeaderStore& headers = parsed_headers();
  for (int i = 0; i < headers.Count(); ++i) {
    const char* name = headers.Name(i);
    if (!StartsWithNoCase(name, kMetaPrefix)) continue;
    const int rc = metadata_.Add(name + kMetaPrefixLength, headers.Value(i));
    if (rc != kOk) return rc;
  }
  return kOk;
}

namespace {

// The request of one operation under construction: the URL, then the query and header lists of
// the client. A step that fails leaves nothing behind for the next request.
class OperationRequest {
 public:
  // Holds a reference, so the client must outlive the request; each operation builds one on its
  // stack and lets it go at its return.
  explicit OperationRequest(BlobClient& client) : client_(client) {}
  // Any return before Send, including a failed Target or a refused step, clears the client's query
  // and header lists so they cannot leak into the next request; after Send they are left as the
  // send left them.
  ~OperationRequest() {
    if (!sent_) client_.ClearRequestState();
  }

  // An empty blob name makes the URL address the container itself. This code is returned directly
  // rather than folded into rc_, so callers return it at once.
  int Target(const char* container, const char* blob) {
    return client_.BuildRequestUrl(container, blob, &url_);
  }
  // Folds a failed list step into rc and the client's error.
  int Check(int rc) {
    // Only the first failure is kept and reported, so the error text names the step that broke
    // first and later codes are dropped.
    if (rc != kOk && rc_ == kOk) {
      rc_ = rc;
      client_.SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
    }
    return rc_;
  }
  // Callers may ignore the return values of these steps, because Send refuses to send once any of
  // them has failed.
  int Query(const char* name, const char* value) {
    return Step(client_.SetQueryParam(name, value));
  }
  int Header(const char* name, const char* value) { return Step(client_.AddHeader(name, value)); }
  int HeaderIfSet(const char* name, const ByteString& value) {
    return Step(client_.AddHeaderIfSet(name, value.c_str()));
  }
  int HeaderInt(const char* name, int32_t value) { return Step(client_.AddHeaderInt(name, value)); }
  int HeaderInt64(const char* name, int64_t value) {
    return Step(client_.AddHeaderInt64(name, value));
  }
  // The lease id and If-Match are taken from the client's properties, for the operations that
  // accept them.
  int Lease() { return HeaderIfSet(kLeaseIdHeader, client_.lease_id()); }
  int Match() { return HeaderIfSet(kIfMatchHeader, client_.if_match()); }
  int Metadata() { return Step(client_.AddPrefixedMetadataHeaders()); }

  // Returns the first recorded step failure instead of sending, so a single refused header stops
  // the whole request.
  int Send(int verb, const char* body = nullptr, bool parse = true) {
    if (rc_ != kOk) return rc_;
    // Set before sending, so the destructor leaves the request state alone even when the send
    // itself fails.
    sent_ = true;
    return client_.SendServiceRequest(url_.c_str(), verb, body, parse);
  }
  // This form passes the body with an explicit byte length and lets the caller choose whether the
  // answer is parsed; SendCustomRequest passes false.
  int Send(int verb, const char* body, int length, bool parse) {
    if (rc_ != kOk) return rc_;
    sent_ = true;
    return client_.SendRequest(url_.c_str(), verb, body, length, parse);
  }

 private:
  // The list call in the argument has already run by the time Step sees its code; after an earlier
  // failure that code is dropped, Send will refuse, and the destructor clears what was added.
  int Step(int rc) { return rc_ != kOk ? rc_ : Check(rc); }

  BlobClient& client_;
  ByteString url_;
  // First failure among the list steps; Send returns it instead of sending.
  int rc_ = kOk;
  // Tells the destructor whether Send was reached.
  bool sent_ = false;
};

}  // namespace

// ---- Containers ----

int BlobClient::CreateContainer() {
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), ""); rc != kOk) return rc;
  // restype=container makes the request address the container rather than a blob inside it.
  request.Query("restype", "container");
  // Metadata goes with the creation only when send_metadata_ is set.
  if (send_metadata_) request.Metadata();
  return request.Send(kRestVerbPut);
}

int BlobClient::DeleteContainer() {
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), ""); rc != kOk) return rc;
  request.Query("restype", "container");
  // The lease id and If-Match make the deletion conditional on the container's lease and ETag
  // whenever those properties are set.
  request.Lease();
  request.Match();
  return request.Send(kRestVerbDelete);
}

// Sends a HEAD and turns the answer's headers into one ContainerRecord; on success containers_
// holds just that record, metadata_ holds the metadata headers, and the events then fire.
int BlobClient::GetContainerInfo() {
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), ""); rc != kOk) return rc;
  request.Query("restype", "container");
  request.Lease();
  int rc = request.Send(kRestVerbHead);
  if (rc != kOk) return rc;

  const ParsedHeaderStore& headers = parsed_headers();
  ContainerRecord record;
  // Only the text fields can fail and set rc; the flag and enum fields are decoded from text
  // without a result code, so they are read regardless.
  rc = record.etag.SetText(headers.Find("ETag"));
  record.has_immutability_policy = ServiceTextIsTrue(headers.Find("x-ms-has-immutability-policy"));
  record.has_legal_hold = ServiceTextIsTrue(headers.Find("x-ms-has-legal-hold"));
  record.is_leased = LeaseStatusIsLocked(headers.Find("x-ms-lease-status"));
  record.is_lease_infinite = LeaseDurationIsInfinite(headers.Find("x-ms-lease-duration"));
  record.lease_state = LeaseStateFromText(headers.Find("x-ms-lease-state"));
  if (rc == kOk) rc = record.modified_time.SetText(headers.Find("Last-Modified"));
  if (rc == kOk) rc = record.name.Assign(container_);
  record.public_access = PublicAccessFromText(headers.Find("x-ms-blob-public-access"));
  // Cleared whatever rc is, so after any failure past the send containers_ holds nothing from an
  // older listing.
  containers_.Clear();
  if (rc == kOk) rc = containers_.InsertCopy(0, record);
  if (rc == kOk) rc = ReadMetadataHeaders();
  // The handlers may change the collection: the events report a copy of what the answer gave.
  ByteStringPairArray items;
  if (rc == kOk) rc = items.CopyFrom(metadata_);
  // The events fire only when every step succeeded; a failure records its default text and fires
  // none.
  if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));

  // One metadata event per pair follows the container event, each with empty blob and snapshot
  // names.
  FireContainerList(record);
  for (int i = 0; i < items.Count(); ++i) {
    const ByteStringPair& item = SlotOrBlank(items, i);
    FireMetadataList(record.name.c_str(), "", "", item.first.c_str(), item.second.c_str());
  }
  return kOk;
}

// public_access reports the level only on success; the policies are rebuilt in access_policies_
// from the SignedIdentifiers XML in the answer body.
int BlobClient::GetContainerACL(int32_t* public_access) {
  // Set first, so every early return leaves a defined value in the caller's variable.
  if (public_access) *public_access = kPublicAccessNone;
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), ""); rc != kOk) return rc;
  request.Query("restype", "container");
  request.Query("comp", "acl");
  request.Lease();
  int rc = request.Send(kRestVerbGet);
  if (rc != kOk) return rc;

  const int32_t level = PublicAccessFromText(parsed_headers().Find("x-ms-blob-public-access"));
  rc = CheckShortCount(kAclPath, nullptr, 0, "access policy", "AccessPolicyCount");
  if (rc != kOk) return rc;
  access_policies_.Clear();
  // An answer without the element gives zero policies and leaves access_policies_ empty.
  const int count = SelectPath(kAclPath) ? ChildCount() : 0;
  ByteString path;
  // XML children are counted from 1: for the second policy, Format gives
  // "/SignedIdentifiers/[2]/Id" for its Id.
  for (int i = 1; rc == kOk && i <= count; ++i) {
    AccessPolicyRecord record;
    struct Field {
      const char* relative;
      ByteString* out;
    };
    const Field fields[] = {{"/Id", &record.id},
                            {"/AccessPolicy/Start", &record.start_time},
                            {"/AccessPolicy/Expiry", &record.expiry_time},
                            {"/AccessPolicy/Permission", &record.permissions}};
    for (const Field& f : fields) {
      rc = path.Format("%s/[%d]%s", kAclPath, i, f.relative);
      if (rc != kOk) break;
      ReadText(path.c_str(), *f.out);
    }
    // Each record is appended at the end, keeping the order of the answer.
    if (rc == kOk) rc = access_policies_.InsertCopy(access_policies_.Count(), record);
  }
  if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));
  if (public_access) *public_access = level;
  return kOk;
}

// Writes access_policies_ as SignedIdentifiers XML and sends it together with the chosen public
// access level; an empty collection sends the element with no children.
int BlobClient::SetContainerACL(int32_t public_access) {
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  // This range check guards the lookup in kPublicAccessWords further down.
  if (public_access < 0 || public_access > 2) {
    return Fail(*this, kErrRestInvalidValue, kTextPublicAccess);
  }
  ByteString body;
  int rc = ResetWriter();
  if (rc == kOk) rc = WriteStartElement("SignedIdentifiers");
  // Each policy nests as SignedIdentifier holding Id and AccessPolicy, and AccessPolicy holds
  // Start, Expiry and Permission; the two WriteEndElement calls close AccessPolicy and then
  // SignedIdentifier.
  for (int i = 0; rc == kOk && i < access_policies_.Count(); ++i) {
    const AccessPolicyRecord* policy = &SlotOrBlank(access_policies_, i);
    rc = WriteStartElement("SignedIdentifier");
    if (rc == kOk) rc = WriteElement("Id", policy->id.c_str());
    if (rc == kOk) rc = WriteStartElement("AccessPolicy");
    if (rc == kOk) rc = WriteElement("Start", policy->start_time.c_str());
    if (rc == kOk) rc = WriteElement("Expiry", policy->expiry_time.c_str());
    if (rc == kOk) rc = WriteElement("Permission", policy->permissions.c_str());
    if (rc == kOk) rc = WriteEndElement();
    if (rc == kOk) rc = WriteEndElement();
  }
  if (rc == kOk) rc = FinishBody(body);
  // The XML is built before any OperationRequest exists, so a writing failure is reported here by
  // hand; an error text the writer already set is kept.
  if (rc != kOk) {
    if (error_text().empty()) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
    set_error_code(rc);
    return rc;
  }

  OperationRequest request(*this);
  if (rc = request.Target(container_.c_str(), ""); rc != kOk) return rc;
  request.Query("restype", "container");
  request.Query("comp", "acl");
  request.Lease();
  // A level whose word is null sends no public access header.
  if (kPublicAccessWords[public_access]) {
    request.Header("x-ms-blob-public-access", kPublicAccessWords[public_access]);
  }
  return request.Send(kRestVerbPut, body.c_str(), body.length(), true);
}

// Sends metadata_ as the metadata of the blob, or of the container when blob is null or empty.
int BlobClient::UpdateMetadata(const char* blob) {
  Resendable resend(*this);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  const bool on_container = Empty(blob);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), on_container ? "" : blob); rc != kOk) return rc;
  // restype=container is added only for the container; a blob request carries comp=metadata alone.
  if (on_container) request.Query("restype", "container");
  request.Query("comp", "metadata");
  request.Lease();
  request.Metadata();
  return request.Send(kRestVerbPut);
}

// ---- Blob properties ----

int BlobClient::GetBlobInfo(const char* blob) {
  // The blob name is checked before the container, so a call missing both reports the blob.
  if (Empty(blob)) return Fail(*this, kErrBlobMissing, kTextBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), blob); rc != kOk) return rc;
  if (!snapshot_.empty()) request.Query("snapshot", snapshot_.c_str());
  request.Match();
  // A snapshot cannot be leased: the service refuses a lease id on one.
  if (snapshot_.empty()) request.Lease();
  int rc = request.Send(kRestVerbHead);
  if (rc != kOk) return rc;

  // The answer's headers fill one BlobRecord and also the client's copy_* properties, which then
  // describe the last blob read here.
  const ParsedHeaderStore& h = parsed_headers();
  BlobRecord b;
  struct TextField {
    const char* header;
    ByteString* out;
  };
  const TextField texts[] = {
      {"x-ms-access-tier", &b.access_tier},
      {"x-ms-access-tier-change-time", &b.access_tier_changed},
      {"x-ms-archive-status", &b.archive_status},
      {"Cache-Control", &b.cache_control},
      {"Content-Disposition", &b.content_disposition},
      {"Content-Encoding", &b.content_encoding},
      {"Content-Language", &b.content_language},
      {"Content-MD5", &b.content_md5},
      {"Content-Type", &b.content_type},
      {"x-ms-creation-time", &b.created_time},
      {"ETag", &b.etag},
      {"Last-Modified", &b.modified_time},
      {"x-ms-copy-id", &copy_id_},
      {"x-ms-copy-progress", &copy_progress_},
      {"x-ms-copy-status", &copy_status_},
      {"x-ms-copy-status-description", &copy_status_desc_},
  };
  // Once one SetText fails the rest are skipped, and the failure is reported after the other
  // fields are read.
  for (const TextField& f : texts) {
    if (rc == kOk) rc = f.out->SetText(h.Find(f.header));
  }
  b.access_tier_inferred = ServiceTextIsTrue(h.Find("x-ms-access-tier-inferred"));
  // A missing Content-Length reads as 0 through ToInt64.
  b.content_length = ToInt64(h.Find("Content-Length"));
  b.is_leased = LeaseStatusIsLocked(h.Find("x-ms-lease-status"));
  b.is_lease_infinite = LeaseDurationIsInfinite(h.Find("x-ms-lease-duration"));
  b.lease_state = LeaseStateFromText(h.Find("x-ms-lease-state"));
  b.blob_type = BlobTypeFromText(h.Find("x-ms-blob-type"));
  // The sequence number is read only for page blobs; for other types the record keeps the value it
  // was built with.
  if (b.blob_type == kPageBlob) b.sequence_num = ToInt64(h.Find("x-ms-blob-sequence-number"));
  if (rc == kOk) rc = b.name.SetText(blob);
  if (rc == kOk) rc = b.snapshot.Assign(snapshot_);
  const char* committed = h.Find("x-ms-blob-committed-block-count");
  // -1 when the header is absent or empty; otherwise its number, so "12" gives 12.
  appended_block_count_ = Empty(committed) ? -1 : ToInt64(committed);
  // Cleared even when a step above failed, so blobs_ never keeps an older entry past this call.
  blobs_.Clear();
  if (rc == kOk) rc = blobs_.InsertCopy(0, b);
  if (rc == kOk) rc = ReadMetadataHeaders();
  ByteStringPairArray items;
  if (rc == kOk) rc = items.CopyFrom(metadata_);
  if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));

  // The events report the local record and the copied pairs, so handlers that change blobs_ or
  // metadata_ do not change what later events report.
  FireBlobList(b);
  for (int i = 0; i < items.Count(); ++i) {
    const ByteStringPair& item = SlotOrBlank(items, i);
    FireMetadataList(container_.c_str(), b.name.c_str(), b.snapshot.c_str(),
                     item.first.c_str(), item.second.c_str());
  }
  return kOk;
}

// Takes the values to send from the record in blobs_ whose name equals blob and whose snapshot is
// empty, for example one stored by GetBlobInfo; without such a record nothing is sent.
int BlobClient::UpdateBlobInfo(const char* blob) {
  Resendable resend(*this);
  if (Empty(blob)) return Fail(*this, kErrBlobMissing, kTextBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  const BlobRecord* record = nullptr;
  // The first match wins; snapshot records are passed over, since this request carries no
  // snapshot.
  for (int i = 0; i < blobs_.Count() && record == nullptr; ++i) {
    const BlobRecord* b = &SlotOrBlank(blobs_, i);
    if (b->snapshot.empty() && b->name.EqualsBytes(blob, -1)) record = b;
  }
  if (record == nullptr) {
    ByteString text;
    text.SetText(kTextBlobRecordMissing1);
    text.AppendText(kTextBlobRecordMissing2);
    text.AppendText(kTextBlobRecordMissing3);
    return Fail(*this, kErrBlobMissing, text.c_str());
  }
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), blob); rc != kOk) return rc;
  request.Query("comp", "properties");
  request.Lease();
  request.Match();
  request.HeaderIfSet("x-ms-blob-cache-control", record->cache_control);
  request.HeaderIfSet("x-ms-blob-content-disposition", record->content_disposition);
  request.HeaderIfSet("x-ms-blob-content-encoding", record->content_encoding);
  request.HeaderIfSet("x-ms-blob-content-language", record->content_language);
  request.HeaderIfSet("x-ms-blob-content-md5", record->content_md5);
  request.HeaderIfSet("x-ms-blob-content-type", record->content_type);
  return request.Send(kRestVerbPut);
}

// snapshot is cleared first and receives the x-ms-snapshot header only after a successful send, so
// it stays empty after an early failure.
int BlobClient::CreateSnapshot(const char* blob, ByteString* snapshot) {
  if (snapshot) snapshot->Reset();
  if (Empty(blob)) return Fail(*this, kErrBlobMissing, kTextBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), blob); rc != kOk) return rc;
  request.Query("comp", "snapshot");
  request.Lease();
  request.Match();
  // Metadata goes with the snapshot only when send_metadata_on_snapshot_ is set.
  if (send_metadata_on_snapshot_) request.Metadata();
  int rc = request.Send(kRestVerbPut);
  if (rc == kOk && snapshot) rc = snapshot->SetText(parsed_headers().Find("x-ms-snapshot"));
  return rc;
}

int BlobClient::DeleteBlob(const char* blob, int32_t delete_action) {
  if (Empty(blob)) return Fail(*this, kErrBlobMissing, kTextBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  // With snapshot_ set only that snapshot is deleted and delete_action is neither checked nor
  // used; otherwise it must be 0 to 2 and selects the word for x-ms-delete-snapshots.
  const bool whole_blob = snapshot_.empty();
  if (whole_blob && (delete_action < 0 || delete_action > 2)) {
    return Fail(*this, kErrRestInvalidValue, kTextDeleteAction);
  }
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), blob); rc != kOk) return rc;
  if (!whole_blob) request.Query("snapshot", snapshot_.c_str());
  request.Lease();
  request.Match();
  // An action whose word is null sends no x-ms-delete-snapshots header.
  if (whole_blob && kDeleteSnapshotWords[delete_action]) {
    request.Header("x-ms-delete-snapshots", kDeleteSnapshotWords[delete_action]);
  }
  return request.Send(kRestVerbDelete);
}

// Sends comp=undelete for the blob without any lease or If-Match header.
int BlobClient::UndeleteBlob(const char* blob) {
  if (Empty(blob)) return Fail(*this, kErrBlobMissing, kTextBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), blob); rc != kOk) return rc;
  request.Query("comp", "undelete");
  return request.Send(kRestVerbPut);
}

int BlobClient::UpdatePageBlob(const char* page_blob, int64_t new_size, int32_t sequence_action,
                               int64_t new_sequence_num) {
  if (Empty(page_blob)) return Fail(*this, kErrBlobMissing, kTextPageBlobMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  // -1 leaves the size alone; any other value must be a non-negative multiple of 512, so 1024
  // passes and 1000 is refused.
  if (new_size != -1 && (new_size < 0 || new_size % 512 != 0)) {
    return Fail(*this, kErrRestInvalidValue, kTextNewSize);
  }
  if (sequence_action < 0 || sequence_action > 3) {
    return Fail(*this, kErrRestInvalidValue, kTextSequenceAction);
  }
  // Only actions 2 and 3 carry a number; for the others new_sequence_num is ignored, even when
  // negative.
  const bool sends_number = sequence_action == 2 || sequence_action == 3;
  if (sends_number && new_sequence_num < 0) {
    return Fail(*this, kErrRestInvalidValue, kTextSequenceNum);
  }
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), page_blob); rc != kOk) return rc;
  request.Query("comp", "properties");
  request.Lease();
  request.Match();
  if (new_size != -1) request.HeaderInt64("x-ms-blob-content-length", new_size);
  // An action whose word is null sends no x-ms-sequence-number-action header.
  if (kSequenceActionWords[sequence_action]) {
    request.Header("x-ms-sequence-number-action", kSequenceActionWords[sequence_action]);
  }
  if (sends_number) request.HeaderInt64("x-ms-blob-sequence-number", new_sequence_num);
  return request.Send(kRestVerbPut);
}

// ---- Leases ----

int BlobClient::Lease(const char* blob, int32_t action, const char* new_lease_id,
                      int32_t duration) {
  // The checks run in a fixed order, so a call with action 5 and an empty container reports the
  // container.
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  if (action < 0 || action > 4) return Fail(*this, kErrRestInvalidValue, kTextLeaseAction);
  // Actions 1 to 3 send the current lease_id_, so it must already be set on the client.
  if (action >= 1 && action <= 3 && lease_id_.empty()) {
    return Fail(*this, kErrRestInvalidValue, kTextLeaseIdMissing);
  }
  if (action == 2 && Empty(new_lease_id)) {
    return Fail(*this, kErrRestInvalidValue, kTextNewLeaseIdMissing);
  }
  // For action 0, -1 or 15 to 60 pass, so 10 is refused and 30 is sent as is; the duration header
  // goes with every action 0 request, -1 included.
  if (action == 0 && duration != -1 && (duration < 15 || duration > 60)) {
    return Fail(*this, kErrRestInvalidValue, kTextAcquireDuration);
  }
  // For action 4, -1 sends no break period header, while 0 to 60 are sent as given.
  if (action == 4 && duration != -1 && (duration < 0 || duration > 60)) {
    return Fail(*this, kErrRestInvalidValue, kTextBreakDuration);
  }
  const bool on_container = Empty(blob);
  // The new id is kept apart: a change stores it after the request, whatever the caller's
  // pointer refers to by then.
  ByteString proposed;
  if (int rc = proposed.SetText(new_lease_id ? new_lease_id : ""); rc != kOk) {
    return Fail(*this, rc, ::tw::DefaultErrorText(rc));
  }
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), on_container ? "" : blob); rc != kOk) return rc;
  request.Query("comp", "lease");
  if (on_container) request.Query("restype", "container");
  request.Header("x-ms-lease-action", kLeaseActionWords[action]);
  // If-Match is sent only for a blob lease, never for a container.
  if (!on_container) request.Match();
  if (action >= 1 && action <= 3) request.Header(kLeaseIdHeader, lease_id_.c_str());
  // A proposed id is sent only for actions 0 and 2.
  if (action == 0 || action == 2) request.HeaderIfSet("x-ms-proposed-lease-id", proposed);
  if (action == 0) request.HeaderInt("x-ms-lease-duration", duration);
  if (action == 4 && duration != -1) request.HeaderInt("x-ms-lease-break-period", duration);
  int rc = request.Send(kRestVerbPut);
  if (rc != kOk) return rc;

  // Reset before the switch, so only action 4 leaves a period other than -1.
  lease_break_period_ = -1;
  switch (action) {
    case 0:
    case 1:
      // Actions 0 and 1 store the lease id the answer returns.
      rc = lease_id_.SetText(parsed_headers().Find("x-ms-lease-id"));
      break;
    case 2:
      rc = lease_id_.Assign(proposed);
      break;
    case 3:
      // After action 3 the client holds no lease id.
      lease_id_.Reset();
      break;
    default:
      // A missing x-ms-lease-time header reads as 0 through ToInt64.
      lease_break_period_ = static_cast<int32_t>(ToInt64(parsed_headers().Find("x-ms-lease-time")));
      break;
  }
  // A failure to store the result after a successful send is reported on the client; the request
  // is not sent again.
  if (rc != kOk) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  return rc;
}

// ---- Copies ----

int BlobClient::AbortCopy(const char* dest_blob, const char* copy_id) {
  if (Empty(dest_blob)) return Fail(*this, kErrBlobMissing, kTextDestBlobMissing);
  if (Empty(copy_id)) return Fail(*this, kErrRestInvalidValue, kTextCopyIdMissing);
  if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), dest_blob); rc != kOk) return rc;
  // The copy id travels as a query parameter, and the abort is named by the x-ms-copy-action
  // header.
  request.Query("comp", "copy");
  request.Query("copyid", copy_id);
  request.Header("x-ms-copy-action", "abort");
  request.Lease();
  return request.Send(kRestVerbPut);
}

int BlobClient::CopyBlob(const char* src_blob, const char* dest_blob, const char* dest_container,
                         ByteString* copy_id) {
  // copy_id is cleared first and set only when the answer reports the copy as "pending".
  if (copy_id) copy_id->Reset();
  ByteString source;
  int rc = kOk;
  // Without copy_source_url_ the source is src_blob in container_, with snapshot_ when set; with
  // it, src_blob is ignored and that URL is sent as given.
  if (copy_source_url_.empty()) {
    if (container_.empty()) return Fail(*this, kErrBlobMissing, kTextContainerMissing);
    if (Empty(src_blob)) return Fail(*this, kErrBlobMissing, kTextSrcBlobMissing);
    // The service fetches the source itself, always over https.
    const bool use_ssl = use_ssl_;
    // use_ssl_ is restored right after, so the destination request keeps the caller's scheme.
    use_ssl_ = true;
    rc = BuildRequestUrl(container_.c_str(), src_blob, &source);
    use_ssl_ = use_ssl;
    if (rc != kOk) return rc;
    if (!snapshot_.empty()) {
      // snapshot_ is query-encoded before it is appended as the source URL's query.
      rc = source.AppendText("?snapshot=");
      if (rc == kOk) rc = AppendQueryEncoded(snapshot_.c_str(), snapshot_.length(), source);
    }
  } else {
    // With an outside source the destination still needs a container, from either container_ or
    // dest_container.
    if (container_.empty() && Empty(dest_container)) {
      return Fail(*this, kErrRestInvalidValue, kTextDestContainerMissing);
    }
    rc = source.Assign(copy_source_url_);
  }
  if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));
  if (Empty(dest_blob)) return Fail(*this, kErrBlobMissing, kTextDestBlobMissing);
  ByteString destination;
  // dest_container wins over container_ when given: "Backups" is taken in place of container_ and
  // lowered to "backups" below.
  rc = Empty(dest_container) ? destination.Assign(container_) : destination.SetText(dest_container);
  if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));
  // Container names are lower case on the service; the caller's spelling is only a spelling.
  destination.ToLower();

  OperationRequest request(*this);
  if (rc = request.Target(destination.c_str(), dest_blob); rc != kOk) return rc;
  request.Header("x-ms-copy-source", source.c_str());
  request.Lease();
  if (send_metadata_on_copy_) request.Metadata();
  // With overwrite off, If-None-Match: * makes the copy fail when the destination already exists;
  // with it on, the If-Match property applies instead.
  if (overwrite()) {
    request.Match();
  } else {
    request.Header("If-None-Match", "*");
  }
  rc = request.Send(kRestVerbPut);
  if (rc != kOk) return rc;

  const ParsedHeaderStore& h = parsed_headers();
  // The copy_* properties are set from every successful answer, whatever status it reports.
  rc = copy_id_.SetText(h.Find("x-ms-copy-id"));
  if (rc == kOk) rc = copy_progress_.SetText(h.Find("x-ms-copy-progress"));
  if (rc == kOk) rc = copy_status_.SetText(h.Find("x-ms-copy-status"));
  if (rc == kOk) rc = copy_status_desc_.SetText(h.Find("x-ms-copy-status-description"));
  // A status other than "pending" leaves copy_id empty even though copy_id_ holds the id.
  if (rc == kOk && copy_id && copy_status_.EqualsBytes("pending", -1)) {
    rc = copy_id->Assign(copy_id_);
  }
  if (rc != kOk) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  return rc;
}

// ---- The caller's own request ----

int BlobClient::SendCustomRequest(const char* method, const char* blob, const char* body) {
  // A blob needs container_, while an empty blob is allowed with any container_ and targets
  // whatever BuildRequestUrl makes of the names.
  const bool has_blob = !Empty(blob);
  if (has_blob && container_.empty()) {
    return Fail(*this, kErrRestInvalidValue, kTextCustomContainer);
  }
  int verb = 0;
  // The loop visits every entry; a null method matches none and leaves verb at 0, which is
  // refused.
  for (const CustomMethod& m : kCustomMethods) {
    if (method != nullptr && std::strcmp(method, m.text) == 0) verb = m.verb;
  }
  if (verb == 0) return Fail(*this, kErrRestInvalidValue, kTextCustomMethod);

  // The answer goes to memory only when neither download_target_ nor local_file_name_ is set; a
  // download_target_ takes precedence over a file name.
  const bool to_memory = download_target_ == nullptr && local_file_name_.Length() == 0;
  bool replace = false;
  if (!to_memory && download_target_ == nullptr) {
    // An existing file is replaced only when start_byte_ is 0 or below.
    replace = start_byte_ <= 0 && PathExists(local_file_name_.Utf8());
    // Writability is checked before any request state exists, so a refusal leaves nothing to
    // clear.
    if (int rc = CheckLocalFileWritable(); rc != kOk) return rc;
  }

  OperationRequest request(*this);
  if (int rc = request.Target(container_.c_str(), has_blob ? blob : ""); rc != kOk) return rc;
  if (has_blob && !snapshot_.empty()) request.Query("snapshot", snapshot_.c_str());
  request.Lease();
  request.Match();
  set_max_transferred_data(transferred_data_limit_);
  // Check folds a SetDownloadTarget failure into the request, so the destructor clears the lists
  // on this early return.
  if (int rc = request.Check(SetDownloadTarget()); rc != kOk) return rc;
  // An existing file is replaced only by a complete answer, as a download replaces it.
  FileReplacement replacement;
  if (replace) {
    if (int rc = StartReplacingDownload(replacement); rc != kOk) return rc;
  }
  const int length = body ? static_cast<int>(std::strlen(body)) : 0;
  // The file counts as new only when it is written from the start to a path that did not exist;
  // the flag is dropped right after the send.
  set_local_file_new(!to_memory && download_target_ == nullptr && !replace && start_byte_ <= 0);
  // Reset before sending, so the check below runs only when this answer is the one that wrote the
  // file.
  local_file_known_ = false;
  int rc = request.Send(verb, body, length, false);
  set_local_file_new(false);
  // An answer cut short can leave its file open, which would bar the next request to it.
  local_handle_.Close();
  // FinishReplacingDownload is given the send's code and returns the code that then stands.
  if (replacement.active()) rc = FinishReplacingDownload(replacement, rc);
  // Only an answer with bytes surely made the file (a HEAD or 204 makes none).
  if (rc == kOk && local_file_known_ && !to_memory && download_target_ == nullptr && !replace) {
    rc = CheckWrittenFile();
  }
  if (rc != kOk) return rc;

  // Read only after the file steps succeeded; in memory mode the bytes are copied to blob_data_.
  const ByteString& answer = transferred_data();
  if (to_memory) {
    rc = blob_data_.Assign(answer);
    if (rc != kOk) return Fail(*this, rc, ::tw::DefaultErrorText(rc));
  }
  // An XML answer is left in the reader for the caller's XPath walks.
  if (response_content_type().Contains("application/xml")) {
    rc = ParseResponseBody(answer.data(), answer.length());
  }
  return rc;
}

}  // namespace tw
