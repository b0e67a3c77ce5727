/*
 * Carries the blob client's settings, collections, request dispatch and event forwarding on top of
 * the XML REST client. Initialize sets up the layers and ends in ResetSettings, which restores the
 * blob defaults. Config routes a property name through several stages in turn: the shared
 * TransferredData body, indexed record fields, boolean switches, text fields and validated
 * setters, and then the base class. Each operation builds its URL with BuildRequestUrl and sends
 * it through SendRequest. SendRequest adds the query items and standard headers, checks metadata
 * header names, signs the request or uses the caller's Authorization, and marks the request
 * resendable before transfer. The Fire methods map each notification onto a numbered event slot of
 * the sink.
 */
#include "blob/blob_client.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "blob/shared_access_signature.h"
#include "crypto/symmetric/hmac.h"
#include "foundation/text_conversion.h"
#include "platform/codepage.h"
#include "platform/file.h"

namespace tw {

namespace {

constexpr char kTextAccountNotSet[] = "Account must be set.";
constexpr char kTextInvalidAction[] = "Invalid HTTP action.";
constexpr char kTextInvalidIndex[] = "Invalid index.";
constexpr char kTextMaxResults[] = "Valid values for MaxResults are -1 or 1-5000 (inclusive).";
constexpr char kTextSimpleUploadLimit[] = "Invalid SimpleUploadLimit value.";

// Ordered exactly as BlobCollection, because CheckIndex indexes this array by the enum's value. A
// new collection needs its text at the same position.
constexpr const char* kIndexTexts[] = {
    "Invalid AccessPolicyIndex (out of bounds).", "Invalid BlobIndex (out of bounds).",
    "Invalid BlockIndex (out of bounds).",        "Invalid ContainerIndex (out of bounds).",
    "Invalid MetadataIndex (out of bounds).",     "Invalid PageRangeIndex (out of bounds).",
    "Invalid QueryParamIndex (out of bounds).",
};

constexpr char kVersionHeader[] = "x-ms-version";
constexpr char kMetaPrefix[] = "x-ms-meta-";
// "%%" prints one "%" through Format. The "%s" receives the metadata name with the "x-ms-meta-"
// prefix already cut off.
constexpr char kFormatMetadataName[] =
    "Metadata name \"%s\" cannot be sent: a header name holds only letters, digits and the "
    "characters !#$%%&'*+-.^_`|~.";

// Tests ASCII ranges directly, so the result never depends on the current locale as isalnum's
// would.
bool IsAsciiAlnum(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A path segment as the service's URLs carry it: letters, digits and ' ( ) , - . / = _ ~ stay,
// every other byte becomes %XX, so "/" keeps separating virtual directories.
int AppendPathEncoded(ByteString& out, const ByteString& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kKeep[] = "'(),-./=_~";
  for (int i = 0; i < bytes.length(); ++i) {
    const uint8_t c = bytes.bytes()[i];
    int rc;
    // The c != 0 test is needed because strchr also matches the terminating NUL. Without it, a
    // zero byte would be kept raw instead of becoming "%00".
    if (IsAsciiAlnum(c) || (c != 0 && std::strchr(kKeep, c) != nullptr)) {
      rc = out.AppendByte(c);
    } else {
      // Splits the byte into its two hex digits. For example, a space (0x20) becomes "%20", and
      // UTF-8 "é" (0xC3 0xA9) becomes "%C3%A9".
      const char escape[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      rc = out.Append(escape, 3);
    }
    // Stops at the first failed append, leaving out partly written. BuildRequestUrl empties the
    // URL on any failure.
    if (rc != kOk) return rc;
  }
  return kOk;
}

}  // namespace

// Starts with the same endpoint and separator that ResetSettings restores, so a client works even
// before Initialize runs.
BlobClient::BlobClient() {
  signer_.SetOwner(this);
  endpoint_.SetText(kBlobDefaultEndpoint);
  block_list_separator_.SetText(",");
}

// Secrets are wiped rather than just released, so the key and Authorization text do not stay in
// freed memory.
BlobClient::~BlobClient() {
  WipeString(access_key_);
  WipeString(authorization_property_);
}

// The order matters: documents first, then the REST layer, then the full Reset. Each step runs
// only if the previous one succeeded.
bool BlobClient::Initialize() {
  signer_.SetOwner(this);
  if (InitializeDocuments() != kOk) return false;
  if (ResetRestLayer() != kOk) return false;
  return Reset() == kOk;
}

int BlobClient::Reset() {
  int rc = XmlRestClient::Reset();
  // The blob settings are reset only after the base layers reset without error, and the first
  // failing code is returned.
  if (rc == kOk) rc = ResetSettings();
  return rc;
}

int BlobClient::ResetSettings() {
  appended_block_count_ = -1;
  auto_add_blocks_ = true;
  encode_block_ids_ = true;
  fragment_size_ = kBlobDefaultFragmentSize;
  lease_break_period_ = -1;
  list_with_metadata_ = false;
  max_results_ = -1;
  prefix_list_.Clear();
  send_metadata_ = false;
  send_metadata_on_copy_ = false;
  send_metadata_on_put_block_list_ = false;
  send_metadata_on_snapshot_ = false;
  simple_upload_limit_ = kBlobDefaultSimpleUploadLimit;
  store_prefix_list_ = false;
  use_ssl_ = true;
  include_snapshots_ = false;
  include_soft_deleted_ = false;
  include_uncommitted_blobs_ = false;
  // Only the two SetText calls can fail here, so rc reflects just those. The clears that follow
  // are done whatever rc is.
  int rc = block_list_separator_.SetText(",");
  if (rc == kOk) rc = endpoint_.SetText(kBlobDefaultEndpoint);
  WipeString(access_key_);
  WipeString(authorization_property_);
  // These strings are only emptied, while the key and Authorization above are wiped.
  for (ByteString* s : {&account_, &blob_data_, &blob_delimiter_, &blob_marker_, &container_,
                        &container_marker_, &copy_id_, &copy_progress_, &copy_source_url_,
                        &copy_status_, &copy_status_desc_, &if_match_, &lease_id_, &prefix_,
                        &previous_snapshot_, &snapshot_, &other_headers_property_,
                        &upload_blob_name_}) {
    s->Reset();
  }
  // blob_data_ was just emptied, so it no longer shares a response body with TransferredData.
  blob_data_is_body_ = false;
  access_policies_.Clear();
  blobs_.Clear();
  blocks_.Clear();
  containers_.Clear();
  metadata_.Clear();
  page_ranges_.Clear();
  query_params_.Clear();
  return rc;
}

// ---- Settings ----

int BlobClient::SetEndpoint(const char* text) {
  int rc = endpoint_.SetText(text ? text : "");
  if (rc != kOk) return rc;
  endpoint_.Trim();
  // A null, empty or all-blank text falls back to the public default. Only one trailing "/" is
  // removed, so ".example.net//" keeps one "/".
  if (endpoint_.empty()) return endpoint_.SetText(kBlobDefaultEndpoint);
  if (endpoint_.EndsWith("/")) endpoint_.PopBack();
  return kOk;
}

int BlobClient::SetMaxResults(int32_t n) {
  // -1 means no limit is sent. 0 and 5001 are both rejected, and the stored value stays unchanged.
  if (n != -1 && (n < 1 || n > 5000)) {
    SetErrorTextCode(kErrInvalidValue, kTextMaxResults);
    return kErrInvalidValue;
  }
  max_results_ = n;
  return kOk;
}

int BlobClient::SetSimpleUploadLimit(int64_t n) {
  // The default limit is also the highest value accepted, and 0 is allowed.
  if (n < 0 || n > kBlobDefaultSimpleUploadLimit) {
    SetErrorTextCode(kErrInvalidValue, kTextSimpleUploadLimit);
    return kErrInvalidValue;
  }
  simple_upload_limit_ = n;
  return kOk;
}

int BlobClient::IndexedSetting(ConfigRequest& request, const char** answer, bool* handled) {
  *handled = true;
  const bool read = request.is_read();
  const int i = request.index();
  auto bad_index = [&](int count) {
    if (i >= 0 && i < count) return false;
    SetErrorTextCode(kErrBlobInvalidIndex, kTextInvalidIndex);
    return true;
  };

  struct BlobText {
    const char* name;
    ByteString BlobRecord::*field;
    bool writable;
  };
  // Member pointers let one loop serve every text field of a blob record. Only cache control and
  // content language accept writes.
  static constexpr BlobText kBlobTexts[] = {
      {"BlobAccessTier", &BlobRecord::access_tier, false},
      {"BlobAccessTierChanged", &BlobRecord::access_tier_changed, false},
      {"BlobArchiveStatus", &BlobRecord::archive_status, false},
      {"BlobCacheControl", &BlobRecord::cache_control, true},
      {"BlobContentLanguage", &BlobRecord::content_language, true},
      {"BlobSoftDeleteTime", &BlobRecord::soft_delete_time, false},
  };
  for (const BlobText& t : kBlobTexts) {
    if (!request.NameIs(t.name)) continue;
    // A write to a read-only name leaves the loop. Every later test needs a read, so the request
    // ends unhandled and reaches the base Config.
    if (!read && !t.writable) break;
    if (bad_index(blobs_.Count())) return kErrBlobInvalidIndex;
    // Used on reads as well as writes, so an index inside Count whose slot has no record yet gets
    // an empty one.
    BlobRecord* blob = blobs_.GetOrCreate(i);
    if (!blob) {
      SetErrorTextCode(kErrOutOfMemory, ::tw::DefaultErrorText(kErrOutOfMemory));
      return kErrOutOfMemory;
    }
    if (read) return SetConfigAnswer((blob->*t.field).c_str(), answer);
    return (blob->*t.field).SetText(request.value().c_str());
  }
  if (read && request.NameIs("BlobAccessTierInferred")) {
    if (bad_index(blobs_.Count())) return kErrBlobInvalidIndex;
    // At may give null for an index inside Count. In that case the answer is false here and -1 for
    // BlobRetentionDaysLeft.
    const BlobRecord* blob = blobs_.At(i);
    return SetConfigAnswerBool(blob && blob->access_tier_inferred, answer);
  }
  if (read && request.NameIs("BlobRetentionDaysLeft")) {
    if (bad_index(blobs_.Count())) return kErrBlobInvalidIndex;
    const BlobRecord* blob = blobs_.At(i);
    return SetConfigAnswerSigned(blob ? blob->retention_days_left : -1, answer);
  }
  if (read && request.NameIs("PageRangeCleared")) {
    if (bad_index(page_ranges_.Count())) return kErrBlobInvalidIndex;
    const PageRangeRecord* range = page_ranges_.At(i);
    return SetConfigAnswerBool(range && range->cleared, answer);
  }
  if (read && request.NameIs("Prefix")) {
    if (bad_index(prefix_list_.Count())) return kErrBlobInvalidIndex;
    return SetConfigAnswer(prefix_list_.Get(i), answer);
  }
  *handled = false;
  return kOk;
}

ByteString& BlobClient::blob_data() {
  if (blob_data_is_body_) {
    blob_data_is_body_ = false;
    // While the body is shared, a mutable reference would change TransferredData too. Copying it
    // out first keeps that answer intact.
    transferred_data_.Assign(blob_data_);
  }
  return blob_data_;
}

int BlobClient::SetBlobData(ByteString&& bytes) {
  if (blob_data_is_body_) {
    // The old content is being replaced, so moving it to TransferredData is enough and no copy is
    // needed.
    transferred_data_ = std::move(blob_data_);
    blob_data_is_body_ = false;
  }
  blob_data_ = std::move(bytes);
  return kOk;
}

int BlobClient::DoTransferSlot(int action) {
  // Every exchange step except an interrupt ends the sharing.
  if (action != kHttpActionInterrupt) blob_data_is_body_ = false;
  return XmlRestClient::DoTransferSlot(action);
}

int BlobClient::Config(ConfigRequest& request, const char** answer) {
  const bool read = request.is_read();
  const char* value = request.value().c_str();

  // While the body is shared, TransferredData is read straight from blob_data_, and writes to it
  // are accepted but do nothing.
  if (blob_data_is_body_ && request.NameIs("TransferredData")) {
    return read ? SetConfigAnswer(blob_data_.c_str(), answer) : kOk;
  }
  // Ends the sharing and then falls through, so the base layer still handles ResetTransferredData
  // itself.
  if (read && request.NameIs("ResetTransferredData")) blob_data_is_body_ = false;

  bool handled = false;
  int rc = IndexedSetting(request, answer, &handled);
  if (handled) return rc;

  // ConfigSwitches returns true when it owned the name, with its code in rc.
  if (ConfigSwitches(request, answer, {
      {"AutoAddBlocks", &auto_add_blocks_},
      {"EncodeBlockIds", &encode_block_ids_},
      {"IncludeSnapshots", &include_snapshots_},
      {"IncludeSoftDeleted", &include_soft_deleted_},
      {"IncludeUncommittedBlobs", &include_uncommitted_blobs_},
      {"ListWithMetadata", &list_with_metadata_},
      {"SendMetadata", &send_metadata_},
      {"SendMetadataOnCopy", &send_metadata_on_copy_},
      {"SendMetadataOnPutBlockList", &send_metadata_on_put_block_list_},
      {"SendMetadataOnSnapshot", &send_metadata_on_snapshot_},
      {"StorePrefixList", &store_prefix_list_},
  }, &rc)) {
    return rc;
  }

  struct Text {
    const char* name;
    ByteString* field;
    bool writable;
  };
  const Text texts[] = {
      {"BlockListStringSeparator", &block_list_separator_, true},
      {"CopyId", &copy_id_, false},
      {"CopyProgress", &copy_progress_, false},
      {"CopySourceURL", &copy_source_url_, true},
      {"CopyStatus", &copy_status_, false},
      {"CopyStatusDesc", &copy_status_desc_, false},
      {"IfMatch", &if_match_, true},
      {"PreviousSnapshot", &previous_snapshot_, true},
  };
  for (const Text& t : texts) {
    if (!request.NameIs(t.name)) continue;
    if (read) return SetConfigAnswer(t.field->c_str(), answer);
    // A write to a read-only text leaves the loop and, as no stage below matches these names, ends
    // in the base Config.
    if (!t.writable) break;
    return t.field->SetText(value);
  }

  if (request.NameIs("Endpoint")) {
    if (read) return SetConfigAnswer(endpoint_.c_str(), answer);
    // Endpoint, MaxResults and SimpleUploadLimit writes go through the validating setters, so a
    // bad value leaves the old one in place.
    return SetEndpoint(value);
  }
  if (request.NameIs("MaxResults")) {
    if (read) return SetConfigAnswerSigned(max_results_, answer);
    return SetMaxResults(request.ValueAsInt());
  }
  if (request.NameIs("SimpleUploadLimit")) {
    if (read) return SetConfigAnswerInt64(simple_upload_limit_, answer);
    return SetSimpleUploadLimit(request.ValueAsInt64());
  }
  // These names are read-only here. Writes to them pass on to the base Config.
  if (read) {
    if (request.NameIs("APIVersion")) return SetConfigAnswer(kBlobApiVersion, answer);
    if (request.NameIs("AppendedBlockCount")) {
      return SetConfigAnswerInt64(appended_block_count_, answer);
    }
    if (request.NameIs("LastStringToSign")) {
      return SetConfigAnswer(signer_.string_to_sign().c_str(), answer);
    }
    if (request.NameIs("LeaseBreakPeriod")) {
      return SetConfigAnswerSigned(lease_break_period_, answer);
    }
    if (request.NameIs("PrefixCount")) return SetConfigAnswerSigned(prefix_list_.Count(), answer);
  }
  return XmlRestClient::Config(request, answer);
}

// ---- Collections ----

int BlobClient::CollectionCount(BlobCollection collection) const {
  switch (collection) {
    case BlobCollection::kAccessPolicies:
      return access_policies_.Count();
    case BlobCollection::kBlobs:
      return blobs_.Count();
    case BlobCollection::kBlocks:
      return blocks_.Count();
    case BlobCollection::kContainers:
      return containers_.Count();
    case BlobCollection::kMetadata:
      return metadata_.Count();
    case BlobCollection::kPageRanges:
      return page_ranges_.Count();
    case BlobCollection::kQueryParams:
      return query_params_.Count();
  }
  // Reached only for a value outside the enum, which then counts as an empty collection.
  return 0;
}

int BlobClient::CheckIndex(BlobCollection collection, int index) {
  if (index >= 0 && index < CollectionCount(collection)) return kOk;
  // Any index below 0 or at or past the count fails, with the text for the collection taken by its
  // enum value.
  SetErrorTextCode(kErrIndexOutOfRange, kIndexTexts[static_cast<int>(collection)]);
  return kErrIndexOutOfRange;
}

int BlobClient::AddBlock(const char* id, int block_type) {
  BlockRecord* block = NewRecord<BlockRecord>();
  if (!block) return kErrOutOfMemory;
  block->block_type = block_type;
  if (int rc = block->id.SetText(id ? id : ""); rc != kOk) {
    // Until InsertOwned takes the record, this method must free it itself on failure.
    DeleteRecord(block);
    return rc;
  }
  // Inserting at Count appends, so blocks keep the order in which they were added.
  return blocks_.InsertOwned(blocks_.Count(), block);
}

int BlobClient::AddMetadata(const char* name, const char* value) {
  return metadata_.Add(name, value);
}

int BlobClient::AddQueryParam(const char* name, const char* value) {
  if (!name || !*name) return kOk;
  for (int i = 0; i < query_params_.Count(); ++i) {
    ByteStringPair* pair = query_params_.At(i);
    // Names match without regard to case, so "Comp" replaces "comp". A null value is stored as "".
    if (pair && pair->first.EqualsNoCase(name)) return pair->second.SetText(value ? value : "");
  }
  return query_params_.Add(name, value);
}

// ---- Requests ----

int BlobClient::BuildRequestUrl(const char* container, const char* blob, ByteString* url) {
  url->Reset();
  // Without an account there is no host name, so the URL stays empty and the auth error is set.
  if (account_.empty()) {
    SetErrorTextCode(kErrServerAuth, kTextAccountNotSet);
    return kErrServerAuth;
  }
  int rc = url->SetText(use_ssl_ ? "https://" : "http://");
  if (rc == kOk) rc = url->AppendString(account_);
  if (rc == kOk) rc = url->AppendText(".blob");
  if (rc == kOk) rc = url->AppendString(endpoint_);
  if (rc == kOk) rc = url->AppendByte('/');
  if (rc == kOk && container && *container) {
    // Names travel as UTF-8 whatever the code page of the caller's text.
    const unsigned codepage = static_cast<unsigned>(GetCodePage());
    ByteString utf8;
    rc = AppendUtf8FromCodePage(utf8, container, static_cast<int>(std::strlen(container)),
                                codepage);
    if (rc == kOk) rc = AppendPathEncoded(*url, utf8);
    if (rc == kOk && blob && *blob) {
      utf8.Reset();
      rc = AppendUtf8FromCodePage(utf8, blob, static_cast<int>(std::strlen(blob)), codepage);
      if (rc == kOk) rc = url->AppendByte('/');
      if (rc == kOk) rc = AppendPathEncoded(*url, utf8);
    }
  }
  // On any failure the URL is left empty, never half-built.
  if (rc != kOk) {
    url->Reset();
    SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  }
  return rc;
}

int BlobClient::SendServiceRequest(const char* url, int verb, const char* body, bool parse) {
  // The length stops at the first NUL, so a body with embedded zero bytes must go through
  // SendRequest instead.
  const int length = body ? static_cast<int>(std::strlen(body)) : 0;
  return SendRequest(url, verb, body, length, parse);
}

int BlobClient::SendRequest(const char* url, int verb, const void* body, int length, bool parse) {
  ByteString request_url;
  const char* verb_text = RestVerbText(verb);
  int rc = kOk;
  // The QueryParam items enter the request query before the URL's own query is merged in.
  for (int i = 0; rc == kOk && i < query_params_.Count(); ++i) {
    const ByteStringPair* pair = query_params_.At(i);
    if (pair) rc = SetQueryParam(pair->first.c_str(), pair->second.c_str());
  }
  if (rc == kOk) rc = MergeUrlQuery(url ? url : "", request_url);
  if (rc == kOk) rc = AddHeader(kVersionHeader, kBlobApiVersion);
  if (rc == kOk) rc = AddHeaderLines(other_headers_property_.c_str());
  if (rc != kOk) {
    SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
  } else if (int bad = CheckMetadataNames(); bad != kOk) {
    rc = bad;
  } else if (!verb_text) {
    rc = kErrRestInvalidValue;
    SetErrorTextCode(rc, kTextInvalidAction);
  }
  // A length of 0 leaves the signer's content length as ClearRequestState last set it (-1).
  if (rc == kOk && length > 0) signer_.SetContentLength(length);
  if (rc == kOk) {
    // A caller-supplied Authorization replaces SharedKey signing completely, so the account key is
    // not used for this request.
    if (!authorization_property_.empty()) {
      rc = SetAuthorization(authorization_property_.c_str());
      if (rc != kOk) SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
    } else {
      ByteString signature;
      rc = signer_.SetCredentials(account_.c_str(), access_key_.c_str());
      if (rc != kOk) {
        SetErrorTextCode(rc, ::tw::DefaultErrorText(rc));
      } else {
        // The signer leaves its own text on the client when it fails.
        rc = signer_.Sign(verb_text, request_url.c_str(), request_query(), request_headers(),
                          &signature);
        if (rc != kOk) set_error_code(rc);
      }
      if (rc == kOk) rc = SetAuthorization(signature.c_str());
      // The signature is wiped on both the success and failure paths.
      WipeString(signature);
    }
  }
  if (rc != kOk) {
    // Clearing on failure keeps this request's headers and query from being carried into the next
    // one.
    ClearRequestState();
    return rc;
  }
  // A request whose outcome rests on a condition may find it changed by its own first arrival.
  bool conditional = false;
  for (int i = 0; i < request_headers().Count(); ++i) {
    const ByteStringPair* pair = request_headers().At(i);
    const char* name = pair != nullptr ? pair->first.c_str() : "";
    // Header names match without regard to case. For example, "If-Match" or
    // "x-ms-if-sequence-number-le" each make the request conditional.
    conditional = conditional || StartsWithNoCase(name, "If-") || StartsWithNoCase(name, "x-ms-if-") ||
                  StartsWithNoCase(name, "x-ms-source-if-") || StartsWithNoCase(name, "x-ms-blob-condition-");
  }
  // A resend is allowed only inside a Resendable scope and only for a request with no condition
  // header.
  set_request_resendable(resend_allowed_ && !conditional);
  rc = TransferRequest(request_url.c_str(), verb, body, length, parse);
  // Reset after every transfer, whatever its outcome, so a later request never inherits the
  // permission.
  set_request_resendable(false);
  return rc;
}

int BlobClient::CheckMetadataNames() {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  // Ten: the prefix's characters without the terminating NUL.
  const int prefix = static_cast<int>(sizeof kMetaPrefix - 1);
  for (int i = 0; i < request_headers().Count(); ++i) {
    const ByteString& name = request_headers().At(i)->first;
    if (!StartsWithNoCase(name.c_str(), kMetaPrefix)) continue;
    // A name that is only the prefix, with nothing after it, is rejected.
    bool valid = name.length() > prefix;
    // The whole name is scanned, prefix included, and all of the prefix's own characters pass. For
    // example, "x-ms-meta-my key" fails at the space.
    for (int k = 0; valid && k < name.length(); ++k) {
      const char c = name.c_str()[k];
      valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              kTokenMarks.find(c) != std::string_view::npos;
    }
    if (valid) continue;
    ByteString text;
    text.Format(kFormatMetadataName, name.c_str() + prefix);
    SetErrorTextCode(kErrRestInvalidValue, text.c_str());
    return kErrRestInvalidValue;
  }
  return kOk;
}

// ---- Shared access ----

int BlobClient::GetLink(const char* blob, const char* permissions, const char* start_time,
                        const char* expiry_time, ByteString* link) {
  SasLinkRequest request;
  request.account = account_.c_str();
  request.access_key = access_key_.c_str();
  request.container = container_.c_str();
  request.blob = blob ? blob : "";
  request.snapshot = snapshot_.c_str();
  request.permissions = permissions ? permissions : "";
  request.start_time = start_time ? start_time : "";
  request.expiry_time = expiry_time ? expiry_time : "";
  request.query_params = &query_params_;
  // The URL callback reuses the request's own container and blob, so the signed link and the
  // signed resource name the same path.
  const int rc = SharedAccessSignature(this, signer_).GetLink(
      request, [&](ByteString* url) { return BuildRequestUrl(request.container, request.blob, url); },
      link);
  // Nothing of the link may ride along on the next request.
  ClearRequestState();
  return rc;
}

int BlobClient::ClearRequestState() {
  // -1 means no content length, so a new request does not reuse the last body's length.
  signer_.SetContentLength(-1);
  return XmlRestClient::ClearRequestState();
}

// ---- Events ----

int BlobClient::FireProgress(int direction, int64_t done, int64_t total, int percent) {
  return FireEvent(kBlobEventProgress, direction, done, total, percent);
}

int BlobClient::NotifyFragmentComplete(int fragment_number, int fragment_count, int* interrupt) {
  // Goes through the virtual FireFragmentComplete so that a subclass's override also sees fragment
  // notifications.
  return FireFragmentComplete(fragment_number, fragment_count, interrupt);
}

int BlobClient::FireFragmentComplete(int fragment_number, int fragment_count, int* interrupt) {
  int ignored = 0;
  // When no interrupt pointer is given, a local int stands in so the sink always receives a
  // writable pointer.
  return FireEvent(kBlobEventFragmentComplete, fragment_number, fragment_count,
                   interrupt ? interrupt : &ignored);
}

int BlobClient::FireSSLStatus(const char* message) {
  return FireEvent(kBlobEventSslStatus, message);
}

int BlobClient::FireSSLServerAuthentication(const void* encoded, int length, const char* subject,
                                            const char* issuer, const char* status,
                                            int* accept) {
  // Without a sink, nothing is copied and the certificate is neither accepted nor rejected here.
  if (event_sink() == nullptr) return kOk;
  EventBlock block;
  // The sink reads the certificate as text, so it gets a private NUL-terminated copy.
  if (block.Set(encoded, length) != kOk) return kErrOutOfMemory;
  int ignored = 0;
  return FireEvent(kBlobEventSslServerAuthentication, block.text(), block.length(), subject,
                   issuer, status, accept ? accept : &ignored);
}

int BlobClient::FireLog(int level, const char* text, const char* type) {
  return FireEvent(kBlobEventLog, level, text, type);
}

int BlobClient::FireHeader(const char* field, const char* value) {
  return FireEvent(kBlobEventHeader, field, value);
}

int BlobClient::FireStartTransfer(int direction) {
  return FireEvent(kBlobEventStartTransfer, direction);
}

int BlobClient::FireTransfer(int direction, int64_t bytes, int percent, const void* data,
                             int n) {
  if (event_sink() == nullptr) return kOk;
  // The sink reads the data as a text: a private NUL-terminated copy of it.
  EventBlock block;
  // A null data pointer is passed on with length 0, whatever n says.
  if (block.Set(data, data ? n : 0) != kOk) return kErrOutOfMemory;
  return FireEvent(kBlobEventTransfer, direction, bytes, percent, block.text(), block.length());
}

int BlobClient::FireBlobList(const BlobRecord& b) {
  // Flags and enum values are passed as int to match the slot's int32 arguments, while the content
  // length stays 64-bit.
  return FireEvent(kBlobEventBlobList, b.name.c_str(), b.container.c_str(),
                   static_cast<int>(b.blob_type), b.snapshot.c_str(), b.content_length,
                   b.content_type.c_str(), b.created_time.c_str(), b.modified_time.c_str(),
                   b.etag.c_str(), static_cast<int>(b.soft_deleted),
                   static_cast<int>(b.is_leased), static_cast<int>(b.lease_state));
}

int BlobClient::FireBlockList(const BlockRecord& block) {
  // The block size is narrowed to int for the slot's int32 argument.
  return FireEvent(kBlobEventBlockList, block.id.c_str(), static_cast<int>(block.block_type),
                   static_cast<int>(block.size));
}

int BlobClient::FireContainerList(const ContainerRecord& c) {
  return FireEvent(kBlobEventContainerList, c.name.c_str(), c.modified_time.c_str(),
                   c.etag.c_str(), static_cast<int>(c.is_leased), static_cast<int>(c.lease_state));
}

int BlobClient::FireMetadataList(const char* container, const char* blob, const char* snapshot,
                                 const char* name, const char* value) {
  return FireEvent(kBlobEventMetadataList, container, blob, snapshot, name, value);
}

int BlobClient::FirePrefixList(const char* prefix) {
  return FireEvent(kBlobEventPrefixList, prefix);
}

}  // namespace tw
