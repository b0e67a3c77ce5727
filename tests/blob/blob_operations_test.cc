// Container, lease, copy and metadata operations: argument checks that send nothing, exact
// requests against a scripted service (for what the emulator lacks: undelete, copies from
// outside), and round trips with the storage emulator read back through the reference SDK.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tests/blob/blob_test_support.h"
#include "tests/blob/emulator_fixture.h"
#include "tests/peers/azurite_peer.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/test_support.h"

namespace {

using blobtest::Event;
using blobtest::Str;
using blobtest::TestClient;
using testsupport::AzuritePeer;
using testsupport::ScriptedPeer;
using Script = ScriptedPeer::Script;

// Access key text given to every client in this file before it sends a request.
constexpr char kKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

// Each Reply covers one connection: wait for a request, send the response, close. A test lists one
// Reply for each request it expects, in the order they are sent.
Script Reply(const std::string& response) {
  return Script{ScriptedPeer::WaitRequest(), ScriptedPeer::Send(response), ScriptedPeer::Close()};
}

// Without a CR LF this returns the whole text.
std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// The name and value must match exactly, with a CR LF on both sides, so "If-Match: E" does not
// match "If-Match: E1". The request line supplies the leading CR LF for the first header, and the
// blank line supplies the trailing one for the last.
bool HasHeader(const std::string& request, const std::string& line) {
  return request.find("\r\n" + line + "\r\n") != std::string::npos;
}
// Matching is case-sensitive and needs the colon right after the name, so a header that merely
// starts with the name is not counted.
bool HasHeaderName(const std::string& request, const std::string& name) {
  return request.find("\r\n" + name + ":") != std::string::npos;
}
// Returns everything after the first blank line, or "" when the request has no blank line.
std::string Body(const std::string& request) {
  const size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

// ---- Argument checks ----

struct ArgumentCase {
  const char* name;
  // Runs one client call on a client set up by the test and returns its result code.
  std::function<int(TestClient&)> call;
  int code;
  // The exact error text the client must report.
  const char* text;
};

// The static vector is built once and kept alive, so ValuesIn and every parameter refer to the
// same cases.
const std::vector<ArgumentCase>& ArgumentCases() {
  static const std::vector<ArgumentCase> cases = {
      {"CreateContainerNoContainer",
       [](TestClient& c) {
         // Clears the container the test set, so the container check is the one that fails.
         c.container().Reset();
         return c.CreateContainer();
       },
       604, "The Container property must be set before calling this method."},
      {"GetBlobInfoNoBlob", [](TestClient& c) { return c.GetBlobInfo(""); }, 604,
       "Blob must be specified when calling this method."},
      {"UpdateBlobInfoNoRecord",
       [](TestClient& c) {
         tw::BlobRecord snapshot_record;
         snapshot_record.name.SetText("b");
         snapshot_record.snapshot.SetText("2024-01-01T00:00:00.0000000Z");
         // The only record named exactly "b" carries a snapshot, and "B" differs in case, so
         // looking up "b" finds no item.
         c.blobs().InsertCopy(0, snapshot_record);
         tw::BlobRecord other;
         other.name.SetText("B");  // names compare exactly
         c.blobs().InsertCopy(1, other);
         return c.UpdateBlobInfo("b");
       },
       604, "Could not find an item in the Blob properties with the specified blob name."},
      {"DeleteActionOutOfRange", [](TestClient& c) { return c.DeleteBlob("b", 3); }, 202,
       "DeleteAction must be 0, 1, or 2."},
      {"PublicAccessOutOfRange", [](TestClient& c) { return c.SetContainerACL(3); }, 202,
       "PublicAccess must be 0, 1, or 2."},
      {"PageBlobNoName", [](TestClient& c) { return c.UpdatePageBlob("", -1, 0, 0); }, 604,
       "PageBlob must be specified when calling this method."},
      {"PageBlobSize", [](TestClient& c) { return c.UpdatePageBlob("p", 1000, 0, 0); }, 202,
       "NewSize must be -1, or a value that is greater than or equal to 0 and a multiple of 512."},
      {"PageBlobNegativeSize", [](TestClient& c) { return c.UpdatePageBlob("p", -512, 0, 0); },
       202,
       "NewSize must be -1, or a value that is greater than or equal to 0 and a multiple of 512."},
      {"SequenceAction", [](TestClient& c) { return c.UpdatePageBlob("p", -1, 4, 0); }, 202,
       "SequenceNumAction must be 0, 1, 2, or 3."},
      {"SequenceNumber", [](TestClient& c) { return c.UpdatePageBlob("p", -1, 3, -1); }, 202,
       "When SequenceNumAction is 2 or 3, NewSequenceNum must be a value in the range 0 to 2^63 - "
       "1."},
      {"LeaseAction", [](TestClient& c) { return c.Lease("b", 5, "", -1); }, 202,
       "LeaseAction must be 0, 1, 2, 3, or 4."},
      {"LeaseRenewWithoutId", [](TestClient& c) { return c.Lease("b", 1, "", -1); }, 202,
       "The LeaseId property must be set before calling this method with a LeaseAction of 1, 2, "
       "or 3."},
      {"LeaseChangeWithoutNewId",
       [](TestClient& c) {
         // The lease id is set so the renew check passes and the missing new id is what gets
         // reported; the empty blob makes this a container lease.
         c.lease_id().SetText("id");
         return c.Lease("", 2, "", -1);
       },
       202, "When LeaseAction is 2, NewLeaseId must be specified."},
      {"AcquireFourteen", [](TestClient& c) { return c.Lease("b", 0, "", 14); }, 202,
       "When LeaseAction is 0, Duration must be -1 (infinite), or a number of seconds in the "
       "range 15 to 60."},
      {"AcquireSixtyOne", [](TestClient& c) { return c.Lease("b", 0, "", 61); }, 202,
       "When LeaseAction is 0, Duration must be -1 (infinite), or a number of seconds in the "
       "range 15 to 60."},
      {"BreakSixtyOne", [](TestClient& c) { return c.Lease("b", 4, "", 61); }, 202,
       "When LeaseAction is 4, Duration must be -1 (unspecified), or a number of seconds in the "
       "range 0 to 60."},
      {"BreakMinusTwo", [](TestClient& c) { return c.Lease("", 4, "", -2); }, 202,
       "When LeaseAction is 4, Duration must be -1 (unspecified), or a number of seconds in the "
       "range 0 to 60."},
      {"AbortNoDestination", [](TestClient& c) { return c.AbortCopy("", "id"); }, 604,
       "DestBlob must be specified when calling this method."},
      {"AbortNoCopyId", [](TestClient& c) { return c.AbortCopy("d", ""); }, 202,
       "CopyId must be specified when calling this method."},
      {"CopyNoSource",
       [](TestClient& c) {
         tw::ByteString id;
         // Both an empty SrcBlob and an unset CopySourceURL must be present for this error.
         return c.CopyBlob("", "d", "", &id);
       },
       604, "SrcBlob must be specified when calling this method."},
      {"CopyNoDestination",
       [](TestClient& c) {
         tw::ByteString id;
         return c.CopyBlob("s", "", "", &id);
       },
       604, "DestBlob must be specified when calling this method."},
      {"CopySourceUrlWithoutContainer",
       [](TestClient& c) {
         c.container().Reset();
         // With a source URL set, neither Container nor DestContainer names a destination
         // container, so no destination is known.
         c.copy_source_url().SetText("https://elsewhere.example/c/b");
         tw::ByteString id;
         return c.CopyBlob("", "d", "", &id);
       },
       202,
       "The destination container must be specified using the Container property or "
       "DestContainer when CopySourceURL is set."},
      {"CopyWithoutContainer",
       [](TestClient& c) {
         c.container().Reset();
         tw::ByteString id;
         // A DestContainer does not stand in for Container here, since the source blob "s" still
         // needs a container of its own.
         return c.CopyBlob("s", "d", "other", &id);
       },
       604, "The Container property must be set before calling this method."},
      {"CustomPatch", [](TestClient& c) { return c.SendCustomRequest("PATCH", "", ""); }, 202,
       "HttpMethod must be GET, HEAD, POST, PUT, or DELETE."},
      {"CustomMove", [](TestClient& c) { return c.SendCustomRequest("MOVE", "b", ""); }, 202,
       "HttpMethod must be GET, HEAD, POST, PUT, or DELETE."},
      {"CustomLowerCaseGet", [](TestClient& c) { return c.SendCustomRequest("get", "", ""); },
       202, "HttpMethod must be GET, HEAD, POST, PUT, or DELETE."},
      {"CustomBlobWithoutContainer",
       [](TestClient& c) {
         c.container().Reset();
         // A blob name needs a container for its path, so this is refused; the "CustomPatch" case
         // passes an empty blob and fails only on its verb.
         return c.SendCustomRequest("GET", "b", "");
       },
       202, "The Container property must be set if Blob is non-empty."},
      {"MetadataNameWithBlank",
       [](TestClient& c) {
         // The blank is not allowed in a header name, so the name is refused before any request is
         // built.
         c.AddMetadata("my name", "v");
         return c.UpdateMetadata("b");
       },
       202,
       "Metadata name \"my name\" cannot be sent: a header name holds only letters, digits and "
       "the characters !#$%&'*+-.^_`|~."},
      {"MetadataNameOnlyThePrefix",
       [](TestClient& c) {
         // The x-ms-meta- prefix is stripped, which leaves an empty name; the error quotes that
         // empty name.
         c.AddMetadata("x-ms-meta-", "v");
         c.set_send_metadata(true);
         return c.CreateBlob("b", 2, 0);
       },
       202,
       "Metadata name \"\" cannot be sent: a header name holds only letters, digits and the "
       "characters !#$%&'*+-.^_`|~."},
  };
  return cases;
}

class ArgumentCheck : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentCheck, FailsWithItsTextAndSendsNothing) {
  // The peer holds one answer, but every case must fail before it connects, so connection_count
  // stays zero.
  ScriptedPeer peer(Reply(ScriptedPeer::HttpResponse("")));
  ASSERT_TRUE(peer.Start());
  TestClient client;
  client.UsePlainService("acct", peer.port());
  client.access_key().SetText(kKey);
  client.container().SetText("c");
  // Every case starts with one valid pair, k=v, so a metadata failure can only come from the name
  // the case adds itself.
  client.AddMetadata("k", "v");
  const ArgumentCase& c = GetParam();
  EXPECT_EQ(c.call(client), c.code);
  EXPECT_EQ(client.error_code(), c.code);
  EXPECT_EQ(client.Error(), c.text);
  EXPECT_EQ(peer.connection_count(), 0);
  // Nothing of the refused call rides along on the next request.
  EXPECT_TRUE(client.request_headers().Count() == 0 && client.request_query().Count() == 0);
}

INSTANTIATE_TEST_SUITE_P(Operations, ArgumentCheck, ::testing::ValuesIn(ArgumentCases()),
                         [](const ::testing::TestParamInfo<ArgumentCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- Exact requests against a scripted service ----

class ScriptedOperation : public ::testing::Test {
 protected:
  // The scripts run one per accepted connection, in list order. Start must succeed before the
  // client is pointed at the peer's port. Every test starts with "box" as its container.
  void Serve(std::vector<Script> scripts) {
    peer_.SetScripts(std::move(scripts));
    ASSERT_TRUE(peer_.Start());
    client_.UsePlainService("acct", peer_.port());
    client_.access_key().SetText(kKey);
    client_.container().SetText("box");
  }
  ScriptedPeer peer_;
  TestClient client_;
};

// The emulator keeps no soft-deleted blobs: the service's documented answer to an undelete.
TEST_F(ScriptedOperation, UndeleteBlobIsAPutWithCompUndelete) {
  Serve({Reply(ScriptedPeer::HttpResponse("", "x-ms-request-id: 1\r\n"))});
  // The lease id is set but must not appear on an undelete.
  client_.lease_id().SetText("not-sent");
  ASSERT_EQ(client_.UndeleteBlob("dir/a b.txt"), 0) << client_.Error();
  const std::string request = peer_.request(0);
  // The blank in the name is encoded as %20, while the slash stays as a path separator.
  EXPECT_EQ(RequestLine(request), "PUT /box/dir/a%20b.txt?comp=undelete HTTP/1.1");
  EXPECT_FALSE(HasHeaderName(request, "x-ms-lease-id"));
}

// A copy from another account: the source URL as given, the destination container lowered,
// the overwrite rule, and the pending copy's id.
TEST_F(ScriptedOperation, CopyFromOutsideKeepsTheSourceAndLowersTheContainer) {
  // The first copy is answered as pending and the second as finished with progress 5/5.
  Serve({Reply(ScriptedPeer::HttpResponse(
             "", "x-ms-copy-id: 1f3c-77\r\nx-ms-copy-status: pending\r\n", 202, "Accepted")),
         Reply(ScriptedPeer::HttpResponse(
             "", "x-ms-copy-id: 9a\r\nx-ms-copy-status: success\r\nx-ms-copy-progress: 5/5\r\n",
             202, "Accepted"))});
  client_.copy_source_url().SetText("https://other.blob.core.windows.net/src/a.txt?sv=x&sig=y");
  client_.AddMetadata("Origin", "far");
  client_.set_send_metadata_on_copy(true);
  tw::ByteString id;
  // DestContainer "MyBox" shows up lowered in the path as /mybox. The source URL goes out
  // unchanged, query included.
  ASSERT_EQ(client_.CopyBlob("", "copy.txt", "MyBox", &id), 0) << client_.Error();
  // The id is returned because the copy is still pending.
  EXPECT_EQ(Str(id), "1f3c-77");
  EXPECT_EQ(Str(client_.copy_status()), "pending");
  std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "PUT /mybox/copy.txt HTTP/1.1");
  EXPECT_TRUE(HasHeader(
      request, "x-ms-copy-source: https://other.blob.core.windows.net/src/a.txt?sv=x&sig=y"));
  EXPECT_TRUE(HasHeader(request, "If-None-Match: *"));
  EXPECT_TRUE(HasHeader(request, "x-ms-meta-Origin: far"));

  // With Overwrite on, If-Match replaces If-None-Match; a finished copy returns no id.
  client_.set_overwrite(true);
  client_.if_match().SetText("\"0x8D\"");
  // An empty DestContainer falls back to Container, which is "box".
  ASSERT_EQ(client_.CopyBlob("", "copy.txt", "", &id), 0) << client_.Error();
  // A finished copy leaves the output id empty, but copy_id still holds the id from the reply.
  EXPECT_EQ(Str(id), "");
  EXPECT_EQ(Str(client_.copy_id()), "9a");
  EXPECT_EQ(Str(client_.copy_progress()), "5/5");
  request = peer_.request(1);
  EXPECT_EQ(RequestLine(request), "PUT /box/copy.txt HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "If-Match: \"0x8D\""));
  EXPECT_FALSE(HasHeaderName(request, "If-None-Match"));
}

TEST_F(ScriptedOperation, CopySourceIsHttpsWithTheEncodedSnapshot) {
  Serve({Reply(ScriptedPeer::HttpResponse("", "x-ms-copy-status: success\r\n", 202, "Accepted"))});
  client_.snapshot().SetText("2024-05-01T10:00:00.1234567Z");
  tw::ByteString id;
  ASSERT_EQ(client_.CopyBlob("a b.txt", "c.txt", "", &id), 0) << client_.Error();
  // For a blob in this account the source is an https URL built from the account name, the
  // localhost blob host and the peer's port. The blank becomes %20 and each colon of the snapshot
  // becomes %3A.
  const std::string expected = "x-ms-copy-source: https://acct.blob.localhost:" +
                               std::to_string(peer_.port()) +
                               "/box/a%20b.txt?snapshot=2024-05-01T10%3A00%3A00.1234567Z";
  EXPECT_TRUE(HasHeader(peer_.request(0), expected)) << peer_.request(0);
}

TEST_F(ScriptedOperation, MetadataNamesAndContainerMetadataQuery) {
  // An empty blob name sends container metadata.
  Serve({Reply(ScriptedPeer::HttpResponse(""))});
  client_.AddMetadata("x-ms-meta-a", "1");
  client_.AddMetadata("b", "2");
  // Names that already start with the prefix, in any case, are sent as given. Names without it get
  // x-ms-meta- in front. No name is prefixed twice.
  client_.AddMetadata("X-MS-META-Cap", "3");
  ASSERT_EQ(client_.UpdateMetadata(""), 0) << client_.Error();
  const std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "PUT /box?restype=container&comp=metadata HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "x-ms-meta-a: 1"));
  EXPECT_TRUE(HasHeader(request, "x-ms-meta-b: 2"));
  EXPECT_TRUE(HasHeader(request, "X-MS-META-Cap: 3"));
  EXPECT_EQ(request.find("x-ms-meta-x-ms-meta"), std::string::npos);
}

TEST_F(ScriptedOperation, PageBlobPropertiesHeaders) {
  Serve({Reply(ScriptedPeer::HttpResponse(""))});
  client_.lease_id().SetText("L1");
  // 4096 is a multiple of 512. Action 3 goes out as "max" with the sequence number 42.
  ASSERT_EQ(client_.UpdatePageBlob("disk.vhd", 4096, 3, 42), 0) << client_.Error();
  const std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "PUT /box/disk.vhd?comp=properties HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "x-ms-lease-id: L1"));
  EXPECT_TRUE(HasHeader(request, "x-ms-blob-content-length: 4096"));
  EXPECT_TRUE(HasHeader(request, "x-ms-sequence-number-action: max"));
  EXPECT_TRUE(HasHeader(request, "x-ms-blob-sequence-number: 42"));
}

TEST_F(ScriptedOperation, AccessPolicyBodyIsTheSignedIdentifiersDocument) {
  Serve({Reply(ScriptedPeer::HttpResponse(""))});
  tw::AccessPolicyRecord p;
  // The angle brackets must come out as &lt; and &gt; in the body.
  p.id.SetText("read-<all>");
  p.start_time.SetText("2024-01-01T00:00:00Z");
  p.expiry_time.SetText("2025-01-01T00:00:00Z");
  p.permissions.SetText("rl");
  client_.access_policies().InsertCopy(0, p);
  // Public access level 2 is sent as "container".
  ASSERT_EQ(client_.SetContainerACL(2), 0) << client_.Error();
  const std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "PUT /box?restype=container&comp=acl HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "x-ms-blob-public-access: container"));
  // The writer's own layout: CR LF line ends and a tab per level.
  EXPECT_EQ(Body(request),
            "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
            "<SignedIdentifiers>\r\n\t<SignedIdentifier>\r\n\t\t<Id>read-&lt;all&gt;</Id>\r\n"
            "\t\t<AccessPolicy>\r\n\t\t\t<Start>2024-01-01T00:00:00Z</Start>\r\n"
            "\t\t\t<Expiry>2025-01-01T00:00:00Z</Expiry>\r\n\t\t\t<Permission>rl</Permission>\r\n"
            "\t\t</AccessPolicy>\r\n\t</SignedIdentifier>\r\n</SignedIdentifiers>");
}

TEST_F(ScriptedOperation, CustomRequestWithEachVerb) {
  const std::string xml = "<?xml version=\"1.0\"?><R><V>42</V></R>";
  // One reply is listed per verb, in the order of the calls. The HEAD reply is written by hand
  // with Content-Length 0 and no body.
  Serve({Reply(ScriptedPeer::HttpResponse(xml, "Content-Type: application/xml\r\n")),
         Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
         Reply(ScriptedPeer::HttpResponse("posted")), Reply(ScriptedPeer::HttpResponse("")),
         Reply(ScriptedPeer::HttpResponse("", "", 202, "Accepted"))});
  // The snapshot and lease id stay set for all five calls. The expected request lines show the
  // snapshot only on calls that name a blob.
  client_.snapshot().SetText("snap 1");
  client_.lease_id().SetText("L");
  ASSERT_EQ(client_.SendCustomRequest("GET", "b.txt", ""), 0) << client_.Error();
  EXPECT_EQ(Str(client_.blob_data()), xml);
  // After the GET, its XML body can be queried: /R/V selects the element whose text is 42.
  EXPECT_EQ(client_.Set("XPath=/R/V"), 0);
  EXPECT_EQ(client_.Get("XText"), "42");
  ASSERT_EQ(client_.SendCustomRequest("HEAD", "", ""), 0) << client_.Error();
  ASSERT_EQ(client_.SendCustomRequest("POST", "b.txt", "payload=1"), 0) << client_.Error();
  EXPECT_EQ(Str(client_.blob_data()), "posted");
  ASSERT_EQ(client_.SendCustomRequest("PUT", "", "<x/>"), 0) << client_.Error();
  // With neither container nor blob set, the DELETE goes to the root path "/".
  client_.container().Reset();
  ASSERT_EQ(client_.SendCustomRequest("DELETE", "", ""), 0) << client_.Error();

  EXPECT_EQ(RequestLine(peer_.request(0)), "GET /box/b.txt?snapshot=snap%201 HTTP/1.1");
  EXPECT_TRUE(HasHeader(peer_.request(0), "x-ms-lease-id: L"));
  EXPECT_EQ(RequestLine(peer_.request(1)), "HEAD /box HTTP/1.1");
  EXPECT_EQ(RequestLine(peer_.request(2)), "POST /box/b.txt?snapshot=snap%201 HTTP/1.1");
  EXPECT_EQ(Body(peer_.request(2)), "payload=1");
  EXPECT_EQ(RequestLine(peer_.request(3)), "PUT /box HTTP/1.1");
  EXPECT_EQ(Body(peer_.request(3)), "<x/>");
  EXPECT_EQ(RequestLine(peer_.request(4)), "DELETE / HTTP/1.1");
}

TEST_F(ScriptedOperation, CustomRequestIntoLocalFile) {
  Serve({Reply(ScriptedPeer::HttpResponse("file body")),
         Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  const std::string dir = testsupport::MakeTempDir();
  const std::string full = dir + "/full.bin";
  const std::string empty = dir + "/empty.bin";
  client_.blob_data().SetText("untouched");
  // With a local file set, the response body goes to that file and blob_data keeps its earlier
  // text.
  client_.SetCallerLocalFile(full.c_str());
  ASSERT_EQ(client_.SendCustomRequest("GET", "b", ""), 0) << client_.Error();
  EXPECT_EQ(testsupport::ReadFile(full), "file body");
  EXPECT_EQ(Str(client_.blob_data()), "untouched");
  client_.SetCallerLocalFile(empty.c_str());
  // An empty body still creates the file, with zero length.
  ASSERT_EQ(client_.SendCustomRequest("GET", "b", ""), 0) << client_.Error();
  EXPECT_EQ(access(empty.c_str(), F_OK), 0);
  EXPECT_EQ(testsupport::ReadFile(empty), "");
  // An existing file is kept unless Overwrite is on; nothing is sent.
  EXPECT_EQ(client_.SendCustomRequest("GET", "b", ""), 608);
  EXPECT_EQ(client_.Error(), "LocalFile exists and Overwrite is set to False.");
  // Still two connections: the refused call opened none.
  EXPECT_EQ(peer_.connection_count(), 2);
  const std::string nowhere = dir + "/no/such/dir/x.bin";
  client_.SetCallerLocalFile(nowhere.c_str());
  // The file cannot be created in a directory that does not exist, so the call returns 611.
  EXPECT_EQ(client_.SendCustomRequest("GET", "b", ""), 611);
  EXPECT_EQ(client_.Error(), "Cannot open file \"" + nowhere + "\" for writing.");
}

TEST_F(ScriptedOperation, AccessPoliciesFromAnOddAnswer) {
  // Missing fields stay empty; an answer without identifiers empties the collection.
  Serve({Reply(ScriptedPeer::HttpResponse(
             "<?xml version=\"1.0\" encoding=\"utf-8\"?><SignedIdentifiers>"
             "<SignedIdentifier><Id>only-id</Id></SignedIdentifier>"
             "<SignedIdentifier><Id>p2</Id><AccessPolicy><Permission>r</Permission>"
             "</AccessPolicy></SignedIdentifier></SignedIdentifiers>",
             "x-ms-blob-public-access: blob\r\nContent-Type: application/xml\r\n")),
         Reply(ScriptedPeer::HttpResponse("<SignedIdentifiers/>"))});
  // level starts at -1, so the test proves that each call actually writes it.
  int32_t level = -1;
  ASSERT_EQ(client_.GetContainerACL(&level), 0) << client_.Error();
  EXPECT_EQ(RequestLine(peer_.request(0)), "GET /box?restype=container&comp=acl HTTP/1.1");
  // The blob value of the public-access header maps to kPublicAccessBlob.
  EXPECT_EQ(level, tw::kPublicAccessBlob);
  ASSERT_EQ(client_.access_policies().Count(), 2);
  EXPECT_EQ(Str(client_.access_policies().At(0)->id), "only-id");
  EXPECT_EQ(Str(client_.access_policies().At(0)->permissions), "");
  EXPECT_EQ(Str(client_.access_policies().At(1)->permissions), "r");
  EXPECT_EQ(Str(client_.access_policies().At(1)->start_time), "");
  // The second reply has no public-access header and no identifiers, so the level falls back to
  // none and the collection is emptied.
  ASSERT_EQ(client_.GetContainerACL(&level), 0) << client_.Error();
  EXPECT_EQ(level, tw::kPublicAccessNone);
  EXPECT_EQ(client_.access_policies().Count(), 0);
}

TEST_F(ScriptedOperation, MetadataWithALineBreakIsRefusedUnsent) {
  Serve({Reply(ScriptedPeer::HttpResponse(""))});
  // A CR LF inside a value would end its header line and start another, so the value is refused
  // with 202 before a connection is opened.
  client_.AddMetadata("a", "1\r\nx-ms-delete-snapshots: include");
  EXPECT_EQ(client_.UpdateMetadata("b"), 202);
  EXPECT_EQ(peer_.connection_count(), 0);
}

TEST_F(ScriptedOperation, LeaseAndDeleteRequestHeaders) {
  const std::string ok =
      ScriptedPeer::HttpResponse("", "x-ms-lease-id: svc-id\r\n", 201, "Created");
  const std::string broken =
      ScriptedPeer::HttpResponse("", "x-ms-lease-time: 7\r\n", 202, "Accepted");
  Serve({Reply(ok), Reply(broken),
         Reply(ScriptedPeer::HttpResponse("", "", 202, "Accepted")),
         Reply(ScriptedPeer::HttpResponse("", "", 202, "Accepted"))});
  // If-Match is set once for both lease calls, but only the blob lease sends it.
  client_.if_match().SetText("E1");
  // The id comes from the reply's x-ms-lease-id, not from the proposed "proposed". Duration -1 is
  // sent as is.
  ASSERT_EQ(client_.Lease("", 0, "proposed", -1), 0) << client_.Error();
  EXPECT_EQ(Str(client_.lease_id()), "svc-id");
  std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "PUT /box?comp=lease&restype=container HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "x-ms-lease-action: acquire"));
  EXPECT_TRUE(HasHeader(request, "x-ms-proposed-lease-id: proposed"));
  EXPECT_TRUE(HasHeader(request, "x-ms-lease-duration: -1"));
  EXPECT_FALSE(HasHeaderName(request, "If-Match"));  // only a blob's lease is conditional
  EXPECT_FALSE(HasHeaderName(request, "x-ms-lease-id"));

  // Break with -1 sends no break period. The reply's x-ms-lease-time of 7 becomes
  // lease_break_period.
  ASSERT_EQ(client_.Lease("b", 4, "", -1), 0) << client_.Error();
  EXPECT_EQ(client_.lease_break_period(), 7);
  request = peer_.request(1);
  EXPECT_EQ(RequestLine(request), "PUT /box/b?comp=lease HTTP/1.1");
  EXPECT_TRUE(HasHeader(request, "x-ms-lease-action: break"));
  EXPECT_TRUE(HasHeader(request, "If-Match: E1"));
  EXPECT_FALSE(HasHeaderName(request, "x-ms-lease-break-period"));
  EXPECT_FALSE(HasHeaderName(request, "x-ms-lease-id"));

  // A snapshot's deletion carries no snapshot action, whatever the action says.
  client_.snapshot().SetText("S1");
  // Action 9 is outside 0 to 2 yet is accepted, because a delete with a snapshot set sends no
  // snapshot action.
  ASSERT_EQ(client_.DeleteBlob("b", 9), 0) << client_.Error();
  EXPECT_EQ(RequestLine(peer_.request(2)), "DELETE /box/b?snapshot=S1 HTTP/1.1");
  EXPECT_FALSE(HasHeaderName(peer_.request(2), "x-ms-delete-snapshots"));
  client_.snapshot().Reset();
  // Without a snapshot, action 2 is sent as "include".
  ASSERT_EQ(client_.DeleteBlob("b", 2), 0) << client_.Error();
  EXPECT_TRUE(HasHeader(peer_.request(3), "x-ms-delete-snapshots: include"));
}

TEST_F(ScriptedOperation, BlobInfoFromHeadersAndCommittedBlockCount) {
  // The whole reply is written by hand so every header the client parses is present.
  // Content-Length 1536 comes with no body, as a HEAD reply allows.
  Serve({Reply("HTTP/1.1 200 OK\r\nContent-Length: 1536\r\nContent-Type: app/x\r\n"
               "x-ms-blob-type: PageBlob\r\nx-ms-blob-sequence-number: 7\r\n"
               "x-ms-lease-status: locked\r\nx-ms-lease-state: leased\r\n"
               "x-ms-lease-duration: infinite\r\nx-ms-access-tier-inferred: TRUE\r\n"
               "x-ms-meta-Color: blue\r\nX-MS-META-size: 2\r\nx-ms-copy-status: success\r\n"
               "x-ms-blob-committed-block-count: 3\r\n\r\n")});
  client_.snapshot().SetText("S");
  // With a snapshot set, the lease id is not sent, but If-Match still is.
  client_.lease_id().SetText("ignored-on-a-snapshot");
  client_.if_match().SetText("E");
  ASSERT_EQ(client_.GetBlobInfo("p.vhd"), 0) << client_.Error();
  const std::string request = peer_.request(0);
  EXPECT_EQ(RequestLine(request), "HEAD /box/p.vhd?snapshot=S HTTP/1.1");
  EXPECT_FALSE(HasHeaderName(request, "x-ms-lease-id"));
  EXPECT_TRUE(HasHeader(request, "If-Match: E"));
  ASSERT_EQ(client_.blobs().Count(), 1);
  const tw::BlobRecord& b = *client_.blobs().At(0);
  EXPECT_EQ(b.content_length, 1536);
  EXPECT_EQ(b.blob_type, tw::kPageBlob);
  EXPECT_EQ(b.sequence_num, 7);
  EXPECT_TRUE(b.is_leased && b.is_lease_infinite && b.access_tier_inferred);
  EXPECT_EQ(b.lease_state, tw::kLeaseLeased);
  EXPECT_EQ(Str(b.snapshot), "S");
  // x-ms-blob-committed-block-count fills appended_block_count, not a field of the record.
  EXPECT_EQ(client_.appended_block_count(), 3);
  EXPECT_EQ(Str(client_.copy_status()), "success");
  ASSERT_EQ(client_.metadata().Count(), 2);
  // Metadata names drop their prefix in either letter case and keep the order of the reply.
  EXPECT_EQ(Str(client_.metadata().At(0)->first), "Color");
  EXPECT_EQ(Str(client_.metadata().At(1)->first), "size");
  const auto listed = client_.sink.Of(tw::kBlobEventMetadataList);
  ASSERT_EQ(listed.size(), 2u);
  // Each metadata event carries container, blob, snapshot, name and value, in that order.
  EXPECT_EQ(listed[0].args, (std::vector<std::string>{"box", "p.vhd", "S", "Color", "blue"}));
}

// ---- Against the storage emulator ----

class AzuriteOperation : public blobtest::EmulatorFixture {
 protected:
  // The client is pointed at the emulator only when the fixture neither skipped the test nor
  // failed.
  void SetUp() override {
    EmulatorFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PointAt(client_);
  }
  // Every output line of the script is checked for an "error" key, so an SDK-side failure shows up
  // as a test failure and not as a false negative.
  std::vector<std::string> Run(const std::string& script, const std::string& steps) {
    std::vector<std::string> lines = RunSdk(script, steps);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("\"error\""), std::string::npos) << line;
    }
    return lines;
  }
  std::string Sdk(const std::string& step) {
    // The single step is wrapped in a JSON array; only the first output line is returned, or ""
    // when there is none.
    const std::vector<std::string> lines = Run("sdk_ops.js", "[" + step + "]");
    return lines.empty() ? "" : lines[0];
  }
  void Seed(const std::string& steps) { Run("sdk_seed.js", steps); }
  static bool Has(const std::string& line, const std::string& part) {
    return line.find(part) != std::string::npos;
  }

  TestClient client_;
};

TEST_F(AzuriteOperation, ContainerLifeWithMetadataAndInfo) {
  client_.container().SetText("life");
  client_.AddMetadata("Owner", "Ann");
  client_.AddMetadata("x-ms-meta-Tier", "gold");
  client_.set_send_metadata(true);
  ASSERT_EQ(client_.CreateContainer(), 0) << client_.Error();
  std::string line = Sdk(R"({"op":"cprops","container":"life"})");
  // Either letter case of the name is accepted, since the name may be stored lower-cased; the
  // "ier" fragment matches both "Tier" and "tier".
  EXPECT_TRUE(Has(line, R"("owner":"Ann")") || Has(line, R"("Owner":"Ann")")) << line;
  EXPECT_TRUE(Has(line, R"(ier":"gold")")) << line;

  Sdk(R"({"op":"setmeta","container":"life","metadata":{"MixedCase":"v1","lower":"v2"}})");
  ASSERT_EQ(client_.GetContainerInfo(), 0) << client_.Error();
  ASSERT_EQ(client_.containers().Count(), 1);
  EXPECT_EQ(Str(client_.containers().At(0)->name), "life");
  EXPECT_FALSE(client_.containers().At(0)->etag.empty());
  std::set<std::string> names;
  // Each event is checked for the container name in args[0], and its name and value are collected
  // from args[3] and args[4].
  for (const Event& e : client_.sink.Of(tw::kBlobEventMetadataList)) {
    names.insert(e.args[3] + "=" + e.args[4]);
    EXPECT_EQ(e.args[0], "life");
  }
  EXPECT_EQ(names, (std::set<std::string>{"MixedCase=v1", "lower=v2"}));
  EXPECT_EQ(client_.sink.Count(tw::kBlobEventContainerList), 1);

  ASSERT_EQ(client_.DeleteContainer(), 0) << client_.Error();
  EXPECT_EQ(Sdk(R"({"op":"exists","container":"life"})"), R"({"ok":true,"exists":false})");
  // The collections of a failed read stay as they were.
  EXPECT_EQ(client_.GetContainerInfo(), 600);
  EXPECT_EQ(client_.containers().Count(), 1);
}

TEST_F(AzuriteOperation, AccessPoliciesBothWays) {
  Seed(R"([{"op":"container","name":"acl"}])");
  client_.container().SetText("acl");
  tw::AccessPolicyRecord p;
  p.id.SetText("policy-one");
  p.start_time.SetText("2024-01-01T00:00:00.0000000Z");
  p.expiry_time.SetText("2030-01-01T00:00:00.0000000Z");
  p.permissions.SetText("rwl");
  client_.access_policies().InsertCopy(0, p);
  p.id.SetText("policy-two");
  p.permissions.SetText("r");
  client_.access_policies().InsertCopy(1, p);
  // Level 1 is stored as blob access, and both identifiers are sent with their permissions.
  ASSERT_EQ(client_.SetContainerACL(1), 0) << client_.Error();
  std::string line = Sdk(R"({"op":"acl","container":"acl"})");
  EXPECT_TRUE(Has(line, R"("access":"blob")")) << line;
  EXPECT_TRUE(Has(line, R"("id":"policy-one")")) << line;
  EXPECT_TRUE(Has(line, R"("permissions":"rwl")")) << line;
  EXPECT_TRUE(Has(line, R"("id":"policy-two")")) << line;
  EXPECT_TRUE(Has(line, R"("expiry":"2030-01-01T00:00:00)")) << line;

  Sdk(R"({"op":"setacl","container":"acl","access":"container","ids":[
        {"id":"sdk-made","start":"2024-02-03T04:05:06Z","expiry":"2024-03-03T00:00:00Z",
         "permissions":"rd"}]})");
  int32_t level = -1;
  ASSERT_EQ(client_.GetContainerACL(&level), 0) << client_.Error();
  EXPECT_EQ(level, tw::kPublicAccessContainer);
  ASSERT_EQ(client_.access_policies().Count(), 1);
  const tw::AccessPolicyRecord& got = *client_.access_policies().At(0);
  EXPECT_EQ(Str(got.id), "sdk-made");
  EXPECT_EQ(Str(got.permissions), "rd");
  // Only the first 19 characters are compared, because the times may come back with fractional
  // seconds added.
  EXPECT_EQ(Str(got.start_time).substr(0, 19), "2024-02-03T04:05:06");
  EXPECT_EQ(Str(got.expiry_time).substr(0, 19), "2024-03-03T00:00:00");

  // Level 0 sends no access header: the container becomes private.
  ASSERT_EQ(client_.SetContainerACL(0), 0) << client_.Error();
  // After level 0 the emulator reports an empty access value.
  line = Sdk(R"({"op":"acl","container":"acl"})");
  EXPECT_TRUE(Has(line, R"("access":"")")) << line;
}

TEST_F(AzuriteOperation, BlobPropertiesAndMixedCaseMetadata) {
  Seed(R"([{"op":"container","name":"props"},
           {"op":"blob","container":"props","name":"a.txt","data":"hello",
            "contentType":"text/plain",
            "metadata":{"CamelName":"x","UPPER":"y"}}])");
  client_.container().SetText("props");
  ASSERT_EQ(client_.GetBlobInfo("a.txt"), 0) << client_.Error();
  ASSERT_EQ(client_.blobs().Count(), 1);
  // b refers to the record inside the client's collection, so the edits below are what
  // UpdateBlobInfo sends for a.txt.
  tw::BlobRecord& b = *client_.blobs().At(0);
  EXPECT_EQ(b.content_length, 5);
  EXPECT_EQ(Str(b.content_type), "text/plain");
  EXPECT_EQ(b.blob_type, tw::kBlockBlob);
  // A block blob has no sequence number and reports -1.
  EXPECT_EQ(b.sequence_num, -1);
  std::set<std::string> names;
  for (int i = 0; i < client_.metadata().Count(); ++i) {
    const tw::ByteStringPair& item = *client_.metadata().At(i);
    names.insert(Str(item.first) + "=" + Str(item.second));
  }
  EXPECT_EQ(names, (std::set<std::string>{"CamelName=x", "UPPER=y"}));
  EXPECT_EQ(client_.sink.Count(tw::kBlobEventBlobList), 1);

  b.content_type.SetText("application/json");
  b.content_language.SetText("de-CH");
  b.cache_control.SetText("no-cache");
  ASSERT_EQ(client_.UpdateBlobInfo("a.txt"), 0) << client_.Error();
  // The metadata read by GetBlobInfo is cleared, so only NewName=z is sent and the stored set is
  // replaced.
  client_.metadata().Clear();
  client_.AddMetadata("NewName", "z");
  ASSERT_EQ(client_.UpdateMetadata("a.txt"), 0) << client_.Error();
  const std::string line = Sdk(R"({"op":"props","container":"props","name":"a.txt"})");
  EXPECT_TRUE(Has(line, R"("contentType":"application/json")")) << line;
  EXPECT_TRUE(Has(line, R"("contentLanguage":"de-CH")")) << line;
  EXPECT_TRUE(Has(line, R"("cacheControl":"no-cache")")) << line;
  EXPECT_TRUE(Has(line, R"("metadata":{"NewName":"z"})") ||
              Has(line, R"("metadata":{"newname":"z"})"))
      << line;
}

// A value's inner blanks and tabs are signed as they are sent; outer ones are no part of it.
TEST_F(AzuriteOperation, MetadataValuesWithBlanksAreSignedAsSent) {
  Seed(R"([{"op":"container","name":"blanks"},{"op":"blob","container":"blanks","name":"b","data":"x"}])");
  client_.container().SetText("blanks");
  // Each case gives the value sent and the value the emulator is expected to return: inner blanks
  // and tabs are kept, outer ones are dropped, and a value of only blanks comes back empty.
  const struct {
    const char* name;
    std::string value, stored;
  } cases[] = {{"TwoBlanks", "a  b", "a  b"},          {"Tab", "a\tb", "a\tb"},
               {"OuterBlanks", "  a b \t", "a b"},     {"OnlyBlanks", "   ", ""},
               {"QuotedRun", "\"x   y\"  z", "\"x   y\"  z"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case leaves exactly one pair, so Count() is 1 after the read.
    client_.metadata().Clear();
    client_.AddMetadata("k", c.value.c_str());
    ASSERT_EQ(client_.UpdateMetadata("b"), 0) << client_.Error();
    ASSERT_EQ(client_.GetBlobInfo("b"), 0) << client_.Error();
    ASSERT_EQ(client_.metadata().Count(), 1);
    EXPECT_EQ(Str(client_.metadata().At(0)->second), c.stored);
  }
}

TEST_F(AzuriteOperation, BlobLeaseLifeCycle) {
  Seed(R"([{"op":"container","name":"leases"},
           {"op":"blob","container":"leases","name":"l.txt","data":"x"}])");
  client_.container().SetText("leases");
  // 14 is below the 15-second minimum, so the call is refused with 202 before anything is sent.
  EXPECT_EQ(client_.Lease("l.txt", 0, "", 14), 202);
  ASSERT_EQ(client_.Lease("l.txt", 0, "", 15), 0) << client_.Error();
  const std::string first = Str(client_.lease_id());
  // The service-generated lease id is 36 characters long.
  EXPECT_EQ(first.size(), 36u);
  std::string line = Sdk(R"({"op":"props","container":"leases","name":"l.txt"})");
  EXPECT_TRUE(Has(line, R"("leaseState":"leased")") && Has(line, R"("leaseDuration":"fixed")"))
      << line;

  // Renewing keeps the same id.
  ASSERT_EQ(client_.Lease("l.txt", 1, "", -1), 0) << client_.Error();
  EXPECT_EQ(Str(client_.lease_id()), first);
  const char kNewId[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_EQ(client_.Lease("l.txt", 2, kNewId, -1), 0) << client_.Error();
  EXPECT_EQ(Str(client_.lease_id()), kNewId);
  // A change is not a break, so the break period stays -1.
  EXPECT_EQ(client_.lease_break_period(), -1);
  // The leased blob refuses a write without the id and takes one with it.
  client_.AddMetadata("k", "v");
  client_.lease_id().Reset();
  // Without the id, the leased blob's service answers 600.
  EXPECT_EQ(client_.UpdateMetadata("l.txt"), 600);
  client_.lease_id().SetText(kNewId);
  ASSERT_EQ(client_.UpdateMetadata("l.txt"), 0) << client_.Error();
  ASSERT_EQ(client_.Lease("l.txt", 3, "", -1), 0) << client_.Error();
  // Releasing the lease empties lease_id.
  EXPECT_EQ(Str(client_.lease_id()), "");
  line = Sdk(R"({"op":"props","container":"leases","name":"l.txt"})");
  EXPECT_TRUE(Has(line, R"("leaseState":"available")")) << line;

  // An infinite lease with a proposed id, broken with a period and then at once.
  ASSERT_EQ(client_.Lease("l.txt", 0, kNewId, -1), 0) << client_.Error();
  EXPECT_EQ(Str(client_.lease_id()), kNewId);
  line = Sdk(R"({"op":"props","container":"leases","name":"l.txt"})");
  EXPECT_TRUE(Has(line, R"("leaseDuration":"infinite")")) << line;
  // Breaking an infinite lease with a 20-second period reports a remaining period between 1 and
  // 20.
  ASSERT_EQ(client_.Lease("l.txt", 4, "", 20), 0) << client_.Error();
  EXPECT_GT(client_.lease_break_period(), 0);
  EXPECT_LE(client_.lease_break_period(), 20);
  // A second break with 0 ends the lease at once, and the state becomes broken.
  ASSERT_EQ(client_.Lease("l.txt", 4, "", 0), 0) << client_.Error();
  EXPECT_EQ(client_.lease_break_period(), 0);
  line = Sdk(R"({"op":"props","container":"leases","name":"l.txt"})");
  EXPECT_TRUE(Has(line, R"("leaseState":"broken")")) << line;
}

TEST_F(AzuriteOperation, ContainerLeaseBlocksDeletion) {
  Seed(R"([{"op":"container","name":"held"}])");
  client_.container().SetText("held");
  // An empty blob name takes the lease on the container itself.
  ASSERT_EQ(client_.Lease("", 0, "", -1), 0) << client_.Error();
  const std::string id = Str(client_.lease_id());
  EXPECT_FALSE(id.empty());
  const std::string line = Sdk(R"({"op":"cprops","container":"held"})");
  EXPECT_TRUE(Has(line, R"("leaseState":"leased")")) << line;
  client_.lease_id().Reset();
  EXPECT_EQ(client_.DeleteContainer(), 600);
  // The service's error code appears in the client's error text.
  EXPECT_NE(client_.Error().find("LeaseIdMissing"), std::string::npos) << client_.Error();
  // Break with no period: an infinite lease breaks at once.
  ASSERT_EQ(client_.Lease("", 4, "", -1), 0) << client_.Error();
  // With no period given, the reported break period is 0.
  EXPECT_EQ(client_.lease_break_period(), 0);
  ASSERT_EQ(client_.DeleteContainer(), 0) << client_.Error();
}

TEST_F(AzuriteOperation, SnapshotsAndDeletingWithThem) {
  Seed(R"([{"op":"container","name":"snaps"},
           {"op":"blob","container":"snaps","name":"s.txt","data":"v1"}])");
  client_.container().SetText("snaps");
  tw::ByteString first;
  tw::ByteString second;
  ASSERT_EQ(client_.CreateSnapshot("s.txt", &first), 0) << client_.Error();
  client_.AddMetadata("Version", "two");
  // Only the second snapshot carries the metadata, because sending is switched on after the first.
  client_.set_send_metadata_on_snapshot(true);
  ASSERT_EQ(client_.CreateSnapshot("s.txt", &second), 0) << client_.Error();
  EXPECT_FALSE(first.empty());
  EXPECT_NE(Str(first), Str(second));
  std::string line = Sdk(R"({"op":"snapshots","container":"snaps","name":"s.txt"})");
  EXPECT_TRUE(Has(line, Str(first)) && Has(line, Str(second))) << line;
  line = Sdk(R"({"op":"props","container":"snaps","name":"s.txt","snapshot":")" + Str(second) +
            "\"}");
  // The emulator folds the case of a snapshot's metadata names.
  EXPECT_TRUE(Has(line, R"("Version":"two")") || Has(line, R"("version":"two")")) << line;

  // Deleting the blob alone is refused while snapshots exist.
  EXPECT_EQ(client_.DeleteBlob("s.txt", 0), 600);
  // With Snapshot set only that snapshot goes, whatever the action says.
  client_.snapshot().Assign(first);
  // With Snapshot set, the info read targets that snapshot, and the record carries its time stamp.
  ASSERT_EQ(client_.GetBlobInfo("s.txt"), 0) << client_.Error();
  EXPECT_EQ(Str(client_.blobs().At(0)->snapshot), Str(first));
  // Action 7 is ignored here and only the first snapshot is deleted; the second remains, as the
  // listing shows.
  ASSERT_EQ(client_.DeleteBlob("s.txt", 7), 0) << client_.Error();
  line = Sdk(R"({"op":"snapshots","container":"snaps","name":"s.txt"})");
  EXPECT_FALSE(Has(line, Str(first))) << line;
  EXPECT_TRUE(Has(line, Str(second))) << line;
  client_.snapshot().Reset();
  // Action 1 removes the snapshots and keeps the blob itself.
  ASSERT_EQ(client_.DeleteBlob("s.txt", 1), 0) << client_.Error();
  EXPECT_EQ(Sdk(R"({"op":"snapshots","container":"snaps","name":"s.txt"})"),
            R"({"ok":true,"snapshots":[]})");
  EXPECT_EQ(Sdk(R"({"op":"exists","container":"snaps","name":"s.txt"})"),
            R"({"ok":true,"exists":true})");
  ASSERT_EQ(client_.CreateSnapshot("s.txt", &first), 0) << client_.Error();
  // Action 2 removes the blob together with its new snapshot.
  ASSERT_EQ(client_.DeleteBlob("s.txt", 2), 0) << client_.Error();
  EXPECT_EQ(Sdk(R"({"op":"exists","container":"snaps","name":"s.txt"})"),
            R"({"ok":true,"exists":false})");
}

TEST_F(AzuriteOperation, CopyInsideTheEmulatorAndAbortAfterwards) {
  Seed(R"([{"op":"container","name":"src"},{"op":"container","name":"mybox"},
           {"op":"blob","container":"src","name":"orig.txt","data":"copied text"}])");
  client_.container().SetText("src");
  tw::ByteString id;
  // The copy finishes inside the emulator, so the status is success and copy_id is filled.
  // DestContainer "MyBox" is used as mybox, the seeded container.
  const int rc = client_.CopyBlob("orig.txt", "dup.txt", "MyBox", &id);
  ASSERT_EQ(rc, 0) << client_.Error();
  EXPECT_EQ(Str(client_.copy_status()), "success");
  EXPECT_FALSE(client_.copy_id().empty());
  EXPECT_EQ(Sdk(R"({"op":"download","container":"mybox","name":"dup.txt"})"),
            R"({"ok":true,"data":"copied text"})");
  // Overwrite off: the copy onto an existing blob is refused by the service.
  EXPECT_EQ(client_.CopyBlob("orig.txt", "dup.txt", "MyBox", &id), 600);

  // The finished copy can no longer be aborted: the service's own error.
  client_.container().SetText("mybox");
  // The copy has finished, so aborting it fails with 600, and the service's own error text is
  // passed through.
  EXPECT_EQ(client_.AbortCopy("dup.txt", Str(client_.copy_id()).c_str()), 600);
  EXPECT_NE(client_.Error().find("Server Error ["), std::string::npos) << client_.Error();
}

}  // namespace
