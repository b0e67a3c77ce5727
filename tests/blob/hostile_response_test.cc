// A scripted hostile server against the blob client. Each case runs in a child process, so its
// peak memory is its alone: resident growth (VmHWM) and, under AddressSanitizer, whose quarantine
// keeps freed blocks resident, the peak of live heap bytes from the sanitizer's hooks.
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/blob/blob_test_support.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/child_run.h"
#include "tests/support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// Taken from the AddressSanitizer allocator interface so that the live-heap count can follow every
// allocation and free in the child; it exists only in sanitizer builds.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
// OnFree uses this to learn how many bytes a freed block held, because the free hook is given only
// the pointer.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* p);
// Nonzero only for blocks that the sanitizer allocator owns, so OnFree subtracts nothing for a
// pointer it cannot size.
extern "C" int __sanitizer_get_ownership(const volatile void* p);
#endif

namespace {

using testsupport::ScriptedPeer;
using Script = ScriptedPeer::Script;
using namespace std::string_literals;
// 1 << 20 = 1048576 bytes. It is the 1 MiB body limit, the deflate buffer size and the unit of the
// memory bounds.
constexpr int64_t kMiB = 1 << 20;

// g_live is the net count of bytes allocated minus bytes freed since WatchHeap installed the
// hooks, and g_peak is the highest value g_live has reached. Both are atomic because the hooks run
// on whichever thread allocates.
std::atomic<int64_t> g_live{0}, g_peak{0};
#if defined(__SANITIZE_ADDRESS__)
void OnMalloc(const volatile void*, size_t n) {
  const int64_t now = g_live += static_cast<int64_t>(n);
  // Raises the peak without a lock. If another thread stores a higher peak first,
  // compare_exchange_weak reloads p and the loop ends as soon as now is no longer above it. With a
  // peak of 100 and a new total of 150, the peak becomes 150; a thread reaching 120 afterwards
  // stops at once.
  for (int64_t p = g_peak.load(); now > p && !g_peak.compare_exchange_weak(p, now);) {
  }
}
void OnFree(const volatile void* p) {
  // A null free and a block the sanitizer does not own both leave the live count alone.
  if (p && __sanitizer_get_ownership(p)) g_live -= static_cast<int64_t>(__sanitizer_get_allocated_size(p));
}
// The sanitizer returns nonzero when it takes the hooks. Only in that case does RunCase report
// heap_kib.
bool WatchHeap() { return __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0; }
#else
// Without the sanitizer there are no hooks, so heap_kib stays -1 and the memory check falls back
// to resident growth.
bool WatchHeap() { return false; }
#endif

// 1 MiB of zeros deflated with a full flush: a piece that decodes alone, so repeats stay valid.
std::string ZeroMegabyte() {
  z_stream z{};
  // Raw deflate (window bits -15, no zlib header) at level 9, so kGzipHead supplies the gzip
  // header. 1 MiB of zeros compresses far below the 1 MiB output buffer.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(kMiB, '\0'), out(kMiB, '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = kMiB;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = kMiB;
  // The full flush ends the output on a byte boundary and resets the dictionary, so each repeated
  // copy decodes by itself. With 4096 copies, 4 GiB of zeros come out of a small body.
  deflate(&z, Z_FULL_FLUSH);
  deflateEnd(&z);
  // Keeps only the bytes deflate wrote: the buffer size minus what is left unused.
  return out.substr(0, kMiB - z.avail_out);
}

// A head, then a piece sent `times` times (0: until the client stops taking it).
Script Stream(const std::string& head, const std::string& piece, size_t times = 0) {
  // The peer waits for the request head, sends the head, repeats the piece and then closes. The
  // body never ends with a terminator of its own.
  return {ScriptedPeer::WaitHead(), ScriptedPeer::Send(head), ScriptedPeer::Repeat(piece, times), ScriptedPeer::Close()};
}
// The empty piece adds no bytes, so the raw text is the whole reply.
Script Reply(const std::string& raw) { return Stream(raw, "", 0); }
// No Close is added, so the connection ends exactly as `end` says, a close or a reset, right after
// the partial body.
Script Cut(const std::string& raw, ScriptedPeer::Action end) { return {ScriptedPeer::WaitHead(), ScriptedPeer::Send(raw), end}; }
Script Ok(const std::string& body) { return Reply(ScriptedPeer::HttpResponse(body)); }
// A chunk-size line of hex 10000 (65536) followed by exactly 65536 bytes. Each repeat is a valid
// chunk, and no final zero-size chunk ever comes.
const std::string kChunk = "10000\r\n" + std::string(65536, 'x') + "\r\n";
// No Content-Length, so only the chunks bound the body.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// The ten-byte gzip member header followed by the deflate pieces, with no trailer. The s suffix
// keeps the embedded NUL bytes in the string.
const std::string kGzipHead = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08\0\0\0\0\0\0\xff"s;
// A 50000-byte message, used by the case that requires the error text to stay within 4099
// characters.
const std::string kBigError = "<Error><Code>Huge</Code><Message>" + std::string(50000, 'm') + "</Message></Error>";
// Written before the resume and overwrite cases. kFileKept compares the file back against it, and
// its length is the "holds 1000000 bytes" in one expected error.
const std::string kFile(1000000, 'a');

// Selects which client call RunCase makes.
enum Op { kListContainers, kListBlobs, kListBlocks, kListPages, kGet };
// Set-ups before and findings after the operation, as bits.
enum : int { kToFile = 1, kLimit1M = 2, kLimit10 = 4, kResumeOnFile = 8, kResumeNoFile = 16, kNoRequest = 32,
             // kToFile, the two limits, the two resumes and kOverFile prepare the client. The
             // other bits are findings that RunCase checks, apart from kHoldsUnannouncedBound,
             // which only widens the memory allowance in the test body.
             kFileKept = 64, kNoFile = 128, kProgressTo100 = 256, kCutLogged = 512, kShortError = 1024,
             kOverFile = 2048, kReplaced = 4096, kHoldsUnannouncedBound = 8192, kTransferredData = 16384 };

struct HostileCase {
  const char* name;
  Op op;
  // A factory, so that the script, including the costly ZeroMegabyte, is built only in the child
  // that runs the case.
  std::function<Script()> script;
  // The expected return code. An empty text in the next field matches any error, because find("")
  // returns 0.
  int code;
  const char* text;  // part of the error text
  int flags = 0;
};

// For example, EndlessChunkedToMemory expects 0 and exactly 1048576 kept bytes: the endless body
// is cut at the 1 MiB limit rather than failing.
const HostileCase kCases[] = {
    {"GzipBombListing", kListContainers, [] { return Stream(kGzipHead, ZeroMegabyte(), 4096); }, 151, "decompression bomb"},
    {"GzipBombToMemory", kGet, [] { return Stream(kGzipHead, ZeroMegabyte(), 4096); }, 151, "decompression bomb"},
    {"GzipBombToFile", kGet, [] { return Stream(kGzipHead, ZeroMegabyte(), 4096); }, 151, "decompression bomb", kToFile},
    {"EndlessChunkedListing", kListBlobs, [] { return Stream(kChunkedHead, kChunk); }, 151, "16777216 bytes allowed"},
    {"EndlessChunkedToMemory", kGet, [] { return Stream(kChunkedHead, kChunk); }, 0, "", kLimit1M | kCutLogged},
    {"EndlessErrorToFile", kGet, [] { return Stream("HTTP/1.1 500 Oops\r\n\r\n", kChunk); }, 600, "10000\r\nxxx", kToFile | kNoFile | kShortError},
    {"EndlessChunkedError", kListContainers, [] { return Stream("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n", kChunk); }, 600, "xxxx"},
    {"HugeAnnouncedError", kListBlocks, [] { return Stream("HTTP/1.1 500 Oops\r\nContent-Length: 104857600\r\n\r\n", std::string(1000, 'e'), 70); }, 600, "eeee"},
    {"HugeErrorMessage", kGet, [] { return Reply(ScriptedPeer::HttpResponse(kBigError, "", 400)); }, 600, "Server Error [Huge]: mmm", kShortError},
    {"HugeAnnouncedListing", kListContainers, [] { return Reply("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n<"); }, 151, "16777216 bytes"},
    {"StatusLineVersion99", kListContainers, [] { return Reply("HTTP/9.9 200 OK\r\nContent-Length: 0\r\n\r\n"); }, 151, "Invalid status line"},
    {"StatusLineWithNul", kListContainers, [] { return Reply("HTTP/1.1 200 O\0K\r\nContent-Length: 0\r\n\r\n"s); }, 151, "Invalid status line"},
    {"EmptyListing", kListContainers, [] { return Ok(""); }, 600, "not a listing"},
    {"ForeignRootListing", kListBlobs, [] { return Ok("<Foo><Bar/></Foo>"); }, 600, "is not EnumerationResults"},
    {"ForeignRootPageList", kListPages, [] { return Ok("<EnumerationResults/>"); }, 600, "is not PageList"},
    {"GzipTransferCoding", kGet, [] { return Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nh\r\n0\r\n\r\n"); }, 151, "coding: gzip"},
    {"NegativeContentLength", kListBlobs, [] { return Ok("<EnumerationResults><Blobs><Blob><Name>a</Name><Properties><Content-Length>-5</Content-Length></Properties></Blob></Blobs></EnumerationResults>"); }, 600, "Content-Length of listed item 1"},
    {"NegativeBlockSize", kListBlocks, [] { return Ok("<BlockList><CommittedBlocks><Block><Name>QQ==</Name><Size>-1</Size></Block></CommittedBlocks></BlockList>"); }, 600, "block size of listed item 1"},
    {"NegativePageRangeEnd", kListPages, [] { return Ok("<PageList><PageRange><Start>0</Start><End>-1</End></PageRange></PageList>"); }, 600, "end of listed item 1"},
    {"ResumeBeyondTheFile", kGet, [] { return Ok("late"); }, 202, "holds 1000000 bytes", kResumeOnFile | kNoRequest | kFileKept},
    {"ResumeWithoutAFile", kGet, [] { return Ok("late"); }, 202, "does not exist", kResumeNoFile | kNoRequest | kNoFile},
    {"BodyLongerThanAnnounced", kGet, [] { return Reply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n"); }, 0, "", kProgressTo100},
    {"AnnouncedEmptyButChunked", kGet, [] { return Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"); }, 0, "", kProgressTo100},
    {"ErrorUnderTheLimit", kGet, [] { return Reply(ScriptedPeer::HttpResponse("<Error><Code>BlobNotFound</Code></Error>", "", 404)); }, 600, "[BlobNotFound]", kLimit10},
    {"ListingAfterALimit", kListBlobs, [] { return Ok("<EnumerationResults><Blobs/></EnumerationResults>"); }, 0, "", kLimit10},
    {"EndlessChunkedNoLimit", kGet, [] { return Stream(kChunkedHead, kChunk); }, 151, "set TransferredDataLimit", kHoldsUnannouncedBound},
    {"ShortBodyOverAFile", kGet, [] { return Cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", ScriptedPeer::Close()); }, 10057, "(3 of 100 bytes)", kOverFile | kFileKept},
    {"ResetMidBodyOverAFile", kGet, [] { return Cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", ScriptedPeer::Reset()); }, 10057, "(3 of 100 bytes)", kOverFile | kFileKept},
    {"BadGzipOverAFile", kGet, [] { return Cut(kGzipHead + std::string(100, 'z'), ScriptedPeer::Close()); }, 151, "", kOverFile | kFileKept},
    {"BodyReplacesAFile", kGet, [] { return Ok("fresh"); }, 0, "", kOverFile | kReplaced},
    {"TransferredDataLimitCut", kGet, [] { return Ok(std::string(100, 'd')); }, 0, "", kLimit10 | kCutLogged},
    {"BodyInMemoryIsTransferredData", kGet, [] { return Ok(std::string(3000, 'b')); }, 0, "", kTransferredData},
};

// Events without the Transfer events' data, which only the recording would hold.
struct LeanSink : blobtest::RecordingSink {
  // Transfer events are acknowledged without being recorded, so body data does not pile up in the
  // sink and count toward the measured peak.
  int Fire(int slot, std::span<void* const> args) override {
    return slot == tw::kBlobEventTransfer ? 0 : RecordingSink::Fire(slot, args);
  }
};

// Holds only fixed-size fields and no pointers, so the whole result is plain bytes. Texts longer
// than 159 characters are cut.
struct Outcome {
  // Stays -1 if the peer cannot start, which fails the code check.
  int code = -1;
  // heap_kib stays -1 when no heap hooks could be installed.
  long rss_kib = 0, heap_kib = -1;
  char error[160] = {};
  char problems[160] = {};
};

Outcome RunCase(const HostileCase& c) {
  Outcome o;
  const std::string dir = testsupport::MakeTempDir(), file = dir + "/out.bin";
  ScriptedPeer peer(c.script());
  // Returns early with the default outcome, so the failure shows as a code mismatch.
  if (!peer.Start()) return o;
  blobtest::TestClient client;
  LeanSink sink;
  client.set_event_sink(&sink);
  client.UsePlainService("acct", peer.port());
  client.access_key().SetText("a2V5");
  client.container().SetText("c");
  // The debug log is read back after the call to find the cut-at-the-limit line.
  client.Set("LogDebugFile=" + dir + "/debug.log");
  if (c.flags & (kResumeOnFile | kOverFile)) testsupport::WriteFile(file, kFile);
  client.set_overwrite((c.flags & kOverFile) != 0);
  if (c.flags & (kToFile | kResumeOnFile | kResumeNoFile | kOverFile)) client.SetCallerLocalFile(file.c_str());
  // 2000000 lies beyond the 1000000-byte file, or there is no file at all, so the call must fail
  // before connecting.
  if (c.flags & (kResumeOnFile | kResumeNoFile)) client.set_start_byte(2000000);
  // 0 sets no limit. That is the case where the client's own bound for a body of unannounced
  // length applies.
  client.set_transferred_data_limit(c.flags & kLimit1M ? kMiB : c.flags & kLimit10 ? 10 : 0);
  client.set_max_transferred_data(client.transferred_data_limit());  // as a download leaves it
  { std::ofstream("/proc/self/clear_refs") << "5"; }  // VmHWM from here
  // Writing 5 to clear_refs resets VmHWM to the current RSS, so VmHWM minus this VmRSS is the
  // growth during the call alone.
  const long before = testsupport::StatusKib("VmRSS:");
  // Installed just before the call, so the heap peak covers only the operation.
  const bool heap = WatchHeap();
  o.code = c.op == kListContainers ? client.ListContainers()
           : c.op == kListBlobs    ? client.ListBlobs()
           : c.op == kListBlocks   ? client.ListBlocks("b", tw::kBlockListAll)
           : c.op == kListPages    ? client.ListPageRanges("p")
                                   : client.GetBlob("b");
  o.rss_kib = testsupport::StatusKib("VmHWM:") - before;
  // The peak is given in KiB, truncated.
  if (heap) o.heap_kib = static_cast<long>(g_peak.load() / 1024);
  // "100" stands when no progress event came. The progress check then fails on the event count
  // alone.
  std::string problems, last = "100";
  // The fourth argument of the last progress event is the percentage it ended on.
  for (const auto& e : sink.Of(tw::kBlobEventProgress)) last = e.args[3];
  const std::string log = testsupport::ReadFile(dir + "/debug.log"), kept = blobtest::Str(client.blob_data());
  if ((c.flags & kProgressTo100) && (sink.Count(tw::kBlobEventProgress) < 2 || last != "100")) problems += "progress ends at " + last + "; ";
  if ((c.flags & kCutLogged) && (log.find("was cut at the limit") == std::string::npos || sink.Count(tw::kBlobEventLog) == 0)) problems += "cut not logged; ";
  // The body kept in memory must be exactly the limit: 10 bytes or 1048576.
  if ((c.flags & kCutLogged) && kept.size() != static_cast<size_t>(c.flags & kLimit10 ? 10 : kMiB)) problems += "kept " + std::to_string(kept.size()) + "; ";
  if ((c.flags & kNoRequest) && peer.connection_count() != 0) problems += "request sent; ";
  if ((c.flags & kFileKept) && testsupport::ReadFile(file) != kFile) problems += "file changed; ";
  // access returning 0 means the file exists.
  if ((c.flags & kNoFile) && access(file.c_str(), F_OK) == 0) problems += "file created; ";
  if ((c.flags & kReplaced) && testsupport::ReadFile(file) != "fresh") problems += "file not replaced; ";
  // After an overwrite, any entry other than the target and the log is a leftover file.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if ((c.flags & kOverFile) && e.path().filename() != "out.bin" && e.path().filename() != "debug.log") problems += "left " + e.path().filename().string() + "; ";
  }
  // The TransferredData setting must repeat the in-memory body, and that body must not be empty.
  if ((c.flags & kTransferredData) && (client.Get("TransferredData") != kept || kept.empty())) problems += "TransferredData is not the body; ";
  if ((c.flags & kShortError) && client.Error().size() > 4099) problems += "error text of " + std::to_string(client.Error().size()) + "; ";
  // Copied into fixed arrays so the outcome stays plain bytes.
  std::snprintf(o.error, sizeof o.error, "%s", client.Error().c_str());
  std::snprintf(o.problems, sizeof o.problems, "%s", problems.c_str());
  return o;
}

// Lets googletest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileResponse : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileResponse, ClearErrorBoundedMemoryNothingCorrupted) {
  const HostileCase& c = GetParam();
  Outcome o;
  // Runs the case in a child process and fills o from it. A false return means the child did not
  // deliver an outcome.
  ASSERT_TRUE(testsupport::RunInChild([&] { return RunCase(c); }, &o)) << "the child failed";
  EXPECT_EQ(o.code, c.code) << o.error;
  EXPECT_NE(std::string(o.error).find(c.text), std::string::npos) << o.error;
  EXPECT_STREQ(o.problems, "");
  // What the client may rightly hold: the limit set, or the 32 MiB it keeps of a body without a length.
  const int64_t held = c.flags & kLimit1M ? kMiB : c.flags & kLimit10 ? 10 : c.flags & kHoldsUnannouncedBound ? 32 * kMiB : 0;
  // Prefers the live-heap peak, because the sanitizer's quarantine keeps freed memory resident,
  // and falls back to resident growth otherwise.
  EXPECT_LT((o.heap_kib >= 0 ? o.heap_kib : o.rss_kib) * 1024, held + 64 * kMiB);
  std::printf("[ peak     ] %s: resident +%ld KiB, live heap +%ld KiB\n", c.name, o.rss_kib, o.heap_kib);
}

// Names each instance after its case, for filtering and reports.
INSTANTIATE_TEST_SUITE_P(Cases, HostileResponse, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
