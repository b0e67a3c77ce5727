// Blob data transfer: argument checks (nothing may be sent), and uploads, blocks, pages, append
// blobs and downloads against the storage emulator, with every transferred blob's SHA-256
// compared with what the reference SDK reads or wrote.
#include <dlfcn.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blob/blob_client.h"
#include "tests/blob/blob_test_support.h"
#include "tests/blob/emulator_fixture.h"
#include "tests/peers/azurite_peer.h"
#include "tests/support/case_name.h"
#include "tests/support/child_run.h"
#include "tests/support/test_support.h"

// Writes to a file whose path holds this text fail as on a full disk.
const char* g_full_path = nullptr;
// Replaces the process's write so a test can fake a full disk. While g_full_path is set, any write
// to a descriptor whose path, read back through /proc/self/fd, contains that text fails with errno
// ENOSPC. Every other write goes to the next "write" found by dlsym(RTLD_NEXT), and so do all
// writes while g_full_path is null. This hook also sees test output, pipes and sockets, so
// g_full_path must be set only around the call under test.
extern "C" ssize_t write(int fd, const void* b, size_t n) {
  // The buffer starts zeroed and readlink is given one byte less than its size, so the path always
  // ends in a NUL before strstr reads it.
  char path[4096] = {};  // the file's path, when a full disk is asked for
  // A failed readlink (result 0 or -1) counts as no match, so such descriptors are written
  // normally.
  return g_full_path && readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1) > 0 && std::strstr(path, g_full_path) ? (errno = ENOSPC, -1) : reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"))(fd, b, n);
}
namespace {

using blobtest::Str;
using testsupport::AzuritePeer;

// One captured request: its verb number, the value of its comp query parameter, and a copy of its
// headers in the order they were set.
struct SentRequest {
  int verb;
  std::string comp;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return "<none>";
  }
};

// Records every request as the client hands it to the HTTP layer, and can stop an upload after
// a given fragment or a download after its first received bytes.
class TransferClient : public blobtest::TestClient {
 public:
  // Records the request before the base class sends it, so a request that then fails is still in
  // sent.
  int SendRequest(const char* url, int verb, const void* body, int length, bool parse) override {
    SentRequest r{verb, "", {}};
    std::string u = url ? url : "";
    const size_t q = u.find("comp=");
    // The comp value runs up to the next '&'. With no '&', find returns npos and substr stops at
    // the end of the text, so "...?comp=block" gives "block".
    if (q != std::string::npos) r.comp = u.substr(q + 5, u.find('&', q) - q - 5);
    // A comp entry in the client's query collection overrides whatever the URL text held.
    for (int i = 0; i < request_query().Count(); ++i) {
      if (Str(request_query().At(i)->first) == "comp") r.comp = Str(request_query().At(i)->second);
    }
    for (int i = 0; i < request_headers().Count(); ++i) {
      r.headers.emplace_back(Str(request_headers().At(i)->first),
                             Str(request_headers().At(i)->second));
    }
    sent.push_back(r);
    // std::exchange clears before_send before calling it, so the hook runs once, on the first
    // request after it was set, and a hook that sets a new hook does not run it at once. It runs
    // after the request is recorded but before anything goes out.
    if (before_send) std::exchange(before_send, nullptr)();
    return BlobClient::SendRequest(url, verb, body, length, parse);
  }
  // Asks for a stop when the finished fragment has the chosen number. Fragment numbers start at 1
  // here, so the default -1 never matches. The base is still called, so the event is recorded.
  int FireFragmentComplete(int number, int count, int* interrupt) override {
    if (number == stop_after_fragment) *interrupt = 1;
    return BlobClient::FireFragmentComplete(number, count, interrupt);
  }
  // Direction 1 is the receiving side. Both hooks wait for a call that has received bytes, so a
  // cut download leaves a non-empty partial file. on_download runs before the interruption, and
  // each is cleared first so it acts only once.
  int FireTransfer(int direction, int64_t bytes, int percent, const void* data, int n) override {
    if (direction == 1 && on_download && bytes > 0) std::exchange(on_download, nullptr)();
    if (direction == 1 && interrupt_download && bytes > 0) {
      interrupt_download = false;
      Interrupt();
    }
    return BlobClient::FireTransfer(direction, bytes, percent, data, n);
  }
  // Builds a text such as "PUT PUT:block HEAD PUT:blocklist ", with a trailing space after each
  // request. Any verb other than PUT or HEAD prints as GET.
  std::string Verbs() const {
    std::string out;
    for (const SentRequest& r : sent) {
      out += (r.verb == tw::kRestVerbPut ? "PUT" : r.verb == tw::kRestVerbHead ? "HEAD" : "GET");
      if (!r.comp.empty()) out += ":" + r.comp;
      out += " ";
    }
    return out;
  }

  std::vector<SentRequest> sent;
  // -1 means no stop, since no fragment has that number.
  int stop_after_fragment = -1;
  bool interrupt_download = false;
  // One-shot hooks: on_download runs on the first received bytes, and before_send runs just before
  // the next request is sent.
  std::function<void()> on_download, before_send;
};

// A caller's stream over a string: reads from a place that a seek function can move, and
// collects what is written.
class StringSource : public tw::Stream {
 public:
  // The size is given to the stream up front, so the client knows the whole length before it
  // reads.
  explicit StringSource(std::string data) : data_(std::move(data)) { SetSize(data_.size()); }
  int Read(void* buffer, int n) override {
    // pos_ never passes the data's size, because both Read and SeekTo keep it in range. At the end
    // this copies nothing and returns 0.
    const size_t k = std::min(static_cast<size_t>(n), data_.size() - pos_);
    std::memcpy(buffer, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<int>(k);
  }
  // Line reads are unsupported and always return -1.
  int ReadLine(char* buffer, int n) override { return -1; }
  // Written bytes go to written, apart from the data being read, so one object can serve as an
  // upload source or a download target.
  int PutByte(uint8_t byte) override {
    written += static_cast<char>(byte);
    return 0;
  }
  int WriteText(const char* text, int n) override {
    written.append(text, static_cast<size_t>(n));
    return n;
  }
  // Not an override: the tests hand it to the client through SetUploadStreamSeek. An offset equal
  // to the size is allowed (an empty rest), while a negative or larger offset returns -1 and
  // leaves the position as it was.
  int64_t SeekTo(int64_t offset) {
    if (offset < 0 || static_cast<size_t>(offset) > data_.size()) return -1;
    pos_ = static_cast<size_t>(offset);
    return offset;
  }
  std::string written;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Keeps the first 64 characters of sha256sum's output, the hex digest that comes before the name
// it prints.
std::string Sha256(const std::string& data) {
  return testsupport::RunCommand("sha256sum", data).substr(0, 64);
}

// ---- Argument checks: codes, texts, and nothing sent ----

class TransferChecks : public ::testing::Test {
 protected:
  // The key text and container are set only so the argument checks can be reached. No test here
  // needs them to be valid.
  void SetUp() override {
    client_.UsePlainService("acct", 9);  // nothing listens: a sent request would fail differently
    client_.access_key().SetText("a2V5");
    client_.container().SetText("box");
  }
  // Checks the return code and the exact error text, then checks that the client handed nothing to
  // the HTTP layer. When it did, the failure message lists the verbs it sent.
  void Expect(int rc, int code, const std::string& text) {
    EXPECT_EQ(rc, code);
    EXPECT_EQ(client_.Error(), text);
    EXPECT_TRUE(client_.sent.empty()) << client_.Verbs();
  }
  TransferClient client_;
};

// Code 604 means a missing blob name or container, 202 a bad argument value, and 611 a local file
// that cannot be opened. The container is still set through every earlier check, so those checks
// run before the container rule.
TEST_F(TransferChecks, CreateBlob) {
  Expect(client_.CreateBlob("", 0, 0), 604, "Blob must be specified when calling this method.");
  Expect(client_.CreateBlob("b", 3, 0), 202, "BlobType must be 0, 1, or 2.");
  Expect(client_.CreateBlob("b", -1, 0), 202, "BlobType must be 0, 1, or 2.");
  const char* page_text =
      "When creating a page blob, PageBlobSize must be greater than or equal to 0, and a multiple "
      "of 512.";
  // 100 is not a multiple of 512, and -512 is a multiple but negative. Both get the same text.
  Expect(client_.CreateBlob("b", 1, 100), 202, page_text);
  Expect(client_.CreateBlob("b", 1, -512), 202, page_text);
  client_.SetCallerLocalFile("/nonexistent/dir/file.bin");
  Expect(client_.CreateBlob("b", 0, 0), 611,
         "Cannot open file \"/nonexistent/dir/file.bin\" for reading.");
  const std::string held = testsupport::MakeTempDir() + "/held.bin";  // another handle shares nothing
  testsupport::WriteFile(held, "bytes"), client_.SetCallerLocalFile(held.c_str());
  // Share mode 0 opens the file for writing with no sharing, so the client's later open for
  // reading must be refused with the "in use" reason.
  win::HANDLE writer = win::CreateFileA(held.c_str(), win::GENERIC_WRITE, 0, nullptr, win::OPEN_EXISTING, 0, nullptr);
  Expect(client_.CreateBlob("b", 0, 0), 611, "Cannot open file \"" + held + "\" for reading: it is in use by another program.");
  const std::string socket_path = held.substr(0, held.rfind('/')) + "/socket";  // a socket where a file was expected
  // Python binds a Unix socket at the path, which leaves a socket file there for the client to try
  // to open.
  testsupport::RunCommand("/usr/bin/python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + testsupport::ShellQuote(socket_path)), client_.SetCallerLocalFile(socket_path.c_str());
  Expect(client_.CreateBlob("b", 0, 0), 611, "Cannot open file \"" + socket_path + "\" for reading: it is a socket or a device that takes no open, not a regular file.");
  // The handle is closed and the folder removed before the last check, which then fails on the
  // container alone.
  win::CloseHandle(writer), testsupport::RemoveTempDir(held.substr(0, held.rfind('/')));
  client_.container().Reset();
  Expect(client_.CreateBlob("b", 0, 0), 604,
         "The Container property must be set before calling this method.");
}

TEST_F(TransferChecks, BlocksAndBlockLists) {
  Expect(client_.PutBlock("", "id", nullptr), 604,
         "BlockBlob must be specified when calling this method.");
  Expect(client_.PutBlock("b", "", nullptr), 202,
         "BlockId must be specified when calling this method.");
  Expect(client_.PutBlockList("", ""), 604, "BlockBlob must be specified when calling this method.");
  const char* begin_text =
      "Malformed block list string; each item must begin with \"C:\", \"U:\", or \"L:\".";
  // "a,b" lacks a prefix on its first item, and "C:a,x:b" has a bad prefix on a later item. Both
  // are refused with the same text.
  Expect(client_.PutBlockList("b", "a,b"), 202, begin_text);
  Expect(client_.PutBlockList("b", "C:a,x:b"), 202, begin_text);
  Expect(client_.PutBlockList("b", "C:"), 202,
         "Malformed block string; each item must include a block Id.");
  // A list made only of separators gets its own text, apart from the prefix and id errors.
  Expect(client_.PutBlockList("b", ",,,"), 202, "Malformed block list string.");
  // A failed text leaves the collection as it was.
  ASSERT_EQ(client_.AddBlockChecked("keep", 0), 0);
  Expect(client_.PutBlockList("b", "C:a,b"), 202, begin_text);
  // The refused list left the one block added before it, so the text is checked in full before the
  // collection is replaced.
  ASSERT_EQ(client_.blocks().Count(), 1);
  EXPECT_EQ(Str(client_.blocks().At(0)->id), "keep");

  Expect(client_.AddBlockChecked("", 0), 202, "Id must be specified when calling this method.");
  Expect(client_.AddBlockChecked("x", 3), 202, "BlockListType must be 0, 1, or 2.");
  Expect(client_.AddBlockChecked("x", -1), 202, "BlockListType must be 0, 1, or 2.");
  // Neither refused AddBlockChecked call added an entry.
  EXPECT_EQ(client_.blocks().Count(), 1);
}

TEST_F(TransferChecks, AppendAndPages) {
  Expect(client_.AppendBlock(""), 604, "AppendBlob must be specified when calling this method.");
  Expect(client_.PutPages("", 0), 604, "PageBlob must be specified when calling this method.");
  const char* write_text = "WriteOffset must be greater than or equal to 0, and a multiple of 512.";
  Expect(client_.PutPages("p", 100), 202, write_text);
  Expect(client_.PutPages("p", -512), 202, write_text);
  Expect(client_.ClearPages("", 0, 1), 604, "PageBlob must be specified when calling this method.");
  Expect(client_.ClearPages("p", 511, 1), 202,
         "ByteOffset must be greater than or equal to 0, and a multiple of 512.");
  Expect(client_.ClearPages("p", 512, 0), 202, "PageCount must be greater than or equal to 1.");
  // A count whose end offset cannot be represented is refused, not wrapped around.
  EXPECT_EQ(client_.ClearPages("p", 512, INT64_MAX / 256), 202);
  EXPECT_TRUE(client_.sent.empty());
}

TEST_F(TransferChecks, RangeTexts) {
  tw::ByteString text;
  // Sets Range and StartByte, then returns either the built header text or "error <code>: <text>".
  auto range = [&](const char* r, int64_t start) {
    client_.SetRangeText(r);
    client_.set_start_byte(start);
    const int rc = client_.BuildRangeText(text);
    return rc == 0 ? Str(text) : "error " + std::to_string(rc) + ": " + client_.Error();
  };
  EXPECT_EQ(range("", 0), "");
  EXPECT_EQ(range("10-20", 0), "bytes=10-20");
  // With no Range, a StartByte alone gives an open-ended range from that byte.
  EXPECT_EQ(range("", 7), "bytes=7-");
  // StartByte moves the start inside the range: 100 + 50 = 150, and the end stays 199. At 99 the
  // range is just its last byte, and at 100 it would be empty, which is refused.
  EXPECT_EQ(range("100-199", 50), "bytes=150-199");
  EXPECT_EQ(range("100-199", 99), "bytes=199-199");
  const std::string start_text =
      "error 202: The StartByte property must be less than the size of the byte range specified "
      "by the Range property.";
  EXPECT_EQ(range("100-199", 100), start_text);
  EXPECT_EQ(range("100-", 5), "bytes=105-");
  const std::string format_text =
      "error 202: The Range property's value is not formatted correctly.";
  // The suffix form "-100", a single number and non-numbers are all refused as badly formatted.
  EXPECT_EQ(range("-100", 5), format_text);
  EXPECT_EQ(range("100", 5), format_text);
  EXPECT_EQ(range("x-y", 5), format_text);
  // 9223372036854775807 + 5 cannot be held in int64, and it is refused with the StartByte text
  // rather than wrapped around.
  EXPECT_EQ(range("9223372036854775807-", 5), start_text);
}

TEST_F(TransferChecks, GetBlobLocalFileAndEncryptedResume) {
  Expect(client_.GetBlob(""), 604, "Blob must be specified when calling this method.");
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/exists.bin";
  testsupport::WriteFile(path, "old content");
  client_.SetCallerLocalFile(path.c_str());
  Expect(client_.GetBlob("b"), 608, "LocalFile exists and Overwrite is set to False.");
  // The refused download left the existing file's content as it was.
  EXPECT_EQ(testsupport::ReadFile(path), "old content");
  client_.SetCallerLocalFile((dir + "/no/such/dir/x.bin").c_str());
  // Overwrite is on from here, so the missing folder, not the existing file, decides the next
  // result.
  client_.set_overwrite(true);
  Expect(client_.GetBlob("b"), 611,
         "Cannot open file \"" + dir + "/no/such/dir/x.bin\" for writing.");
  client_.SetCallerLocalFile("");
  client_.SetEncryptionPassword("secret");
  client_.set_start_byte(10);
  // Resuming (StartByte 10) with an encryption password set and no local file needs a download
  // temp file, which is code 610.
  Expect(client_.GetBlob("b"), 610,
         "DownloadTempFile must be specified when resuming download of an encrypted file.");
  client_.SetRangeText("5");
  // The password and StartByte are still set, and this call failed on the call before. The bad
  // Range text is now reported instead, so the format check comes before the encrypted-resume
  // rule.
  Expect(client_.GetBlob("b"), 202, "The Range property's value is not formatted correctly.");
}

// ---- Against the storage emulator ----

class AzuriteTransfer : public blobtest::EmulatorFixture {
 protected:
  // Returns early when the emulator fixture skipped or failed. Uploads of up to 1000 bytes go in
  // one request, and larger ones go as 400-byte blocks: 1001 bytes give blocks of 400, 400 and
  // 201.
  void SetUp() override {
    EmulatorFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PointAt(client_);
    client_.container().SetText("xfer");
    ASSERT_EQ(client_.SetSimpleUploadLimit(1000), 0);
    ASSERT_EQ(client_.SetFragmentSize(400), 0);
    dir_ = testsupport::MakeTempDir();
    // Creates the test container through the reference SDK before any test uses it.
    Sdk(R"([{"op":"container","container":"xfer"}])");
  }
  // Runs the SDK script with a JSON list of steps and returns its output lines.
  std::vector<std::string> Sdk(const std::string& steps) { return RunSdk("sdk_transfer.js", steps); }
  std::string SdkRead(const std::string& name) {
    // Returns the first output line, or "" when the script printed nothing.
    const auto lines = Sdk(R"([{"op":"read","container":"xfer","name":")" + name + "\"}]");
    return lines.empty() ? "" : lines[0];
  }
  // Builds the exact line the SDK script prints for a successful read, so a test can compare whole
  // lines.
  static std::string ReadAnswer(const std::string& data) {
    return R"({"ok":true,"length":)" + std::to_string(data.size()) + R"(,"sha256":")" +
           Sha256(data) + "\"}";
  }
  // Uploads as a block blob (type 0). From a file, data is written under dir_ and memory is
  // cleared, so the file is the source. From memory, the local file name is cleared. Either way,
  // StartByte and blocks left by an earlier call are kept.
  int Upload(const std::string& name, const std::string& data, bool from_file) {
    if (from_file) {
      const std::string path = dir_ + "/" + name;
      testsupport::WriteFile(path, data);
      client_.blob_data().Reset();
      client_.SetCallerLocalFile(path.c_str());
    } else {
      client_.SetCallerLocalFile("");
      client_.blob_data().Set(data.data(), static_cast<int>(data.size()));
    }
    return client_.CreateBlob(name.c_str(), 0, 0);
  }

  TransferClient client_;
  std::string dir_;
};


// Each source gets its own random seeds, and its own blob names so the two runs do not collide.
TEST_F(AzuriteTransfer, SimpleUploadLimitAndOneByteMoreFromMemoryAndFile) {
  for (const bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "memory");
    const std::string at_limit = testsupport::RandomBytes(1000, from_file ? 1 : 2);
    const std::string above = testsupport::RandomBytes(1001, from_file ? 3 : 4);
    const std::string a = from_file ? "limit-file" : "limit-mem";
    const std::string b = from_file ? "above-file" : "above-mem";

    client_.sent.clear();
    ASSERT_EQ(Upload(a, at_limit, from_file), 0) << client_.Error();
    EXPECT_EQ(client_.Verbs(), "PUT ");
    // With Overwrite off, the single request carries If-None-Match: *, so it succeeds only when no
    // blob of that name exists.
    EXPECT_EQ(client_.sent[0].Header("If-None-Match"), "*");
    EXPECT_EQ(SdkRead(a), ReadAnswer(at_limit));

    client_.sent.clear();
    ASSERT_EQ(Upload(b, above, from_file), 0) << client_.Error();
    // 1001 bytes go as one PUT without comp, then 3 blocks (400+400+201), a HEAD and the block
    // list commit.
    EXPECT_EQ(client_.Verbs(), "PUT PUT:block PUT:block PUT:block HEAD PUT:blocklist ");
    EXPECT_EQ(SdkRead(b), ReadAnswer(above));
    // A finished upload sets StartByte back to 0 and keeps the 3 blocks in the collection.
    EXPECT_EQ(client_.start_byte(), 0);
    EXPECT_EQ(client_.blocks().Count(), 3);
    // Block ids are GUID texts, sent in Base64.
    EXPECT_EQ(Str(client_.blocks().At(0)->id).size(), 36u);
    // The last block holds 1001 - 800 = 201 bytes.
    EXPECT_EQ(client_.blocks().At(2)->size, 201);

    // With Overwrite off an existing blob is refused.
    EXPECT_EQ(Upload(a, at_limit, from_file), 600);
  }
}

// 2500 bytes at 400 per fragment make 7 fragments: six of 400 and one of 100.
TEST_F(AzuriteTransfer, AutomaticUploadProgressReachesOneHundredOnce) {
  const std::string data = testsupport::RandomBytes(2500, 5);
  client_.sink.events.clear();
  ASSERT_EQ(Upload("progress", data, false), 0) << client_.Error();
  int hundreds = 0;
  int64_t last_done = -1;
  for (const blobtest::Event& e : client_.sink.Of(tw::kBlobEventProgress)) {
    // Progress arguments are the direction (0 for upload), bytes done, the total and the percent.
    // Bytes done must never decrease, and 100% must be reported exactly once.
    EXPECT_EQ(e.args[0], "0");
    EXPECT_EQ(e.args[2], "2500");
    EXPECT_GE(std::stoll(e.args[1]), last_done);
    last_done = std::stoll(e.args[1]);
    if (e.args[3] == "100") ++hundreds;
  }
  EXPECT_EQ(hundreds, 1);
  EXPECT_EQ(last_done, 2500);
  const auto fragments = client_.sink.Of(tw::kBlobEventFragmentComplete);
  ASSERT_EQ(fragments.size(), 7u);
  // Fragment events carry the fragment's number and the fragment count, so the last one reads 7 of
  // 7.
  EXPECT_EQ(fragments[0].args[0], "1");
  EXPECT_EQ(fragments[6].args[0], "7");
  EXPECT_EQ(fragments[6].args[1], "7");
  EXPECT_EQ(SdkRead("progress"), ReadAnswer(data));
}

// 1100 bytes make fragments of 400, 400 and 300. Stopping after fragment 2 returns 606, with
// StartByte at 2 × 400 = 800 and two blocks kept.
TEST_F(AzuriteTransfer, InterruptedUploadResumesAndRefusesUncoveredResume) {
  const std::string data = testsupport::RandomBytes(1100, 6);
  client_.stop_after_fragment = 2;
  EXPECT_EQ(Upload("resumed", data, true), 606);
  EXPECT_EQ(client_.Error(), "Upload was aborted by user.");
  EXPECT_EQ(client_.start_byte(), 800);
  EXPECT_EQ(client_.fragment_number(), 2);
  EXPECT_EQ(client_.fragment_count(), 3);
  EXPECT_EQ(client_.blocks().Count(), 2);

  // A collection that does not hold the first 800 bytes cannot be committed as the whole blob.
  tw::BlockArray saved;
  // The blocks are copied out so the resume can first be tried with an empty collection.
  for (int i = 0; i < client_.blocks().Count(); ++i) saved.InsertCopy(i, *client_.blocks().At(i));
  client_.blocks().Clear();
  client_.stop_after_fragment = -1;
  client_.sent.clear();
  // A resume from byte 800 with no blocks cannot commit the whole blob. It is refused with 202
  // before any request, and StartByte stays 800.
  EXPECT_EQ(Upload("resumed", data, true), 202);
  EXPECT_NE(client_.Error().find("block collection"), std::string::npos) << client_.Error();
  EXPECT_TRUE(client_.sent.empty());
  EXPECT_EQ(client_.start_byte(), 800);

  for (int i = 0; i < saved.Count(); ++i) client_.blocks().InsertCopy(i, *saved.At(i));
  client_.sent.clear();
  ASSERT_EQ(Upload("resumed", data, true), 0) << client_.Error();
  // With the two blocks back, the resume sends only the third block, then the HEAD and the commit,
  // with no initial PUT.
  EXPECT_EQ(client_.Verbs(), "PUT:block HEAD PUT:blocklist ");
  EXPECT_EQ(client_.start_byte(), 0);
  EXPECT_EQ(SdkRead("resumed"), ReadAnswer(data));
}

// 900 bytes fit in one request, so this stream is read once from its start and never needs a seek.
TEST_F(AzuriteTransfer, StreamUploadsResumeOnlyThroughASeekAndDownloadToAStream) {
  const std::string small = testsupport::RandomBytes(900, 30);
  StringSource small_source(small);
  client_.SetCallerUploadStream(&small_source);
  ASSERT_EQ(client_.CreateBlob("stream-small", 0, 0), 0) << client_.Error();
  EXPECT_EQ(SdkRead("stream-small"), ReadAnswer(small));

  const std::string data = testsupport::RandomBytes(1300, 31);
  StringSource source(data);
  client_.SetCallerUploadStream(&source);
  client_.stop_after_fragment = 1;
  // 1300 bytes stopped after fragment 1 leave StartByte at 400.
  EXPECT_EQ(client_.CreateBlob("stream", 0, 0), 606);
  EXPECT_EQ(client_.start_byte(), 400);
  client_.stop_after_fragment = -1;
  client_.sent.clear();
  // Resuming a stream needs a seek function. Without one it fails with 612 before anything is
  // sent.
  EXPECT_EQ(client_.CreateBlob("stream", 0, 0), 612);
  EXPECT_EQ(client_.Error(), "Upload stream must support seeking.");
  EXPECT_TRUE(client_.sent.empty());
  // A seek function that returns -1 counts as a failed seek.
  client_.SetUploadStreamSeek([](int64_t) { return int64_t{-1}; });
  EXPECT_EQ(client_.CreateBlob("stream", 0, 0), 612);
  EXPECT_EQ(client_.Error(), "Failed to seek upload stream to StartByte.");
  // The lambda holds source by reference, so source must outlive every use of the client's seek
  // function.
  client_.SetUploadStreamSeek([&](int64_t offset) { return source.SeekTo(offset); });
  ASSERT_EQ(client_.CreateBlob("stream", 0, 0), 0) << client_.Error();
  EXPECT_EQ(SdkRead("stream"), ReadAnswer(data));

  client_.SetCallerUploadStream(nullptr);
  StringSource target("");
  client_.SetCallerDownloadStream(&target);
  // The download writes into target.written. blob_data must stay empty, so the data goes to the
  // stream and is not also kept in memory.
  ASSERT_EQ(client_.GetBlob("stream"), 0) << client_.Error();
  EXPECT_EQ(Sha256(target.written), Sha256(data));
  EXPECT_TRUE(client_.blob_data().empty());
}

TEST_F(AzuriteTransfer, OverwriteKeepsTheOldBlobUntilTheNewBlocksCommit) {
  const std::string old_data = testsupport::RandomBytes(300, 7);
  ASSERT_EQ(Upload("replaced", old_data, false), 0) << client_.Error();
  // Overwrite is turned on only after the first upload of this name.
  client_.set_overwrite(true);
  // Replacing in one request carries no condition while IfMatch is empty.
  client_.sent.clear();
  ASSERT_EQ(Upload("replaced", old_data, false), 0) << client_.Error();
  EXPECT_EQ(client_.sent[0].Header("If-None-Match"), "<none>");
  EXPECT_EQ(client_.sent[0].Header("If-Match"), "<none>");
  const std::string new_data = testsupport::RandomBytes(1500, 8);
  client_.stop_after_fragment = 1;
  client_.sent.clear();
  // 1500 bytes stopped after fragment 1 send a single block and no commit, so the SDK still reads
  // the old 300 bytes.
  EXPECT_EQ(Upload("replaced", new_data, false), 606);
  EXPECT_EQ(client_.Verbs(), "PUT:block ");
  EXPECT_EQ(SdkRead("replaced"), ReadAnswer(old_data));
  client_.stop_after_fragment = -1;
  // This call runs with whatever StartByte and blocks the stopped upload left.
  ASSERT_EQ(Upload("replaced", new_data, false), 0) << client_.Error();
  EXPECT_EQ(SdkRead("replaced"), ReadAnswer(new_data));
}

TEST_F(AzuriteTransfer, MetadataRidesOnCreationAndOnTheCommitOfBlocks) {
  client_.set_send_metadata(true);
  client_.AddMetadata("origin", "control");
  // A name already beginning with x-ms-meta- goes out unchanged, as the header check on the single
  // request shows. The SDK reports it as "kind".
  client_.AddMetadata("x-ms-meta-Kind", "prefixed");
  ASSERT_EQ(Upload("meta-one", "short", false), 0) << client_.Error();
  EXPECT_EQ(client_.sent.back().Header("x-ms-meta-Kind"), "prefixed");
  client_.set_overwrite(true);
  const std::string data = testsupport::RandomBytes(1200, 40);
  // 1200 bytes go as blocks, so the metadata must come with the block list commit for the props
  // step to show it.
  ASSERT_EQ(Upload("meta-one", data, false), 0) << client_.Error();
  const auto with = Sdk(R"([{"op":"props","container":"xfer","name":"meta-one"}])");
  ASSERT_EQ(with.size(), 1u);
  EXPECT_NE(with[0].find(R"("origin":"control")"), std::string::npos) << with[0];
  EXPECT_NE(with[0].find(R"("kind":"prefixed")"), std::string::npos) << with[0];
  // A new upload without SendMetadata replaces the content and keeps none of the old metadata.
  client_.set_send_metadata(false);
  ASSERT_EQ(Upload("meta-one", data, false), 0) << client_.Error();
  const auto without = Sdk(R"([{"op":"props","container":"xfer","name":"meta-one"}])");
  ASSERT_EQ(without.size(), 1u);
  // With send_metadata off, the overwriting upload leaves the blob with an empty metadata map.
  EXPECT_NE(without[0].find(R"("metadata":{})"), std::string::npos) << without[0];
  EXPECT_EQ(SdkRead("meta-one"), ReadAnswer(data));
}

TEST_F(AzuriteTransfer, BlockListCommitsBinaryIdsAndDropsTheOldContentMd5) {
  // The SDK writes a blob in one request (the service keeps its Content-MD5), then stages a
  // block under a binary id.
  const std::string old_data = "old content";
  const std::string path = dir_ + "/old.txt";
  testsupport::WriteFile(path, old_data);
  Sdk(R"([{"op":"uploadFile","container":"xfer","name":"listed","file":")" + path + R"("},
          {"op":"stage","container":"xfer","name":"listed","id":"/wD+AQ==","data":"binary id block"}])");
  const std::string old_md5 =
      testsupport::RunCommand("openssl md5 -binary | base64", old_data).substr(0, 24);
  const auto before = Sdk(R"([{"op":"props","container":"xfer","name":"listed"}])");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_NE(before[0].find("\"contentMD5\":\"" + old_md5), std::string::npos) << before[0];
  // The control's own block under a text id (the service wants ids of one length).
  client_.blob_data().SetText("+text id block");
  tw::ByteString sent;
  ASSERT_EQ(client_.PutBlock("listed", "txt1", &sent), 0) << client_.Error();
  // sent receives the id in the form that went out in the request.
  EXPECT_EQ(Str(sent), "dHh0MQ==");
  ASSERT_EQ(client_.ListBlocks("listed", tw::kBlockListUncommitted), 0) << client_.Error();
  ASSERT_EQ(client_.blocks().Count(), 2);
  // ListBlocks returns the SDK's binary-id block first and the control's text-id block second.
  // Only the binary one is marked as already encoded.
  EXPECT_TRUE(client_.blocks().At(0)->id_is_encoded);
  EXPECT_FALSE(client_.blocks().At(1)->id_is_encoded);
  // An empty list text commits the collection as ListBlocks filled it, in that order, so the
  // content is the two blocks joined.
  ASSERT_EQ(client_.PutBlockList("listed", ""), 0) << client_.Error();
  EXPECT_EQ(SdkRead("listed"), ReadAnswer("binary id block+text id block"));
  const auto props = Sdk(R"([{"op":"props","container":"xfer","name":"listed"}])");
  ASSERT_EQ(props.size(), 1u);
  // Any MD5 left on the blob must be the new content's, never the old one's.
  EXPECT_EQ(props[0].find(old_md5), std::string::npos) << props[0];

  // The text form C:/U: list replaces the collection.
  ASSERT_EQ(client_.PutBlock("listed", "2nd!", nullptr), 0);
  // C: takes txt1 from the committed list and U: takes 2nd! from the uncommitted blocks, so the
  // blob is the same block text twice.
  ASSERT_EQ(client_.PutBlockList("listed", "C:txt1,U:2nd!"), 0) << client_.Error();
  EXPECT_EQ(SdkRead("listed"), ReadAnswer("+text id block+text id block"));
}

TEST_F(AzuriteTransfer, DownloadsWithRangeStartByteAndResumption) {
  const std::string data = testsupport::RandomBytes(300000, 9);
  const std::string path = dir_ + "/source.bin";
  testsupport::WriteFile(path, data);
  Sdk(R"([{"op":"uploadFile","container":"xfer","name":"big","file":")" + path + "\"}]");

  // Memory, with a range moved on by StartByte.
  client_.SetRangeText("100-199");
  // StartByte 50 moves the range start from 100 to 150, leaving the 50 bytes 150 to 199.
  client_.set_start_byte(50);
  ASSERT_EQ(client_.GetBlob("big"), 0) << client_.Error();
  EXPECT_EQ(client_.sent.back().Header("x-ms-range"), "bytes=150-199");
  EXPECT_EQ(Str(client_.blob_data()), data.substr(150, 50));
  // Range and StartByte are reset so the file downloads below start from byte 0.
  client_.SetRangeText("");
  client_.set_start_byte(0);

  // A file download interrupted after its first bytes, then resumed from the file's size.
  const std::string target = dir_ + "/target.bin";
  client_.SetCallerLocalFile(target.c_str());
  client_.interrupt_download = true;
  // Code 301 is the interrupted download. The partial file must be a true prefix of the data.
  EXPECT_EQ(client_.GetBlob("big"), 301);
  const std::string part = testsupport::ReadFile(target);
  ASSERT_LT(part.size(), data.size());
  EXPECT_EQ(part, data.substr(0, part.size()));
  // Resuming from the file's own size completes it, and the result must match the whole data.
  client_.set_start_byte(static_cast<int64_t>(part.size()));
  ASSERT_EQ(client_.GetBlob("big"), 0) << client_.Error();
  EXPECT_EQ(Sha256(testsupport::ReadFile(target)), Sha256(data));

  // An error status neither creates nor touches the local file.
  client_.set_start_byte(0);
  client_.set_overwrite(true);
  EXPECT_EQ(client_.GetBlob("missing"), 600);
  // The 600 for a missing blob came before any write, so the finished target is unchanged.
  EXPECT_EQ(Sha256(testsupport::ReadFile(target)), Sha256(data));
  // A download cut short over a whole file leaves it whole, with nothing left beside it.
  client_.interrupt_download = true;
  EXPECT_EQ(client_.GetBlob("big"), 301);
  // The cut replacement left the old whole file and no .TMP file in the folder.
  EXPECT_EQ(Sha256(testsupport::ReadFile(target)), Sha256(data));
  for (const auto& e : std::filesystem::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".TMP");
  const std::string absent = dir_ + "/absent.bin";
  client_.SetCallerLocalFile(absent.c_str());
  EXPECT_EQ(client_.GetBlob("missing"), 600);
  FILE* created = std::fopen(absent.c_str(), "rb");
  EXPECT_EQ(created, nullptr);
  if (created != nullptr) std::fclose(created);
  // Another process starts writing the new file as this download begins: this one fails and
  // leaves the other's bytes, from which it resumes once the other is gone.
  const std::string shared = dir_ + "/shared.bin";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = -1;
  // before_send runs once, just before the next request. It forks a child that opens shared.bin
  // for writing, writes the first 1000 bytes, reports "y" or "n" on the pipe and then pauses until
  // it is killed. The parent waits for that byte, so the child holds the file before the request
  // goes.
  client_.before_send = [&] {
    tw::FileHandle other;
    if ((writer = fork()) == 0) {
      const bool ok = other.OpenWriteText(shared.c_str(), 0, 65001) == 0 && other.Write(data.data(), 1000) == 0;
      _exit(write(ready[1], ok ? "y" : "n", 1) == 1 ? pause() : 1);
    }
    char held = 0;
    EXPECT_TRUE(read(ready[0], &held, 1) == 1 && held == 'y');
  };
  client_.SetCallerLocalFile(shared.c_str());
  // The file appeared while the download began, so it fails with 302 and does not take the file
  // over.
  EXPECT_EQ(client_.GetBlob("big"), 302);
  EXPECT_EQ(client_.Error(), "Can't open local file for writing.");
  client_.set_start_byte(1000);  // while the other still holds the file
  // A resume while the child still holds the file is refused with 202, with a text that names the
  // file as in use.
  EXPECT_EQ(client_.GetBlob("big"), 202);
  EXPECT_NE(client_.Error().find("shared.bin\" is in use"), std::string::npos) << client_.Error();
  // Once the child is killed and reaped, the file holds the child's 1000 bytes, and a resume from
  // 1000 completes it.
  kill(writer, SIGKILL), waitpid(writer, nullptr, 0), close(ready[0]), close(ready[1]);
  EXPECT_EQ(Sha256(testsupport::ReadFile(shared)), Sha256(data.substr(0, 1000)));
  client_.set_start_byte(1000);
  ASSERT_EQ(client_.GetBlob("big"), 0) << client_.Error();
  EXPECT_EQ(Sha256(testsupport::ReadFile(shared)), Sha256(data));
  // A file that another writer made and finished after the check is not overwritten either.
  const std::string late = dir_ + "/late.bin";
  client_.set_start_byte(0);
  // This hook creates late.bin after the client's checks but before its request goes. The 302
  // shows the download did not write over it, though Overwrite is on.
  client_.before_send = [&] { testsupport::WriteFile(late, "other"); };
  client_.SetCallerLocalFile(late.c_str());
  EXPECT_EQ(client_.GetBlob("big"), 302);
  EXPECT_TRUE(testsupport::ReadFile(late) == "other") << "the other writer's file was replaced";
}

TEST_F(AzuriteTransfer, PageBlobPutClearAndRanges) {
  // Type 1 is a page blob, and 4096 bytes is 8 pages of 512.
  ASSERT_EQ(client_.CreateBlob("pages", 1, 4096), 0) << client_.Error();
  const std::string chunk = testsupport::RandomBytes(1536, 10);
  client_.blob_data().Set(chunk.data(), static_cast<int>(chunk.size()));
  ASSERT_EQ(client_.PutPages("pages", 512), 0) << client_.Error();
  // 1536 bytes at offset 512 cover bytes 512 to 2047 (512 + 1536 - 1).
  EXPECT_EQ(client_.sent.back().Header("x-ms-range"), "bytes=512-2047");
  ASSERT_EQ(client_.ClearPages("pages", 1024, 1), 0) << client_.Error();
  // One page from 1024 is bytes 1024 to 1535.
  EXPECT_EQ(client_.sent.back().Header("x-ms-range"), "bytes=1024-1535");
  ASSERT_EQ(client_.ListPageRanges("pages"), 0) << client_.Error();
  std::string ranges;
  // Only ranges not marked cleared are listed. The cleared page splits the written run into two.
  for (int i = 0; i < client_.page_ranges().Count(); ++i) {
    const tw::PageRangeRecord* r = client_.page_ranges().At(i);
    if (!r->cleared) ranges += std::to_string(r->first) + "-" + std::to_string(r->last) + " ";
  }
  EXPECT_EQ(ranges, "512-1023 1536-2047 ");
  // The expected blob is zeros, with chunk bytes 0 to 511 at 512 and chunk bytes 1024 to 1535 at
  // 1536. The cleared page reads back as zeros.
  std::string expected(4096, '\0');
  expected.replace(512, 512, chunk.substr(0, 512));
  expected.replace(1536, 512, chunk.substr(1024, 512));
  EXPECT_EQ(SdkRead("pages"), ReadAnswer(expected));
  client_.blob_data().Reset();
  ASSERT_EQ(client_.GetBlob("pages"), 0) << client_.Error();
  EXPECT_EQ(Sha256(Str(client_.blob_data())), Sha256(expected));
}

TEST_F(AzuriteTransfer, AppendBlobWithSeveralAppends) {
  // Type 2 is an append blob, created empty.
  ASSERT_EQ(client_.CreateBlob("log", 2, 0), 0) << client_.Error();
  std::string all;
  for (int i = 0; i < 3; ++i) {
    // The three pieces are 700, 701 and 702 bytes. appended_block_count grows by one with each
    // append.
    const std::string piece = testsupport::RandomBytes(700 + i, 20 + i);
    all += piece;
    client_.blob_data().Set(piece.data(), static_cast<int>(piece.size()));
    ASSERT_EQ(client_.AppendBlock("log"), 0) << client_.Error();
    EXPECT_EQ(client_.appended_block_count(), i + 1);
  }
  EXPECT_EQ(SdkRead("log"), ReadAnswer(all));
  const auto props = Sdk(R"([{"op":"props","container":"xfer","name":"log"}])");
  ASSERT_EQ(props.size(), 1u);
  EXPECT_NE(props[0].find("\"blobType\":\"AppendBlob\""), std::string::npos) << props[0];
}

// An overwriting download over each kind of existing file: the file keeps its mode, owner and
// links, nothing is left beside it, and a failure leaves the old bytes with a text naming it.
struct ReplaceCase {
  const char* name;
  // Picks how the target file is set up before the download, and what happens to it during the
  // download.
  const char* shape;  // regular, symlink, hardlink, stale, closed (folder), closed-all, cut, hook,
                      // encrypted, custom (request), gone (removed meanwhile), private, attributes,
                      // resumed (another resumes too); fresh-*: no file before (gone, folder-gone, encrypted)
  int code;
  // Expected to occur somewhere in the error text. "" is found in any text, so it always passes.
  const char* error;  // a part of the error text ("" when rc is 0)
};
constexpr ReplaceCase kReplaceCases[] = {
    {"RegularFileKeepsModeAndOwner", "regular", 0, ""},
    {"SymbolicLinkReplacesItsTarget", "symlink", 0, ""},
    {"HardLinkStaysOneFile", "hardlink", 0, ""},
    {"UsersFileOfTheTemporaryNameSurvives", "users", 0, ""},
    {"UnwritableFolderIsWrittenOver", "closed", 0, ""},
    {"NoFolderTakesATemporaryFile", "closed-all", 611, "/closed/\" for file"},
    {"InterruptedDownloadLeavesTheOldBytes", "cut", 301, "Interrupted."},
    {"HostCleanupRemovesTheTemporaryFile", "hook", 611, "/file.bin\" with its new content"},
    {"DecryptedDownloadKeepsModeAndOwner", "encrypted", 0, ""},
    {"CustomRequestCutShortLeavesTheOldBytes", "custom", 301, "Interrupted."},
    {"FileRemovedMeanwhileGetsTheDownload", "gone", 0, ""},
    {"TemporaryFileIsPrivateDuringTheDownload", "private", 0, ""},
    {"AccessListAndExtendedAttributesAreKept", "attributes", 0, ""},
    {"SecondResumeAtOnceIsRefused", "resumed", 0, ""},
    {"NewFileRemovedMeanwhileFails", "fresh-gone", 611, "/file.bin\" for writing."},
    {"NewFilesFolderRemovedMeanwhileFails", "fresh-folder-gone", 611, "/closed/file.bin\" for writing."},
    {"DecryptedNewFileGetsTheUsualMode", "fresh-encrypted", 0, ""},
};

// Each case sets up a file, runs one overwriting download, then checks content, leftovers, mode,
// owner, link count and attributes.
class ReplacingDownload : public AzuriteTransfer, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacingDownload, KeepsTheFileAndLeavesNothingBehind) {
  const ReplaceCase& c = GetParam();
  // Shape prefixes decide the setup: "closed" uses a folder of its own, "fresh" has no file
  // before, and "encrypted" downloads a blob uploaded with a password.
  const std::string shape = c.shape;
  const std::string data = testsupport::RandomBytes(200000, 31);
  testsupport::WriteFile(dir_ + "/up.bin", data);
  Sdk(R"([{"op":"uploadFile","container":"xfer","name":"big","file":")" + dir_ + "/up.bin\"}]");
  const bool closed = shape.starts_with("closed"), fresh = shape.starts_with("fresh");
  const bool encrypted = shape.ends_with("encrypted");
  // The closed shapes and fresh-folder-gone use a closed subfolder, and every other shape uses
  // dir_ itself. scratch becomes TMPDIR during the download.
  const std::string folder = dir_ + (closed || shape == "fresh-folder-gone" ? "/closed" : ""), scratch = dir_ + "/scratch";
  const std::string file = folder + "/file.bin", real = dir_ + "/real.bin";
  const auto temp_name = [&] {  // the replacement's temporary file, "" when there is none
    // Skips the user's own file.bin.download.TMP, so only a temporary file made by the client
    // counts.
    for (const auto& e : std::filesystem::directory_iterator(folder)) if (e.path().string().ends_with("TMP") && e.path() != file + ".download.TMP") return e.path().string();
    return std::string();
  };
  // mkdir just fails when folder is dir_ itself.
  mkdir(folder.c_str(), 0755), mkdir(scratch.c_str(), 0755), chmod(dir_.c_str(), 0755);
  // scratch is sticky and open to all, except for closed-all, where uid 65534 cannot write there
  // either. That leaves no place for a temporary file, so that case expects 611.
  chmod(scratch.c_str(), shape == "closed-all" ? 0755 : 01777);
  // The symlink case writes its target instead. The resumed case starts with the blob's first 1000
  // bytes.
  if (!fresh) testsupport::WriteFile(shape == "symlink" ? real : file, shape == "resumed" ? data.substr(0, 1000) : "old bytes");
  if (shape == "symlink") { ASSERT_EQ(symlink(real.c_str(), file.c_str()), 0); }
  if (shape == "hardlink") { ASSERT_EQ(link(file.c_str(), real.c_str()), 0); }
  if (shape == "users") testsupport::WriteFile(file + ".download.TMP", "the user's");
  const std::string owned = shape == "symlink" ? real : file;
  // The existing file, or the link's target, goes to uid and gid 65534 with mode 0644 in the
  // closed folder and 0640 elsewhere. The checks at the end expect these back.
  ASSERT_TRUE(fresh || (chown(owned.c_str(), 65534, 65534) == 0 && chmod(owned.c_str(), closed ? 0644 : 0640) == 0));
  // The mode 0640 with user nobody as a reader, and a user attribute.
  const char* const names[] = {"system.posix_acl_access", "user.origin"};
  const std::string values[] = {std::string("\2\0\0\0\1\0\6\0\xff\xff\xff\xff\2\0\4\0\xfe\xff\0\0\4\0\4\0\xff\xff\xff\xff"
                                            "\x10\0\4\0\xff\xff\xff\xff\x20\0\0\0\xff\xff\xff\xff", 44), "here"};
  // Only the attributes shape sets the two extended attributes. Both are read back at the end.
  for (int i = 0; i < 2 && shape == "attributes"; ++i)
    ASSERT_EQ(setxattr(owned.c_str(), names[i], values[i].data(), values[i].size(), 0), 0) << names[i];
  if (shape == "cut" || shape == "custom") client_.interrupt_download = true;
  if (shape == "hook") {
    // At the first received bytes, the library's cleanup must remove the client's temporary file.
    // The download then fails with 611 and the old bytes stay.
    client_.on_download = [&] {
      tw::RemoveReplacementTempFiles();
      EXPECT_EQ(temp_name(), "");
    };
  }
  // Removes the file, or its whole folder, at the first received bytes. An existing file removed
  // this way still gets the download, while a new file fails.
  if (shape.ends_with("gone")) client_.on_download = [&] { std::filesystem::remove_all(shape == "fresh-folder-gone" ? folder : file); };
  struct Said { int rc; bool in_use; } other{};  // what another process resuming at once got
  // Before the first request, a second client in a child process resumes the same file from 1000.
  // It must get 202 with the in-use text, and the first client still succeeds.
  if (shape == "resumed") client_.set_start_byte(1000), client_.before_send = [&] { testsupport::RunInChild([&] {
    TransferClient second;
    PointAt(second), second.container().SetText("xfer"), second.SetCallerLocalFile(file.c_str()), second.set_start_byte(1000);
    const int rc = second.GetBlob("big");
    return Said{rc, second.Error().ends_with("file.bin\" is in use by another program; resume once it is closed.")}; }, &other); };
  struct stat temp{};
  // Records the temporary file's mode while the download runs. It is checked as 0600 at the end.
  if (shape == "private") client_.on_download = [&] { stat(temp_name().c_str(), &temp); };
  if (encrypted) {
    client_.SetEncryptionPassword("pw");
    // A 1 MiB limit sends the 200000 encrypted bytes in one request. Overwrite may replace an
    // "enc" blob from an earlier case.
    ASSERT_EQ(client_.SetSimpleUploadLimit(1 << 20), 0);
    client_.blob_data().Set(data.data(), static_cast<int>(data.size()));
    client_.set_overwrite(true);  // the blob of an earlier case may be there
    ASSERT_EQ(client_.CreateBlob("enc", 0, 0), 0) << client_.Error();
  }
  client_.SetCallerLocalFile(file.c_str());
  client_.set_overwrite(true);
  // TMPDIR points at scratch only for the download, and is restored or unset afterwards.
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmp = saved ? saved : "";
  setenv("TMPDIR", scratch.c_str(), 1);
  // This thread alone checks file access as nobody, who may not add to the closed folder.
  if (closed) setfsgid(65534), setfsuid(65534);
  const int rc = shape == "custom" ? client_.SendCustomRequest("GET", "big", "")
                                   : client_.GetBlob(encrypted ? "enc" : "big");
  if (closed) setfsuid(0), setfsgid(0);
  saved ? setenv("TMPDIR", saved_tmp.c_str(), 1) : unsetenv("TMPDIR");

  EXPECT_EQ(rc, c.code) << client_.Error();
  EXPECT_NE(client_.Error().find(c.error), std::string::npos) << client_.Error();
  // For the hard link, the second name is read to show that the same file took the new content. A
  // failure keeps "old bytes", or nothing for a fresh file.
  EXPECT_EQ(Sha256(testsupport::ReadFile(shape == "hardlink" ? real : file)),
            Sha256(c.code == 0 ? data : std::string(fresh ? "" : "old bytes")));
  std::error_code gone;
  // The error_code form keeps a removed folder from throwing. Only the user's own .download.TMP
  // may remain.
  for (const std::string& d : {dir_, folder, scratch}) {
    for (const auto& e : std::filesystem::directory_iterator(d, gone)) {
      EXPECT_TRUE(e.path().extension() != ".TMP" || e.path() == file + ".download.TMP") << e.path();
    }
  }
  if (shape == "users") {
    EXPECT_EQ(testsupport::ReadFile(file + ".download.TMP"), "the user's");
  }
  struct stat st{};
  // umask can only be read by setting it, so it is set and put straight back.
  const mode_t mask = umask(022);
  umask(mask);
  if (fresh || shape == "gone") {  // a new file: the mode any new file gets
    // A new file gets 0666 less the umask, so 0644 with a mask of 022. This is checked only when
    // the download succeeded.
    EXPECT_TRUE(c.code != 0 || (stat(file.c_str(), &st) == 0 && (st.st_mode & 07777) == (0666 & ~mask))) << std::oct << st.st_mode;
    return;
  }
  // Every other shape must keep the old file's mode, owner and link count, and a symlink must stay
  // a symlink.
  ASSERT_EQ(stat(owned.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, closed ? 0644u : 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_nlink, shape == "hardlink" ? 2u : 1u);
  EXPECT_EQ(std::filesystem::is_symlink(file), shape == "symlink");
  if (shape == "private") { EXPECT_EQ(temp.st_mode & 07777, 0600u); }
  if (shape == "resumed") { EXPECT_TRUE(other.rc == 202 && other.in_use) << other.rc; }
  for (int i = 0; i < 2 && shape == "attributes"; ++i) {
    std::string got(64, '\0');
    // A failed getxattr returns -1, which is clamped to an empty value, so the comparison fails
    // instead of resizing wrongly.
    got.resize(std::max<ssize_t>(0, getxattr(owned.c_str(), names[i], got.data(), got.size())));
    EXPECT_EQ(got, values[i]) << names[i];
  }
}

// Each row runs as its own test, named by testsupport::CaseName.
INSTANTIATE_TEST_SUITE_P(Shapes, ReplacingDownload, ::testing::ValuesIn(kReplaceCases),
                         testsupport::CaseName{});

// A local file that changes under a transfer, or a disk that fills: the text says which.
struct FileFaultCase { const char* name; size_t size; int cut, code; const char* error; };
// 2000 bytes go as blocks and are cut to 500, so the file shrinks. 800 bytes go in one request and
// are cut to 900, which extends the file. In the disk case the cut leaves the size at 800.
constexpr FileFaultCase kFileFaultCases[] = {{"ShrankDuringABlockUpload", 2000, 500, 611, "Error when reading file; code 10: the file shrank while it was being uploaded."},
                                             {"GrewDuringASingleUpload", 800, 900, 611, "/up.bin\" changed during the upload: it held 800 bytes when the upload began and 900 at its end."},
                                             {"DiskFullDuringADownload", 800, 800, 302, "Error writing to LocalFile. The disk is full."}};
class FileFault : public AzuriteTransfer, public ::testing::WithParamInterface<FileFaultCase> {};
TEST_P(FileFault, NamesTheCause) {
  const FileFaultCase& c = GetParam();  // up.bin is cut to c.cut bytes as the first request goes
  // before_send truncates up.bin once, just before the upload's first request.
  testsupport::WriteFile(dir_ + "/up.bin", testsupport::RandomBytes(c.size, 3)), client_.SetCallerLocalFile((dir_ + "/up.bin").c_str()), client_.before_send = [&] { (void)truncate((dir_ + "/up.bin").c_str(), c.cut); };
  int rc = client_.CreateBlob(c.name, 0, 0);
  // The disk case only downloads when the upload succeeded. before_send is spent by then, so only
  // the faked ENOSPC on down.bin fails the download. g_full_path is cleared right after.
  if (c.code == 302 && rc == 0) client_.SetCallerLocalFile((dir_ + "/down.bin").c_str()), g_full_path = "/down.bin", rc = client_.GetBlob(c.name), g_full_path = nullptr;
  EXPECT_TRUE(rc == c.code && client_.Error().ends_with(c.error)) << rc << " " << client_.Error();
}
INSTANTIATE_TEST_SUITE_P(Faults, FileFault, ::testing::ValuesIn(kFileFaultCases), testsupport::CaseName{});
// A uid with no password entry whose only place for the lock folder another user took first:
// every operation that opens a local file is refused with that reason, and nothing moves.
struct UncheckedCase { const char* name; const char* op; };
// Each row is one operation that opens a local file, or, for the encrypted rows, that uses
// temporary files.
constexpr UncheckedCase kUncheckedCases[] = {
    {"SmallBlockUpload", "small"}, {"AutomaticBlockUpload", "blocks"}, {"PageUpload", "pages"},
    {"AppendUpload", "append"}, {"DownloadToANewFile", "new"}, {"DownloadOverAFile", "over"},
    {"ResumedDownload", "resume"}, {"EncryptedUpload", "enc-up"}, {"EncryptedDownload", "enc-down"}};
class UncheckedShareModes : public AzuriteTransfer, public ::testing::WithParamInterface<UncheckedCase> {};
TEST_P(UncheckedShareModes, RefuseWithTheReasonAndLeaveEverything) {
  const std::string op = GetParam().op, data = testsupport::RandomBytes(3072, 41), file = dir_ + "/file.bin";
  // No password entry: only the temporary folder can serve it. A uid of each row's own, as the
  // rows may run at once.
  const uid_t user = 61234 + static_cast<uid_t>(std::find_if(std::begin(kUncheckedCases), std::end(kUncheckedCases),
                                                             [&](const UncheckedCase& c) { return op == c.op; }) -
                                                std::begin(kUncheckedCases));
  // The uid must have no password entry, so the client has no home folder to use.
  ASSERT_EQ(getpwuid(user), nullptr);
  const std::string squat = "/tmp/tw-share-modes-" + std::to_string(user), scratch = dir_ + "/scratch";
  // The folder may already exist, hence EEXIST is accepted. It is made root-owned and 0700, so the
  // test uid cannot use it.
  ASSERT_TRUE((mkdir(squat.c_str(), 0700) == 0 || errno == EEXIST) && chown(squat.c_str(), 0, 0) == 0);
  client_.blob_data().Set(data.data(), static_cast<int>(data.size())), client_.set_overwrite(true);
  ASSERT_EQ(client_.CreateBlob("pages", 1, 4096), 0) << client_.Error();
  ASSERT_EQ(client_.CreateBlob("log", 2, 0), 0) << client_.Error();
  if (op.starts_with("enc")) client_.SetEncryptionPassword("pw");
  // In the encrypted rows, the password is set before "there" is uploaded, so the download reads
  // an encrypted blob.
  ASSERT_EQ(client_.CreateBlob("there", 0, 0), 0) << client_.Error();
  client_.blob_data().Reset();
  const bool upload = op == "small" || op == "blocks" || op == "pages" || op == "append";
  // Uploads read file.bin, with only 512 bytes for the small row. The over and resume rows start
  // with 1000 bytes. The other download rows start with no file.
  if (upload) testsupport::WriteFile(file, op == "small" ? data.substr(0, 512) : data);
  if (op == "over" || op == "resume") testsupport::WriteFile(file, data.substr(0, 1000));
  mkdir(scratch.c_str(), 0700);
  // dir_, scratch and the file go to the test uid, so only the lock folder stands in the way.
  for (const std::string& p : {dir_, scratch, file}) (void)chown(p.c_str(), user, user);
  client_.SetTempPath(scratch.c_str());
  if (op == "resume") client_.set_start_byte(1000);
  if (op != "enc-up" && op != "enc-down") client_.SetCallerLocalFile(file.c_str());
  if (op == "enc-up") client_.blob_data().Set(data.data(), static_cast<int>(data.size()));
  // The blob this operation would touch is read first, to compare with afterwards.
  const std::string blob_before = SdkRead(op == "pages" ? "pages" : op == "append" ? "log" : "there");
  const std::string file_before = testsupport::ReadFile(file);
  // This thread alone checks file access as that uid.
  setfsgid(user), setfsuid(user);
  // Pages and append write their own blobs, uploads create "new", and downloads read "there".
  const int rc = op == "pages"    ? client_.PutPages("pages", 0)
                 : op == "append" ? client_.AppendBlock("log")
                 : upload || op == "enc-up" ? client_.CreateBlob("new", 0, 0) : client_.GetBlob("there");
  setfsuid(0), setfsgid(0);
  // The root-owned lock folder is removed so a later run can create it again.
  rmdir(squat.c_str());

  EXPECT_NE(rc, 0);
  EXPECT_NE(client_.Error().find("Share modes cannot be checked: the lock folder " + squat), std::string::npos) << client_.Error();
  // No row may create the "new" blob.
  EXPECT_EQ(SdkRead("new").find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(SdkRead(op == "pages" ? "pages" : op == "append" ? "log" : "there"), blob_before);
  EXPECT_EQ(testsupport::ReadFile(file), file_before);
  EXPECT_EQ(std::filesystem::exists(file), upload || op == "over" || op == "resume");
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  // dir_ ends with scratch, plus file.bin when the row began with one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), upload || op == "over" || op == "resume" ? 2 : 1);
}
INSTANTIATE_TEST_SUITE_P(Operations, UncheckedShareModes, ::testing::ValuesIn(kUncheckedCases), testsupport::CaseName{});
}  // namespace
