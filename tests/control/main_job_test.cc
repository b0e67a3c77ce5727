// The main job as a user runs it: scripts/demo with this build's sample host against the storage
// emulator it starts, checked from outside (exit status, the two copies of the file byte for
// byte, the host's lines, the emulator gone afterwards); and the sample host's own contract:
// registration when needed, the step syntax, values, errors and exit statuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "control/cobalin.h"
#include "platform/cert_store_files.h"
#include "platform/dispatch_table.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "tests/peers/azurite_peer.h"
#include "tests/peers/proxy_peers.h"
#include "tests/peers/scripted_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::AzuritePeer;
using testsupport::Lines;
using testsupport::MakeTempDir;
using testsupport::ReadFile;
using testsupport::RemoveTempDir;
using testsupport::RunCommand;
using testsupport::ShellQuote;
using testsupport::TinyproxyPeer;

// 64 << 20 is 67,108,864 bytes. The demo runs with no --size-mib, so the test expects this size
// for upload.bin, for the listed ContentLength and for every Progress TotalBytes.
constexpr size_t kDemoBytes = 64u << 20;

// A command bounded in time where coreutils' timeout is there, so a hang fails the test instead
// of stalling the run.
std::string Bounded(int seconds, const std::string& command) {
  // Without a timeout program the command runs unbounded, so a hang then stalls the run. Otherwise
  // Bounded(120, "x") becomes "timeout 120 x".
  if (!testsupport::HaveProgram("timeout")) return command;
  return "timeout " + std::to_string(seconds) + " " + command;
}

// compare with a count clamps to the string's end. So a string shorter than the prefix compares
// unequal instead of throwing, and an empty prefix always matches.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The values of "name = value" lines, the last one winning.
std::map<std::string, std::string> Values(const std::string& output) {
  // Keys keep any index in parentheses: "BlobName(0) = a" gives key "BlobName(0)". A later line
  // with the same key overwrites the earlier one, so each key holds its last reading.
  std::map<std::string, std::string> out;
  for (const std::string& line : Lines(output)) {
    const size_t eq = line.find(" = ");
    // The split is at the first " = ", so a value that itself holds " = " stays whole. Event lines
    // are skipped so their arguments never enter the map.
    if (eq != std::string::npos && !StartsWith(line, "event ")) out[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return out;
}

// The value of `param` in an "event Name a=b ..." line (unquoted values only).
std::string EventArg(const std::string& line, const std::string& param) {
  // The leading blank anchors the match at an argument boundary, so "Done" cannot match inside
  // "PercentDone=".
  const std::string key = " " + param + "=";
  const size_t at = line.find(key);
  // "<absent>" never equals any number or name the tests expect, so a missing argument fails the
  // comparison.
  if (at == std::string::npos) return "<absent>";
  const size_t start = at + key.size();
  // For the last argument, find returns npos and the length wraps to a huge count, so substr takes
  // the rest of the line. For "event Progress Direction=1 PercentDone=5", PercentDone gives "5".
  return line.substr(start, line.find(' ', start) - start);
}

// The host's output without the line of a first registration.
std::string WithoutRegistration(const std::string& out) {
  std::string rest;
  for (const std::string& line : Lines(out)) {
    // Empty lines are dropped too, and each kept line gets its newline back. A host output of only
    // the registration line becomes "".
    if (!line.empty() && !StartsWith(line, "registered ")) rest += line + "\n";
  }
  return rest;
}

bool PortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // If no socket can be made, the answer is "not listening".
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

#ifdef TW_COBALIN_HOST

// The host's own folder. The tests expect libtarnwick_cobalin.so there, and pass the folder to
// scripts/demo as --build-dir.
std::string HostDir() { return std::filesystem::path(TW_COBALIN_HOST).parent_path().string(); }

// Runs the host with a private registry; stdout and stderr apart.
struct HostRun {
  // Stays -1 unless RunCommand stores the exit status.
  int status = -1;
  std::string out;
  std::string err;
};

class SampleHostTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTempDir(dir_); }

  // Each test gets a registry file in its own temp folder, so registration state never leaks
  // between tests. The extra env text comes after TW_REGISTRY_FILE, and the shell's later
  // assignment wins, so a case can point the registry elsewhere. env can also be a command prefix
  // such as flock, which then runs the host as its child.
  HostRun Run(const std::vector<std::string>& args, const std::string& env = "") {
    std::string cmd = "TW_REGISTRY_FILE=" + ShellQuote(Registry()) + " " + env + " " +
                      Bounded(120, ShellQuote(TW_COBALIN_HOST));
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    // stderr goes to a file and stdout is captured, so the tests can check each stream apart.
    cmd += " 2>" + ShellQuote(dir_ + "/stderr.txt");
    HostRun r;
    r.out = RunCommand(cmd, "", &r.status);
    r.err = ReadFile(dir_ + "/stderr.txt");
    return r;
  }

  // The file does not exist until the host's first registration writes it.
  std::string Registry() const { return dir_ + "/registry.txt"; }

  std::string dir_;
};

// The first run must print "registered <canonical library path>" before any value. The second run
// must print only the value, because the class is already there.
TEST_F(SampleHostTest, RegistersOnlyWhenTheClassIsMissingOrItsLibraryIsGone) {
  HostRun first = Run({"Config(APIVersion)"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // canonical resolves symlinks, matching the path the host prints. It throws if the library is
  // absent.
  const std::string server = std::filesystem::canonical(HostDir() + "/libtarnwick_cobalin.so");
  EXPECT_TRUE(StartsWith(first.out, "registered " + server + "\n")) << first.out;
  EXPECT_EQ(Values(first.out)["Config"], "2019-02-02");

  HostRun again = Run({"Config(APIVersion)"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Config = 2019-02-02\n") << "already registered: no second registration";

  // A registration naming a library that is no longer there is mended with ours.
  std::string text = ReadFile(Registry());
  size_t at = 0;
  int replaced = 0;
  // Every copy of the library path in the registry is redirected to a folder that does not exist.
  // This makes the class look registered, but with a library that is gone.
  while ((at = text.find(server, at)) != std::string::npos) {
    const std::string gone = dir_ + "/gone/libtarnwick_cobalin.so";
    text.replace(at, server.size(), gone);
    // The search resumes after the inserted text, so the loop ends after the last original
    // occurrence.
    at += gone.size();
    ++replaced;
  }
  // If no path was replaced, the rest of the test would prove nothing, so it stops here.
  ASSERT_GT(replaced, 0) << ReadFile(Registry());
  testsupport::WriteFile(Registry(), text);
  HostRun mended = Run({"Timeout?"});
  ASSERT_EQ(mended.status, 0) << mended.err;
  // The stale entry triggers exactly one re-registration, and its line comes before the step's
  // value.
  EXPECT_EQ(mended.out, "registered " + server + "\nTimeout = 60\n");
  // No "/gone/" path is left, so the stale entry was rewritten rather than kept beside the new
  // one.
  EXPECT_EQ(ReadFile(Registry()).find("/gone/"), std::string::npos);
}

TEST_F(SampleHostTest, ExplicitServerThatCannotLoadFailsWithItsHresult) {
  // --server names a library that does not exist. The run fails with status 1, prints nothing on
  // stdout, and reports the load failure's HRESULT on stderr.
  HostRun r = Run({"--server", dir_ + "/missing.so", "Timeout?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(StartsWith(r.err, "error 0x8007")) << r.err;
  EXPECT_NE(r.err.find("could not be loaded"), std::string::npos) << r.err;
}

TEST_F(SampleHostTest, ArgumentsKeepQuotedBlanksEscapedCharactersAndEnvironmentValues) {
  // This one run checks several rules. Inside parentheses a quoted argument keeps its blanks and
  // commas, and a backslash escapes ")" and ",". An unquoted @env: value is replaced by the
  // variable, and its commas and parentheses do not split the argument. A quoted "@env:X" stays
  // literal, and a leading "@@" gives a literal "@". Blanks around a property value are kept.
  HostRun r = Run({"AddQueryParam(\" a,b \", c\\)d\\, )", "AddQueryParam(@env:TW_HOST_SECRET,\"@env:X\")",
                   "QueryParamCount?", "QueryParamName(0)?",
                   "QueryParamValue(0)?", "QueryParamName(1)?", "QueryParamValue(1)?",
                   "Prefix= x y ", "Prefix?",
                   "Account=@env:TW_HOST_SECRET", "Account?", "BlobMarker=@@env:2!x", "BlobMarker?"},
                  "TW_HOST_SECRET='k=v,(1)'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The host prints "name = value" with the value verbatim. So " a,b " appears after two blanks,
  // one from the separator and one from the value.
  EXPECT_EQ(WithoutRegistration(r.out),
            "QueryParamCount = 2\n"
            "QueryParamName(0) =  a,b \n"
            "QueryParamValue(0) = c)d,\n"
            "QueryParamName(1) = k=v,(1)\n"
            "QueryParamValue(1) = @env:X\n"
            "Prefix =  x y \n"
            "Account = k=v,(1)\n"
            "BlobMarker = @env:2!x\n");
}

TEST_F(SampleHostTest, PrintsByteArraysBooleansAndNumbers) {
  // "hello\x01" is six bytes, printed as a count and hex. Setting BlobData to nothing empties it,
  // and Values keeps that last, empty reading. The first reading is found by searching the raw
  // output instead. "&H20" is hex for 32, and StartByte takes the largest signed 64-bit value.
  HostRun r = Run({"BlobData=hello\x01", "BlobDataB?", "BlobData=", "BlobDataB?", "UseSSL=false",
                   "UseSSL?", "Overwrite=1", "Overwrite?", "Timeout=&H20", "Timeout?",
                   "StartByte=9223372036854775807", "StartByte?"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = Values(r.out);
  EXPECT_EQ(v["BlobDataB"], "");
  EXPECT_NE(r.out.find("BlobDataB = <6 bytes> 68656c6c6f01\n"), std::string::npos) << r.out;
  EXPECT_EQ(v["UseSSL"], "False");
  EXPECT_EQ(v["Overwrite"], "True");
  EXPECT_EQ(v["Timeout"], "32");
  EXPECT_EQ(v["StartByte"], "9223372036854775807");
  // --values prints only the values, one per line. The Config step that sets CodePage prints
  // nothing, so three steps give two lines.
  HostRun bare = Run({"--values", "Timeout?", "Config(APIVersion)", "Config(CodePage=65001)"});
  EXPECT_EQ(bare.out, "60\n2019-02-02\n") << bare.err;
  // A value with a line break stays one value when NULs end them.
  HostRun nul = Run({"--values0", "Prefix=a\nb", "Prefix?", "Timeout?"});
  // --values0 ends each value with a NUL instead of a newline. That gives "a\nb" NUL "60" NUL, 4 +
  // 3 = 7 bytes; the explicit length keeps the embedded NULs in the expected string.
  EXPECT_EQ(nul.out, std::string("a\nb\0" "60\0", 7)) << nul.err;

  // Longer arrays show their length and the first 32 bytes.
  HostRun big = Run({"BlobData=" + std::string(40, 'a'), "BlobDataB?"});
  ASSERT_EQ(big.status, 0) << big.err;
  std::string hex;
  // 32 copies of "61", the hex of 'a', then "..." stands for the 8 bytes not shown out of 40.
  for (int i = 0; i < 32; ++i) hex += "61";
  EXPECT_EQ(Values(big.out)["BlobDataB"], "<40 bytes> " + hex + "...");
}

TEST_F(SampleHostTest, FailureStopsTheRunWithTheHresultAndDescription) {
  // Every case must end with status 1, with stderr exactly the listed error lines and stdout
  // exactly what the steps before the failure printed.
  struct Case {
    std::vector<std::string> steps;
    std::string error;  // the stderr line
    std::string done;   // what stdout holds (after the registration line)
    // Extra shell text put before the host, as in Run. Most cases need none.
    std::string env = "";
  };
  // Case by case: TW_REGISTRY_FILE pointing at a folder, and flock holding the registry's lock
  // file while the host runs, both fail at registration. Under --keep-going, a step holding a
  // newline or a non-UTF-8 byte is quoted with escapes in "(at ...)", so it cannot add a line of
  // its own to stderr. "Reset( )" passes and "Reset(,)" fails. Output printed before a failure
  // stays on stdout, and --keep-going runs later steps but still exits 1.
  const Case cases[] = {
      {{"Timeout?"}, "error 0x8007001D DllRegisterServer failed (registry " + dir_ + ": Is a directory). (at registration)", "", "TW_REGISTRY_FILE=" + dir_},
      {{"Timeout?"}, "error 0x80070021 DllRegisterServer failed: " + Registry() + ".lock: registry is locked by another process. (at registration)", "", "flock " + ShellQuote(Registry() + ".lock")},
      {{"StartByte=abc"}, "error 0x80070057 The value is not a whole number from -2^63 to 2^63 - 1. (at StartByte)", ""},
      {{"--keep-going", "CreateBlob(a\nerror 0x0 forged)", "GetBlob(a\xff)", "Timeout?"}, "error 0x8002000E Wrong number of arguments. (at \"CreateBlob(a\\nerror 0x0 forged)\")\n"
       "error 0x80070057 Not run: not UTF-8 text, which the control needs. (at \"GetBlob(a\\xff)\")", "Timeout = 60\n"},
      {{"MetadataName(3)?", "Timeout?"}, "error 0x800A017D Invalid array index. (MetadataCount = 0) (at MetadataName(3))", ""},
      {{"Timeout?", "Config(NoSuchSetting=1)", "Timeout?"},
       "error 0x800A4E20 Unknown config setting. (setting NoSuchSetting) (at Config(NoSuchSetting=1))", "Timeout = 60\n"},
      {{"Container=c", "Config(CodePage=12345)"},
       "error 0x800A4EEB Invalid CodePage value: 12345. (at Config(CodePage=12345))", ""},
      {{"SSLAcceptServerCertEncoded=junk", "ListBlobs()"},
       "error 0x800A4F39 The certificate could not be decoded (at SSLAcceptServerCertEncoded)", ""},
      {{"Container=c", "ListBlobs()"}, "error 0x800A507C Account must be set. (at ListBlobs())", ""},
      {{"Idle=true"}, "error 0x800A017F Property is read-only. (at Idle)", ""},
      {{"NoSuchMember?"}, "error 0x80020006 The control has no member named \"NoSuchMember\". (at NoSuchMember)", ""},
      {{"CreateBlob(x)"}, "error 0x8002000E Wrong number of arguments. (at CreateBlob(x))", ""},
      {{"Timeout=soon"}, "error 0x80020005 Type mismatch (argument 1). (at Timeout)", ""},
      // "( )" has no argument, "(,)" two empty ones, "(\"\")" one.
      {{"Reset( )", "Reset(,)"}, "error 0x8002000E Wrong number of arguments. (at Reset(,))", ""},
      {{"Reset(\"\")"}, "error 0x8002000E Wrong number of arguments. (at Reset(\"\"))", ""},
      {{"--keep-going", "Config(NoSuchSetting=1)", "Timeout?", "Idle=true", "Timeout=5", "Timeout?"},
       "error 0x800A4E20 Unknown config setting. (setting NoSuchSetting) (at Config(NoSuchSetting=1))\n"
       "error 0x800A017F Property is read-only. (at Idle)",
       "Timeout = 60\nTimeout = 5\n"},
      // A step that is no UTF-8 fails alone when the others are to run.
      {{"--keep-going", "ProxyPassword=a\xff-secret", "Timeout?"},
       "error 0x80070057 Not run: not UTF-8 text, which the control needs. (at ProxyPassword)", "Timeout = 60\n"},
  };
  // Each case runs in the same temp folder and against the same registry file, unless its env
  // points elsewhere.
  for (const Case& c : cases) {
    HostRun r = Run(c.steps, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(WithoutRegistration(r.out), c.done) << c.error;
  }
}

// Output that standard output does not take fails the run with the reason, as for cat or cp.
TEST_F(SampleHostTest, UnwritableOutputFailsTheRunWithTheReason) {
  // The host runs directly under sh here, not through Run, so the shell can redirect its stdout.
  // /dev/full fails every write with "No space left on device".
  const std::string host = "TW_REGISTRY_FILE=" + ShellQuote(Registry()) + " " + ShellQuote(TW_COBALIN_HOST), full = "No space left on device";
  // In the third script, "| true" reads nothing and exits, and the sleep makes sure it has gone
  // before the host writes, so the write meets a closed pipe. The host's status goes to st because
  // a pipeline reports the status of its last command.
  const std::string cases[][2] = {{host + " --help >/dev/full 2>err; echo $?", full}, {host + " Timeout? >/dev/full 2>err; echo $?", full}, {"{ sleep 1; " + host + " Timeout? 2>err; echo $? >st; } | true; cat st", "Broken pipe"}};
  for (const auto& [script, why] : cases) {
    const std::string status = RunCommand("cd " + ShellQuote(dir_) + " && " + Bounded(60, "sh -c " + ShellQuote(script))), err = ReadFile(dir_ + "/err");
    // Status 1 with the message means the host must report the failed write itself, for --help as
    // for a step, rather than end silently or be killed by SIGPIPE.
    EXPECT_EQ(status + err, "1\ncobalin_host: cannot write to standard output: " + why + "\n"); }
}

TEST_F(SampleHostTest, MalformedCommandLinesExitWithStatusTwoBeforeCreatingAnything) {
  // Among these: a step with neither "?" nor "=", unbalanced parentheses or quotes, text after
  // ")", a name starting with a digit, an unset @env: variable, an unknown option, a bad --events
  // list, a trailing backslash, no step at all, and --list mixed with steps.
  const std::vector<std::string> bad[] = {
      {"Timeout"}, {"Config(APIVersion"}, {"Config(\"x)"}, {"Config(x)y"}, {"9lives?"},
      {"Account=@env:TW_SURELY_UNSET_VARIABLE"}, {"--bogus", "Timeout?"}, {"--events", "a b"},
      {"Config(x\\"}, {}, {"--list", "Timeout?"},
  };
  for (const auto& args : bad) {
    HostRun r = Run(args);
    // Status 2 with empty stdout: the command line is refused before any step runs.
    EXPECT_EQ(r.status, 2) << (args.empty() ? "(no step)" : args.front());
    EXPECT_EQ(r.out, "");
  }
  // The registry file was never created, so parsing ends each of these runs before registration.
  EXPECT_FALSE(std::filesystem::exists(Registry())) << "nothing was registered";
  // --help exits 0 and shows the step syntax, including the indexed setter form.
  HostRun help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Name(i)=value"), std::string::npos);
}

TEST_F(SampleHostTest, EventNamesGivenToTheFilterMustExist) {
  // An unknown event name in the --events filter is a command-line error, status 2 with a one-line
  // reason.
  HostRun r = Run({"--events", "Progress,NoSuchEvent", "Timeout?"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "cobalin_host: the control has no event named \"NoSuchEvent\"\n");
}

// --list shows what the type library holds: every method and property, with the names and types
// of their arguments, then the library's settings and value words.
TEST_F(SampleHostTest, ListShowsTheMembersOfTheTypeInformation) {
  size_t methods = 0;
  // Each member of the events interface is expected as one line of the listing.
  const size_t events = tw::kCobalinEventsInterface.members.size();
  // A read-write property shows up as a get member and a put member sharing one dispid. Counting
  // distinct dispids counts each property once.
  std::set<win::DISPID> properties;  // a get and a put each
  for (const win::DispMember& m : tw::kCobalinInterface.members) {
    if (m.kind == win::DispKind::kMethod) ++methods;
    else properties.insert(m.dispid);
  }
  HostRun r = Run({"--list"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(WithoutRegistration(r.out));
  // Everything from the "Config settings (" header on belongs to the library's own tables. It is
  // cut off so the count covers only the three headers and the member lines.
  lines.erase(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return StartsWith(l, "Config settings ("); }),
              lines.end());
  // Three headers (methods, properties, events) plus one line per method, per property and per
  // event.
  EXPECT_EQ(lines.size(), 3 + methods + properties.size() + events);
  EXPECT_EQ(lines.front(), "methods (" + std::to_string(methods) + ")");
  EXPECT_NE(r.out.find("\nproperties (" + std::to_string(properties.size()) + ")\n"), std::string::npos);
  // Each line is a member's exact rendering: argument names and types, the return type, and the
  // marks "indexed" and "read-only".
  for (const std::string& known : std::vector<std::string>{"  CreateBlob(Blob: string, BlobType: int16, PageBlobSize: variant)",
                            "  Config(ConfigurationString: string): string", "  CreateContainer()",
                            "  BlobName(index: int32): string, indexed", "  Timeout: int16",
                            "  BlobContentLength(index: int32): variant, indexed, read-only",
                            "  Idle: bool, read-only", "events (" + std::to_string(events) + ")",
                            "  FragmentComplete(FragmentNumber: int32, FragmentCount: int32, Interrupt: bool)"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), known), lines.end()) << known;
  }
  // Then the library's own tables: Config settings of every layer, and what numbered values mean.
  const size_t settings = r.out.find("\nConfig settings (");
  for (const char* known : {" Endpoint,", " KeepAlive,", " TcpNoDelay,", " SSLEnabledProtocols,", " CodePage,",
                            "\n  DeleteAction (DeleteBlob): 0 (none), 1 only, 2 include\n"}) {
    EXPECT_NE(r.out.find(known, settings), std::string::npos) << known << r.out;
  }
}

// Against the emulator: a failing request reaches the host as the control's HRESULT with the
// service's text, and event lines show what happened before.
TEST_F(SampleHostTest, ServiceFailureAfterEvents) {
  if (!AzuritePeer::Installed()) {
    // The test skips, or fails where TW_REQUIRE_OR_SKIP requires it, when the emulator is not
    // installed.
    TW_REQUIRE_OR_SKIP("storage emulator not installed in tests/peers/node_modules");
  }
  AzuritePeer azurite;
  if (!azurite.Start()) {
    TW_REQUIRE_OR_SKIP(azurite.error());
  }
  // The key is read through @env:TW_TEST_KEY, which the first Run sets in the environment. It does
  // not appear in the step list.
  const std::vector<std::string> connect = {
      "UseSSL=false", "Account=" + AzuritePeer::account(), "AccessKey=@env:TW_TEST_KEY",
      "Config(Endpoint=" + azurite.endpoint_suffix() + ")", "Container=host-errors"};
  // Indexes: 0 and 1 are the --events option and its list, 2 to 6 are the connection steps, so
  // AccessKey is at 4, and the two CreateContainer steps follow.
  std::vector<std::string> steps = {"--events", "StartTransfer,EndTransfer,Header"};
  steps.insert(steps.end(), connect.begin(), connect.end());
  steps.push_back("CreateContainer()");
  // The second CreateContainer on the same fresh emulator fails because the first one made the
  // container.
  steps.push_back("CreateContainer()");
  HostRun r = Run(steps, "TW_TEST_KEY=" + ShellQuote(AzuritePeer::key()));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(StartsWith(r.err, "error 0x800A")) << r.err;
  EXPECT_NE(r.err.find("ContainerAlreadyExists"), std::string::npos) << r.err;
  // The service's error text is folded into the single stderr line, so exactly one newline
  // appears.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  EXPECT_NE(r.err.find("(at CreateContainer())"), std::string::npos) << r.err;
  // The first CreateContainer's events appear on stdout before the failure. This shows that event
  // lines print as they happen and are not lost when a later step fails.
  EXPECT_NE(r.out.find("event StartTransfer Direction=0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("event Header Field="), std::string::npos) << r.out;

  // A wrong key: the service refuses it.
  steps[4] = "AccessKey=" + std::string(88, 'A');
  steps.back() = "ListContainers()";
  // No env is passed, since this key is written out and does not come from @env.
  HostRun refused = Run(steps);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(StartsWith(refused.err, "error 0x800A")) << refused.err;
  EXPECT_NE(refused.err.find("AuthorizationFailure"), std::string::npos) << refused.err;
}

TEST(MainJob, DemoRoundTripThroughTheEmulator) {
  if (!AzuritePeer::Installed()) {
    TW_REQUIRE_OR_SKIP("storage emulator not installed in tests/peers/node_modules");
  }
  // The demo script needs these tools, so the test skips without them.
  for (const char* tool : {"bash", "sha256sum", "awk", "head"}) {
    if (!testsupport::HaveProgram(tool)) {
      TW_REQUIRE_OR_SKIP(std::string(tool) + " not installed");
    }
  }
  const std::string work = MakeTempDir();
  ASSERT_FALSE(work.empty());
  int status = -1;
  // The demo gets a 900-second bound and runs with --no-setup against this build's folder. Its
  // stderr is merged so failures show the whole log.
  const std::string out = RunCommand(
      Bounded(900, "bash " + ShellQuote(std::string(TW_SOURCE_DIR) + "/scripts/demo") +
                       " --no-setup --build-dir " + ShellQuote(HostDir()) + " --work-dir " + ShellQuote(work)) +
          " 2>&1",
      "", &status);
  EXPECT_EQ(status, 0) << out;

  // The file came back byte for byte.
  const std::string sent = ReadFile(work + "/upload.bin");
  const std::string fetched = ReadFile(work + "/download.bin");
  EXPECT_EQ(sent.size(), kDemoBytes);
  // A plain boolean comparison, so a mismatch does not print two 64 MiB strings.
  EXPECT_TRUE(sent == fetched) << "the downloaded copy differs";

  // The digest is 64 hex characters; RunCommand keeps the trailing newline, hence 65. The search
  // then includes that newline, so the demo's line must end right after the digest.
  const std::string digest = RunCommand("sha256sum " + ShellQuote(work + "/upload.bin") + " | cut -c1-64");
  ASSERT_EQ(digest.size(), 65u) << digest;
  EXPECT_NE(out.find("sha256 match " + digest), std::string::npos) << out;

  // The host's lines: events, the listing, the properties and metadata read back, the deletion.
  const std::string transfer = ReadFile(work + "/transfer.log");
  const std::string cleanup = ReadFile(work + "/cleanup.log");
  // Values keeps the last of each name, so these are the host's final readings in each log.
  auto t = Values(transfer);
  EXPECT_EQ(t["BlobCount"], "1");
  EXPECT_EQ(t["BlobName(0)"], "sample-64mib.bin");
  EXPECT_EQ(t["BlobContentLength(0)"], std::to_string(kDemoBytes));
  auto c = Values(cleanup);
  EXPECT_EQ(c["BlobContentLength(0)"], std::to_string(kDemoBytes));
  EXPECT_EQ(c["MetadataCount"], "2");
  EXPECT_EQ(c["MetadataName(1)"], "sha256");
  // The digest still ends in its newline, so the metadata value gets one appended to compare.
  EXPECT_EQ(c["MetadataValue(1)"] + "\n", digest);
  EXPECT_EQ(c["MetadataValue(0)"], "cobalin demo");
  // By its last reading in the cleanup log, the listing is empty, after the deletion.
  EXPECT_EQ(c["BlobCount"], "0") << "deleted";

  // Progress lines only when the percentage changes, rising to 100 in both directions; the
  // listing's event carries the size as a 64-bit value.
  std::map<std::string, std::vector<int>> percents;
  bool listed = false;
  for (const std::string& line : Lines(transfer)) {
    if (StartsWith(line, "event Progress ")) {
      // atoi turns a missing argument ("<absent>") into 0. Such a line would then fail the
      // strictly rising check unless it came first.
      percents[EventArg(line, "Direction")].push_back(std::atoi(EventArg(line, "PercentDone").c_str()));
      EXPECT_EQ(EventArg(line, "TotalBytes"), std::to_string(kDemoBytes)) << line;
    }
    if (StartsWith(line, "event BlobList ")) {
      listed = true;
      EXPECT_EQ(EventArg(line, "Name"), "sample-64mib.bin");
      EXPECT_EQ(EventArg(line, "ContentLength"), std::to_string(kDemoBytes));
    }
  }
  EXPECT_TRUE(listed) << transfer;
  // Direction "0" and "1" must both have Progress lines, ending at 100.
  for (const char* direction : {"0", "1"}) {
    const std::vector<int>& p = percents[direction];
    ASSERT_FALSE(p.empty()) << "no Progress line for direction " << direction;
    EXPECT_EQ(p.back(), 100);
    // Strictly rising means no line repeats a percentage, which checks that lines print only when
    // the value changes.
    for (size_t i = 1; i < p.size(); ++i) EXPECT_LT(p[i - 1], p[i]) << "direction " << direction;
  }
  EXPECT_NE(cleanup.find("event MetadataList "), std::string::npos) << cleanup;

  // The summary, and the emulator stopped.
  EXPECT_NE(out.find("Summary\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  result     OK\n"), std::string::npos) << out;
  // The demo prints the emulator's port after this text. atoi stops at the first non-digit, so
  // whatever follows the number is ignored.
  const size_t at = out.find("in memory on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const int port = std::atoi(out.c_str() + at + std::string("in memory on 127.0.0.1:").size());
  ASSERT_GT(port, 0);
  // Nothing accepts on the port after the demo, so the demo stopped its emulator.
  EXPECT_FALSE(PortAccepts(port)) << "the emulator still listens on " << port;

  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup cannot fail the test.
  std::filesystem::remove_all(work, ec);
}

// A failing host ends the demo with status 1, and the emulator is stopped all the same.
TEST(MainJob, DemoStopsTheEmulatorWhenTheHostFails) {
  if (!AzuritePeer::Installed()) {
    TW_REQUIRE_OR_SKIP("storage emulator not installed in tests/peers/node_modules");
  }
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A fake cobalin_host in the --build-dir, so the demo runs this script instead of the real host.
  // It prints one error line and exits 1.
  testsupport::WriteFile(dir + "/cobalin_host",
                         "#!/bin/sh\necho 'error 0x800A4E20 refused on purpose' >&2\nexit 1\n");
  // Without the execute bit, the demo could not run the fake host at all.
  ASSERT_EQ(::chmod((dir + "/cobalin_host").c_str(), 0755), 0);
  int status = -1;
  // --size-mib 1 keeps the upload small, because the fake host fails anyway.
  const std::string out = RunCommand(
      Bounded(300, "bash " + ShellQuote(std::string(TW_SOURCE_DIR) + "/scripts/demo") +
                       " --no-setup --size-mib 1 --build-dir " + ShellQuote(dir) + " --work-dir " +
                       ShellQuote(dir + "/work")) +
          " 2>&1",
      "", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("refused on purpose"), std::string::npos) << out;
  // No Summary: the demo stops at the host's failure, yet it must still report and stop the
  // emulator.
  EXPECT_EQ(out.find("Summary"), std::string::npos) << out;
  const size_t at = out.find("in memory on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  const int port = std::atoi(out.c_str() + at + std::string("in memory on 127.0.0.1:").size());
  ASSERT_GT(port, 0);
  EXPECT_FALSE(PortAccepts(port)) << "the emulator still listens on " << port;
  EXPECT_NE(out.find("== emulator stopped"), std::string::npos) << out;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// scripts/emulator as a user starts it, in `dir`: its first lines by their first word ("pid" for
// the shell's own). *script gives its output; SIGTERM to the pid stops it.
std::map<std::string, std::string> StartEmulatorScript(const std::string& dir, const std::string& args,
                                                       FILE** script) {
  // The outer bash echoes its own pid ($$), then execs scripts/emulator in that same process. So
  // the pid it prints is the emulator script's own, and SIGTERM to it reaches the script. stderr
  // is appended to stderr.txt in dir.
  const std::string command = "cd " + ShellQuote(dir) + " && exec bash -c 'echo $$; exec bash \"$0\" --no-setup \"$@\"' " +
                              ShellQuote(std::string(TW_SOURCE_DIR) + "/scripts/emulator") + " " + args +
                              " 2>>stderr.txt";
  *script = popen(command.c_str(), "r");
  // Each line is keyed by its first word, with the rest as the value. The pid line has no blank,
  // so it is stored whole under "pid".
  std::map<std::string, std::string> said;  // first word -> the rest of the line
  char line[512];
  // Reading stops at the "storage" line or at end of output. Later lines stay unread in the pipe.
  // If popen failed, the map comes back empty and *script is null.
  while (*script && said.count("storage") == 0 && std::fgets(line, sizeof(line), *script) != nullptr) {
    std::string text(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t blank = text.find(' ');
    said[blank == std::string::npos ? "pid" : text.substr(0, blank)] =
        blank == std::string::npos ? text : text.substr(blank + 1);
  }
  return said;
}

// The README's examples (its "sh" blocks) as written, in a folder where build/release is this
// build: those without PORT first (one makes the certificate), then the others against the
// emulators started as the README says, over HTTPS for UseSSL=true. SIGTERM stops them.
TEST(MainJob, EmulatorScriptServesTheHostsExamples) {
  if (!AzuritePeer::Installed()) {
    TW_REQUIRE_OR_SKIP("storage emulator not installed in tests/peers/node_modules");
  }
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  // A 300,000-byte file for the README's upload examples. The printed listing later checks "300000
  // bytes".
  testsupport::WriteFile(dir + "/holiday.jpg", testsupport::RandomBytes(300000, 7));
  std::filesystem::create_directories(dir + "/build");
  // The README's commands refer to build/release; the symlink makes that path this build's host
  // folder.
  std::filesystem::create_directory_symlink(HostDir(), dir + "/build/release");
  const std::string readme = ReadFile(std::string(TW_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  // Each block runs from just after "```sh\n" (6 characters) to the newline before the closing
  // fence. "```sh\necho hi\n```" gives "echo hi\n".
  for (size_t at = readme.find("```sh\n"); at != std::string::npos; at = readme.find("```sh\n", at + 1)) {
    blocks.push_back(readme.substr(at + 6, readme.find("\n```", at) + 1 - at - 6));
  }
  // Later checks assume at least five sh blocks.
  ASSERT_GE(blocks.size(), 5u);
  // The C++ example as example.cc, built against the checkout's headers as from its folder.
  const size_t cpp = readme.find("```cpp\n");
  ASSERT_NE(cpp, std::string::npos);
  // The cpp block is cut the same way, skipping the 7 characters of "```cpp\n".
  testsupport::WriteFile(dir + "/example.cc", readme.substr(cpp + 7, readme.find("\n```", cpp) + 1 - cpp - 7));
  // The source folders are linked beside example.cc, so its includes resolve as they would in the
  // checkout.
  for (const char* folder : {"certs", "control", "foundation", "platform"})
    std::filesystem::create_directory_symlink(std::string(TW_SOURCE_DIR) + "/" + folder, dir + "/" + folder);
  std::string printed;
  // Every "PORT" in the block becomes the given emulator port. Blocks without PORT get 0, which
  // never appears in them.
  auto run = [&](std::string block, int port) {
    for (size_t at; (at = block.find("PORT")) != std::string::npos;) block.replace(at, 4, std::to_string(port));
    // The C++ example under valgrind, whose findings fail the block.
    if (const size_t at = block.find("\n./example "); at != std::string::npos) {
      EXPECT_TRUE(testsupport::HaveProgram("valgrind") || !testsupport::UnderCi()) << "no valgrind";
      // With --error-exitcode=99, any valgrind finding gives a nonzero status, which fails the
      // EXPECT below.
      if (testsupport::HaveProgram("valgrind")) block.insert(at + 1, "valgrind -q --error-exitcode=99 ");
    }
    int status = -1;
    // The block is bash's standard input under -euo pipefail, so any failing command, unset
    // variable or failing pipe stage fails the whole block. All output accumulates in printed for
    // the checks at the end.
    printed += RunCommand("cd " + ShellQuote(dir) + " && TW_REGISTRY_FILE=registry.txt TW_DEMO_ACCESS_KEY=" +
                              ShellQuote(AzuritePeer::key()) + " " + Bounded(120, "bash -euo pipefail") + " 2>&1",
                          block, &status);
    EXPECT_EQ(status, 0) << block << printed;
  };
  for (const std::string& b : blocks) {
    // Blocks without PORT run first, so the certificate they make exists before the TLS emulator
    // starts with it.
    if (b.find("PORT") == std::string::npos) run(b, 0);
  }
  FILE* scripts[2] = {};
  auto said = StartEmulatorScript(dir, "", &scripts[0]);
  // The second emulator serves HTTPS with the server.pem and server.key made by a block run above.
  auto tls = StartEmulatorScript(dir, "--cert server.pem --key server.key", &scripts[1]);
  // The ports are taken from the scripts' "port" lines. atoi gives 0 if a line is missing.
  const int ports[2] = {std::atoi(said["port"].c_str()), std::atoi(tls["port"].c_str())};
  EXPECT_EQ(said["endpoint"], "\"Config(Endpoint=.localhost:" + std::to_string(ports[0]) + ")\"");
  EXPECT_EQ(said["export"], "TW_DEMO_ACCESS_KEY='" + AzuritePeer::key() + "'");
  // Each example works a second time, but for the one said to run once.
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& b : blocks) {
      if (b.find("PORT") == std::string::npos || (pass == 1 && b.starts_with("# once"))) continue;
      // The bool index picks the TLS emulator (1) for blocks that set UseSSL=true, else the plain
      // one (0).
      run(b, ports[b.find("UseSSL=true") != std::string::npos]);
    }
  }
  for (int i = 0; i < 2; ++i) {
    const int pid = std::atoi((i == 0 ? said : tls)["pid"].c_str());
    // SIGTERM stops each emulator script; pclose then waits for it to exit and closes the pipe.
    if (pid > 0) ::kill(pid, SIGTERM);
    if (scripts[i] != nullptr) pclose(scripts[i]);
  }
  for (const char* expected : {"\n  CreateBlob(Blob: string, BlobType: int16, PageBlobSize: variant)\n",
                               "\nBlobCount = 1\nBlobName(0) = holiday.jpg\n", "\nContainerName(0) = secure\n",
                               "ContainerName(0) = photos\n", "\nMetadataValue(0) = Aeroskobing\ncopy.jpg is holiday.jpg\n",
                               "\nMetadataValue(0) = \u00c6r\u00f8sk\u00f8bing\n", "\nlisted day1.txt\nlisted day2.txt\n",
                               "\nlisted day3.txt\nlisted holiday.jpg\n", "listed cpp.txt, 16 bytes\n",
                               "\npage 1 ends, more to come\nlisted holiday.jpg, 300000 bytes\n", "cpp-copy.txt is cpp.txt\n",
                               "GetBlob(no-such-blob.txt) failed: 0x800A5079 Server Error [BlobNotFound]",
                               "\nthe upload of changed.jpg failed\nbackup.jpg keeps the MD5 of holiday.jpg\n"}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << expected << printed;
  }
  // rfind and find differ only if "BlobCount = 1\n" appears at least twice, once from the SAS
  // example's own listing.
  EXPECT_NE(printed.rfind("BlobCount = 1\n"), printed.find("BlobCount = 1\n")) << "the SAS run lists too";
  // Both emulators must have stopped listening, and the script's "emulator stopped" note must be
  // in stderr.txt.
  for (int port : ports) EXPECT_FALSE(PortAccepts(port)) << "the emulator still listens on " << port;
  EXPECT_NE(ReadFile(dir + "/stderr.txt").find("emulator stopped"), std::string::npos);
  RemoveTempDir(dir);
}

// The host with the emulator's account and key and `steps`, under a terminal of its own when
// asked; its standard output and error together.
std::string RunHostAt(const std::string& dir, const std::string& steps, bool terminal = false,
                      const std::string& under = "") {
  // The access key is written out in the step list, not read through @env.
  const std::string host = ShellQuote(TW_COBALIN_HOST) + " Account=devstoreaccount1 AccessKey=" +
                           AzuritePeer::key() + " " + steps;
  // Everything after exec 2>&1 has stderr merged into stdout, and stdin comes from /dev/null. With
  // terminal, script -qec runs the host on a pseudo-terminal and sends its typescript to
  // /dev/null. Otherwise `under` is put before the host, such as the unshare prefix. steps is
  // shell text, so callers quote it.
  return RunCommand("cd " + ShellQuote(dir) + " && exec 2>&1 </dev/null && TW_REGISTRY_FILE=registry.txt " +
                    Bounded(120, terminal ? "script -qec " + ShellQuote(host) + " /dev/null" : under + host));
}

// A request that fails on its way names where it went, and an answer of the service its URL; a
// handshake with a plain-http port says so when the engine saw bytes that are no TLS, a refused
// certificate why. A proxy or firewall that fails is named instead, a local file says what is
// wrong with it (another process writing it, a full disk), and a failed encrypted download names
// the file it keeps.
TEST(MainJob, HostNamesWhereAFailedRequestWent) {
  AzuritePeer azurite, wrong_name;
  TinyproxyPeer proxy;
  proxy.SetCredentials("user", "secret");
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  // The second emulator serves TLS with a chain issued for "wronghost", so the host's name check
  // refuses its certificate.
  if (pki.ok()) wrong_name.UseTls(pki.Chain("wronghost"), pki.Key("wronghost"), pki.Cert("root"));
  if (!AzuritePeer::Installed() || !pki.ok() || !azurite.Start() || !wrong_name.Start() || !proxy.Start()) {
    TW_REQUIRE_OR_SKIP("storage emulator, test PKI or tinyproxy: " + azurite.error() + pki.error() + proxy.error());
  }
  // setenv in this process is inherited by every host the cases start, so they read certificate
  // stores from the test PKI.
  setenv(win::kCertStoresVariable, pki.store_dir().c_str(), 1);
  // Connections to it complete in the backlog and get no answer.
  const int silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel choose a free port on loopback.
  sockaddr_in a{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  socklen_t len = sizeof a;
  // The bitwise OR is 0 only when bind and listen both return 0.
  ASSERT_EQ(::bind(silent_fd, reinterpret_cast<sockaddr*>(&a), len) | ::listen(silent_fd, 8), 0);
  ::getsockname(silent_fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = std::to_string(ntohs(a.sin_port));
  const std::string closed = std::to_string(testsupport::ClosedPort());
  const std::string at = "devstoreaccount1.blob.localhost:";
  const std::string emulator = "'Config(Endpoint=" + azurite.endpoint_suffix() + ")'";
  const std::string port = std::to_string(azurite.port());
  const std::string tls = std::to_string(wrong_name.port()), via = std::to_string(proxy.port());
  const std::string upload = " LocalFile=up.bin 'CreateBlob(b,0,0)' LocalFile=down.bin";
  // The host in a mount namespace of its own with a 1 MiB file system at full/.
  const std::string on_small_disk = std::string(::geteuid() == 0 ? "unshare -m" : "unshare -mr") +
                                    " sh -c 'mount -t tmpfs -o size=1m tmpfs full && exec \"$0\" \"$@\"' ";
  struct Case {
    // place is the text expected in the last parentheses before " (at call)". call defaults to
    // ListBlobs(), and under is an optional prefix for the host.
    std::string steps, place, call = "ListBlobs()", under = "";
  };
  // The Container= in a case's steps overrides the "Container=c" put before every case. Listing
  // the missing container c on the emulator gives a service answer, so the place names its URL;
  // with LogLevel=0 the expected place has no path.
  const Case cases[] = {
      {"UseSSL=false 'Config(Endpoint=.localhost:" + closed + ")'", "talking to http://" + at + closed},
      {"UseSSL=false 'Config(LogLevel=0)' 'Config(Endpoint=.localhost:" + closed + ")'", "talking to http://" + at + closed},
      {"UseSSL=false 'Config(Endpoint=.nosuchhost.invalid)'", "talking to http://devstoreaccount1.blob.nosuchhost.invalid:80"},
      {"UseSSL=false Timeout=1 'Config(Endpoint=.localhost:" + silent + ")'", "talking to http://" + at + silent},
      {"UseSSL=true " + emulator, "talking to https://" + at + port},
      {"UseSSL=true 'Config(UseInternalSecurityAPI=true)' " + emulator,
       "talking to https://" + at + port + ", whose answer is not TLS: is UseSSL right for this port?"},
      {"UseSSL=false " + emulator, "from http://" + at + port + "/c"},
      {"UseSSL=false 'Config(LogLevel=0)' " + emulator, "from http://" + at + port},
      {"UseSSL=false " + emulator + " Container=copies 'CreateContainer()'",
       "from http://" + at + port + "/copies/dest, copying http://" + at + port + "/copies/missing", "CopyBlob(missing,dest,)"},
      {"UseSSL=true 'Config(Endpoint=.localhost:" + tls + ")'",
       "talking to https://" + at + tls + ", whose certificate \"C=US, O=Tarnwick Tests, CN=wrong.example\" was refused: "
       "[0x800b010f] The certificate's CN name does not match the passed value."},
      {"UseSSL=false ProxyServer=127.0.0.1 ProxyPort=" + via + " " + emulator, "from proxy 127.0.0.1:" + via},
      {"UseSSL=true ProxyServer=127.0.0.1 ProxyPort=" + via + " " + emulator, "talking to proxy 127.0.0.1:" + via},
      {"UseSSL=false FirewallType=1 FirewallHost=127.0.0.1 FirewallPort=" + via + " " + emulator,
       "talking to firewall 127.0.0.1:" + via},
      {"LocalFile=missing.bin", "missing.bin: No such file or directory", "CreateBlob(b,0,0)"},
      {"LocalFile=.", ".: Is a directory", "CreateBlob(b,0,0)"},
      {"LocalFile='q\"missing.bin'", "q\"missing.bin: No such file or directory", "CreateBlob(b,0,0)"},
      {"UseSSL=false " + emulator + " Container=readonly 'CreateContainer()'" + upload + " Overwrite=true LocalFile=readonly.bin",
       "readonly.bin: Permission denied", "GetBlob(b)"},
      {"UseSSL=false " + emulator + " Container=enc 'CreateContainer()'" + upload + " EncryptionPassword=pw 'Config(DownloadTempFile=part.tmp)'",
       "download kept in DownloadTempFile part.tmp, 4096 bytes", "GetBlob(b)"},
      {"UseSSL=false " + emulator + " Container=held 'CreateContainer()'" + upload + " Overwrite=true LocalFile=held.bin",
       "held.bin is in use by another process", "GetBlob(b)"},
      {"UseSSL=false " + emulator + " Container=full 'CreateContainer()' LocalFile=big.bin 'CreateBlob(b,0,0)' LocalFile=full/down.bin",
       "full/down.bin: No space left on device", "GetBlob(b)", on_small_disk},
  };
  const std::string dir = MakeTempDir();
  testsupport::WriteFile(dir + "/up.bin", testsupport::RandomBytes(4096, 9));
  testsupport::WriteFile(dir + "/big.bin", testsupport::RandomBytes(2u << 20, 9));
  // An empty file with mode 0444, so the download into readonly.bin is expected to fail with
  // "Permission denied".
  testsupport::WriteFile(dir + "/readonly.bin", "");
  ::chmod((dir + "/readonly.bin").c_str(), 0444);
  std::filesystem::create_directory(dir + "/full");
  // This process writes held.bin throughout, sharing it with no one.
  const win::HANDLE writer = win::CreateFileA((dir + "/held.bin").c_str(), win::GENERIC_WRITE, 0, nullptr,
                                              win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, win::INVALID_HANDLE_VALUE);
  // A probe of the mount prefix. Only if it prints "ok" do the cases that need it run; elsewhere
  // they are skipped, and under CI a skip fails.
  const bool can_mount = RunCommand("cd " + ShellQuote(dir) + " && " + on_small_disk + "echo ok 2>&1") == "ok\n";
  for (const Case& c : cases) {
    if (!c.under.empty() && !can_mount) {
      EXPECT_FALSE(testsupport::UnderCi()) << "no mount namespace with a tmpfs: " << c.place;
      continue;
    }
    // stdout goes to /dev/null, so err holds only the merged stderr, and its last line must be the
    // step's error.
    const std::string err = RunHostAt(dir, "Container=c " + c.steps + " '" + c.call + "' >/dev/null", false, c.under);
    const std::string at_call = " (at " + c.call + ")\n";
    EXPECT_TRUE(err.ends_with(" (" + c.place + ")" + at_call)) << c.steps << ": " << err;
  }
  ::close(silent_fd);
  win::CloseHandle(writer);
  RemoveTempDir(dir);
}

// A name reaches its file (backslash, "?" and all) as LocalFile, TempPath and DownloadTempFile, never
// the file a home-platform reading would reach, or it is refused clearly; a special file at once.
TEST(MainJob, HostReachesTheFileOfTheNameGiven) {
  AzuritePeer azurite;
  if (!AzuritePeer::Installed() || !azurite.Start()) TW_REQUIRE_OR_SKIP("storage emulator: " + azurite.error());
  namespace fs = std::filesystem;
  // decoy is the file another reading of the name would reach; it must keep "decoy". refused_modes
  // is a bit mask of the three modes, default 7 for all. Longest's 2 (1 << 1) refuses only
  // TempPath mode, where a temporary name is added inside the folder. settings is put before the
  // mode's steps.
  struct Case { std::string name, file, decoy = ""; const char* refused = nullptr; int refused_modes = 7; std::string settings = ""; };
  const Case cases[] = {{"Backslash", "f\\x.txt", "f/x.txt"}, {"Question", "f?x.txt"}, {"Star", "f*x.txt"}, {"Less", "f<x.txt"},
                        {"Greater", "f>x.txt"}, {"Bar", "f|x.txt"}, {"Quote", "f\"x.txt"}, {"Tab", "f\tx.txt"},
                        {"NotUtf8", "r\xffx.txt", "r\xef\xbf\xbdx.txt", "not UTF-8 text"},
                        // A temporary name in a folder keeps to the home platform's 260 characters.
                        {"Longest", std::string(251, 'n') + ".txt", "", "would be longer than 259 characters", 2},
                        {"CodePage1252", "t\xc3\xabmp", "", nullptr, 0, "'Config(CodePage=1252)' "}};
  const std::string plain = testsupport::RandomBytes(3000, 7), data = testsupport::RandomBytes(2000, 8), root = MakeTempDir();
  int n = 0;
  // Each call raises n, so the container "c<n>00" is new for every run: the first is c100. The
  // status is put before the output so the checks can test it with starts_with.
  const auto run = [&](const std::string& dir, const std::string& steps, const std::string& before = "") {
    int status = -1;
    const std::string out = RunCommand("cd " + ShellQuote(dir) + " && " + before + "TW_REGISTRY_FILE=../registry.txt " +
                                       Bounded(60, ShellQuote(TW_COBALIN_HOST) + " Account=devstoreaccount1 AccessKey=" + AzuritePeer::key() +
                                                       " UseSSL=false 'Config(Endpoint=" + azurite.endpoint_suffix() + ")' Container=c" +
                                                       std::to_string(++n) + "00 'CreateContainer()' " + steps) + " 2>&1", "", &status);
    return std::to_string(status) + " " + out;
  };
  for (const Case& c : cases) {
    std::string in_call;  // the name as an argument of a method
    // Inside a quoted method argument, '"' and '\' need a backslash, so f\x.txt becomes f\\x.txt.
    for (char ch : c.file) in_call += (ch == '"' || ch == '\\' ? "\\" : "") + std::string(1, ch);
    const std::string file = ShellQuote(c.file), encrypted = " EncryptionPassword=pw Overwrite=true LocalFile=plain.bin 'CreateBlob(p,0,0)' ";
    // Mode 0 uploads the named file as b and later downloads p into it, so it must end as plain.
    // Mode 1 creates the name as a folder and makes it TempPath for an encrypted upload and
    // download. Mode 2 makes the name the DownloadTempFile of an encrypted download.
    const std::string modes[] = {"LocalFile=" + file + " 'CreateBlob(b,0,0)' Overwrite=true LocalFile=plain.bin 'CreateBlob(p,0,0)' LocalFile=" +
                                     file + " 'GetBlob(p)' LocalFile=copy.bin 'GetBlob(b)'",
                                 ShellQuote("Config(\"TempPath=" + in_call + "\")") + encrypted + "LocalFile=copy.bin 'GetBlob(p)'",
                                 encrypted + ShellQuote("Config(\"DownloadTempFile=" + in_call + "\")") + " LocalFile=copy.bin 'GetBlob(p)'"};
    for (int mode = 0; mode < 3; ++mode) {
      // dir uses n before run raises it, so every mode of every case gets a fresh folder.
      const std::string dir = root + "/" + std::to_string(n), name = dir + "/" + c.file;
      fs::create_directories(dir + "/f"), testsupport::WriteFile(dir + "/plain.bin", plain), testsupport::WriteFile(dir + "/copy.bin", "old");
      if (!c.decoy.empty()) testsupport::WriteFile(dir + "/" + c.decoy, "decoy");
      // Mode 1 needs the name as a folder. Mode 0 needs the data to upload, and mode 2 an "old"
      // file that must be gone after a decrypted download.
      mode == 1 ? (void)fs::create_directory(name) : testsupport::WriteFile(name, mode == 0 ? data : "old");
      const std::string out = run(dir, c.settings + modes[mode]), what = c.name + " mode " + std::to_string(mode) + ": " + out;
      // For Longest in mode 1: (2 & (1 << 1)) is nonzero, so refused. In modes 0 and 2 the bit is
      // clear and the run must succeed.
      const bool refused = c.refused != nullptr && (c.refused_modes & (1 << mode));
      EXPECT_TRUE(refused ? !out.starts_with("0 ") && out.find(c.refused) != std::string::npos : out.starts_with("0 ")) << what;
      // A refused run never downloads, so copy.bin keeps "old". Mode 0 fetches blob b (data); the
      // others fetch decrypted p (plain).
      EXPECT_TRUE(ReadFile(dir + "/copy.bin") == (refused ? "old" : mode == 0 ? data : plain)) << what;
      // The upload's source gets the other blob; a decrypted download's temporary file is gone.
      EXPECT_TRUE(mode == 1 ? fs::is_empty(name) : mode == 0 ? ReadFile(name) == (refused ? data : plain) : fs::exists(name) == refused) << what;
      EXPECT_TRUE(c.decoy.empty() || ReadFile(dir + "/" + c.decoy) == "decoy") << what;
      // No file ending in .TMP may be left in the folder by any mode.
      for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".TMP") << what;
    }
  }
  const std::string get = "LocalFile=plain.bin 'CreateBlob(b,0,0)' Overwrite=true LocalFile=";
  // Each row is a shell prefix, the steps, and the reason expected in the output. A pipe on stdin,
  // a fifo, a device and a dangling symlink are each refused at once with status 1.
  const std::string specials[][3] = {{"printf data | ", "LocalFile=/dev/stdin 'CreateBlob(p,0,0)'", "\"/dev/stdin\" for reading: it is a pipe"},
                                     {"mkfifo fifo && ", "LocalFile=fifo 'CreateBlob(p,0,0)'", "\"fifo\" for reading: it is a pipe"},
                                     {"", get + "/dev/null 'GetBlob(b)'", "\"/dev/null\" for writing: it is a device"},
                                     {"mkfifo fifo && ", get + "fifo 'GetBlob(b)'", "\"fifo\" for writing: it is a pipe"},
                                     {"ln -s gone/x link && ", get + "link 'GetBlob(b)'", "(link: symbolic link to gone/x, which does not exist)"}};
  for (const auto& [before, steps, reason] : specials) {
    // The comma operator runs these in order: make the folder, write plain.bin, then run.
    const std::string dir = root + "/special" + std::to_string(n), out = (fs::create_directory(dir), testsupport::WriteFile(dir + "/plain.bin", plain), run(dir, steps, before));
    EXPECT_TRUE(out.starts_with("1 ") && out.find(reason) != std::string::npos) << out;
  }
  RemoveTempDir(root);
}

// Under --keep-going a setting step that is refused or fails stops the methods after it, so no upload or
// download runs with the value from before; a value holding NUL bytes prints whole, or fails under --values0.
TEST(MainJob, HostRunsNoMethodAfterAFailedSetting) {
  AzuritePeer azurite;
  if (!AzuritePeer::Installed() || !azurite.Start()) TW_REQUIRE_OR_SKIP("storage emulator: " + azurite.error());
  const std::string dir = MakeTempDir(), setup = "UseSSL=false 'Config(Endpoint=" + azurite.endpoint_suffix() + ")' Container=keepgoing ";
  // a.bin is 8 bytes with a NUL and a newline inside. keep.bin's "keep" must survive every case.
  testsupport::WriteFile(dir + "/a.bin", std::string("ab\0cd\nef", 8)), testsupport::WriteFile(dir + "/keep.bin", "keep");
  // Setup: the container and blob a, which each case then tries to download.
  RunHostAt(dir, setup + "'CreateContainer()' LocalFile=a.bin 'CreateBlob(a,0,0)'");
  // Each step is one that fails: a non-UTF-8 value made by printf's \377, an unparsable number, an
  // unknown property name, a refused Config value, and an unset @env: variable.
  const std::pair<std::string, std::string> cases[] = {{"NotUtf8Value", "\"LocalFile=$(printf 'n\\377')\""}, {"BadNumber", "StartByte=abc"},
      {"UnknownProperty", "LocalFil=n.bin"}, {"RefusedConfig", "'Config(CodePage=12345)'"}, {"UnsetVariable", "LocalFile=@env:TW_UNSET_X"}};
  for (const auto& [name, step] : cases) {
    // "; echo status $?" is shell text after the host, so the output ends with the host's exit
    // status.
    const std::string out = RunHostAt(dir, "--keep-going " + setup + "Overwrite=true LocalFile=keep.bin " + step + " 'CreateBlob(b,0,0)' 'GetBlob(a)'; echo status $?");
    EXPECT_FALSE(out.ends_with("status 0\n")) << name << ": " << out;
    // UnsetVariable is a command-line error (status 2), so no step runs and no per-step error is
    // printed. The others run and report the skipped GetBlob.
    EXPECT_TRUE(name == "UnsetVariable" || out.find("failed. (at GetBlob(a))\nstatus 1") != std::string::npos) << name << ": " << out;
    EXPECT_EQ(ReadFile(dir + "/keep.bin"), "keep") << name;
  }
  // Only blob a is listed, so no CreateBlob(b) ran after a failed setting.
  EXPECT_NE(RunHostAt(dir, setup + "'ListBlobs()' BlobCount?").find("BlobCount = 1\n"), std::string::npos) << "no blob b";
  // "BlobData = " (11) plus the 8 bytes plus a newline gives 20 bytes, NUL included.
  EXPECT_EQ(RunHostAt(dir, setup + "'GetBlob(a)' BlobData?"), std::string("BlobData = ab\0cd\nef\n", 20));
  // With --values0, a NUL would end the value early, so the host fails that step with status 1.
  EXPECT_EQ(RunHostAt(dir, "--values0 " + setup + "'GetBlob(a)' BlobData?; echo $?"),
            "error 0x80004005 The value holds a NUL byte, which --values0 cannot show. (at BlobData)\n1\n");
  RemoveTempDir(dir);
}

// SIGTERM during an upload ends it through the control's Interrupt, and no further step runs.
TEST(MainJob, HostInterruptsTheRunningMethodOnSigterm) {
  AzuritePeer azurite;
  if (!AzuritePeer::Installed() || !azurite.Start()) TW_REQUIRE_OR_SKIP("storage emulator: " + azurite.error());
  const std::string dir = MakeTempDir();
  // 64 MiB, so the upload is still running when the first Progress line appears.
  testsupport::WriteFile(dir + "/up.bin", testsupport::RandomBytes(64u << 20, 5));
  // The host runs in the background. The loop waits until a Progress event is in out.txt, or until
  // the host has exited, then sends TERM; wait returns its status.
  const std::string script = "TW_REGISTRY_FILE=registry.txt " + ShellQuote(TW_COBALIN_HOST) + " Account=devstoreaccount1 AccessKey=" +
                             AzuritePeer::key() + " --no-bar --events Progress UseSSL=false 'Config(Endpoint=" + azurite.endpoint_suffix() +
                             ")' Container=sig 'CreateContainer()' LocalFile=up.bin 'CreateBlob(up,0,0)' Timeout? >out.txt 2>err.txt & p=$!;"
                             " until grep -q 'event Progress' out.txt || ! kill -0 $p; do sleep 0.05; done; kill -TERM $p; wait $p;"
                             " echo status $?; cat err.txt";
  const std::string out = RunCommand("cd " + ShellQuote(dir) + " && " + Bounded(120, "sh -c " + ShellQuote(script)));
  // 143 is 128 + SIGTERM's 15. The error names the request in flight and the step, and Timeout?
  // after it never runs.
  EXPECT_EQ(out, "status 143\nerror 0x800A4F4E Interrupted. (talking to http://devstoreaccount1.blob.localhost:" +
                     std::to_string(azurite.port()) + ") (at CreateBlob(up,0,0))\n");
  RemoveTempDir(dir);
}

// SIGTERM while a request waits for a server that never answers (no event, no Timeout) ends it at once.
TEST(MainJob, HostInterruptsAWaitWithoutEventsOnSigterm) {
  using testsupport::ScriptedPeer;
  const std::string dir = MakeTempDir();
  // The peer reads a request, touches "asked" and sends nothing, then waits for 2^40 bytes, so the
  // host's request is never answered.
  ScriptedPeer silent({ScriptedPeer::WaitRequest(), ScriptedPeer::SendFn([dir](const std::string&) { testsupport::WriteFile(dir + "/asked", ""); return std::string(); }),
                       ScriptedPeer::WaitBytes(size_t{1} << 40)});
  ASSERT_TRUE(silent.Start());
  const std::string port = std::to_string(silent.port());
  const std::string script = "TW_REGISTRY_FILE=registry.txt " + ShellQuote(TW_COBALIN_HOST) + " Account=acct AccessKey=" + AzuritePeer::key() +
                             " UseSSL=false Timeout=0 'Config(Endpoint=.localhost:" + port + ")' Container=c 'GetBlobInfo(b)' >/dev/null 2>err.txt & p=$!;"
                             " until [ -e asked ] || ! kill -0 $p; do sleep 0.05; done; kill -TERM $p; wait $p; echo status $?; cat err.txt";
  EXPECT_EQ(RunCommand("cd " + ShellQuote(dir) + " && " + Bounded(60, "sh -c " + ShellQuote(script))),
            "status 143\nerror 0x800A4F4E Interrupted. (talking to http://acct.blob.localhost:" + port + ") (at GetBlobInfo(b))\n");
  RemoveTempDir(dir);
}

// A hang-up, a broken pipe or an alarm ends a waiting download as SIGTERM does: old file kept, no temporary file left.
TEST(MainJob, HostEndsADownloadOnHangUpBrokenPipeOrAlarm) {
  // Expected statuses are 128 + signal number: 129, 141 and 142 on Linux.
  for (const auto& [name, sig] : {std::pair{"HUP", SIGHUP}, std::pair{"PIPE", SIGPIPE}, std::pair{"ALRM", SIGALRM}}) {
    const std::string dir = MakeTempDir();
    testsupport::ScriptedPeer silent({testsupport::ScriptedPeer::WaitRequest(), testsupport::ScriptedPeer::SendFn([dir](const std::string&) { testsupport::WriteFile(dir + "/asked", ""); return std::string(); }), testsupport::ScriptedPeer::WaitBytes(size_t{1} << 40)});
    ASSERT_TRUE(silent.Start()) << name;
    // f.bin holds "old" before the download. "ls | grep TMP" prints any temporary file left
    // behind, and the expected output ends with "old\n", so none may be left.
    const std::string port = std::to_string(silent.port()), script = "echo old >f.bin; TW_REGISTRY_FILE=registry.txt " + ShellQuote(TW_COBALIN_HOST) + " Account=acct AccessKey=" + AzuritePeer::key() + " UseSSL=false Timeout=0 'Config(Endpoint=.localhost:" + port + ")' Container=c LocalFile=f.bin Overwrite=true 'GetBlob(b)' >/dev/null 2>err.txt & p=$!; until [ -e asked ] || ! kill -0 $p; do sleep 0.05; done; kill -" + name + " $p; wait $p; echo status $?; cat err.txt f.bin; ls | grep TMP";
    EXPECT_EQ(RunCommand("cd " + ShellQuote(dir) + " && " + Bounded(60, "sh -c " + ShellQuote(script))), "status " + std::to_string(128 + sig) + "\nerror 0x800A4F4E Interrupted. (talking to http://acct.blob.localhost:" + port + ") (at GetBlob(b))\nold\n") << name;
    RemoveTempDir(dir);
  }
}

// By default the host prints what the steps ask for and, on a terminal, the progress bar;
// --events picks event lines and --no-bar leaves the bar out.
TEST(MainJob, HostPrintsEventsAndTheBarAsAsked) {
  AzuritePeer azurite;
  if (!AzuritePeer::Installed() || !testsupport::HaveProgram("script") || !azurite.Start()) {
    TW_REQUIRE_OR_SKIP("storage emulator or script (util-linux) not there: " + azurite.error());
  }
  const std::string dir = MakeTempDir();
  // 4 MiB upload, enough for progress during the transfer.
  testsupport::WriteFile(dir + "/up.bin", testsupport::RandomBytes(4u << 20, 3));
  struct Case {
    const char* options;
    bool bar, progress_lines, other_events;
  };
  // Per case: whether the bar, Progress lines and other event lines are expected. With --events
  // all and the bar on, the table expects StartTransfer lines but no Progress lines.
  const Case cases[] = {{"", true, false, false},
                     {"--events none", true, false, false},
                     {"--no-bar", false, false, false},
                     {"--no-bar --events Progress", false, true, false},
                     {"--events all", true, false, true}};
  for (const Case& c : cases) {
    // Each run gets a pseudo-terminal, so the bar can show.
    const std::string out = RunHostAt(dir, std::string(c.options) + " UseSSL=false 'Config(Endpoint=" +
                                               azurite.endpoint_suffix() + ")' Container=bar 'CreateContainer()'" +
                                               " LocalFile=up.bin 'CreateBlob(up,0,0)' 'DeleteContainer()' Timeout?",
                                      true);
    EXPECT_NE(out.find("Timeout = 60"), std::string::npos) << c.options << ": " << out;
    // "upload   [" is the start of the bar's upload line.
    EXPECT_EQ(out.find("upload   [") != std::string::npos, c.bar) << c.options;
    EXPECT_EQ(out.find("event Progress ") != std::string::npos, c.progress_lines) << c.options;
    EXPECT_EQ(out.find("event StartTransfer ") != std::string::npos, c.other_events) << c.options;
  }
  RemoveTempDir(dir);
}

#else

TEST(MainJob, DemoRoundTripThroughTheEmulator) {
  // Without the host, this test only reports the skip or failure TW_REQUIRE_OR_SKIP decides.
  TW_REQUIRE_OR_SKIP("cobalin_host is not built (examples/CMakeLists.txt)");
}

#endif

}  // namespace
