// The control's events: every event of the client converted and delivered by reference to the
// connected sinks, answers written back, sinks that come and go during an event, event-time
// bytes, and the calls a handler may and may not make while the emulator serves a request.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "control/com_error.h"
#include "platform/codepage.h"
#include "tests/control/control_test_support.h"
#include "tests/control/emulator_fixture.h"
#include "tests/peers/azurite_peer.h"
#include "tests/support/test_support.h"

namespace {

using controltest::Control;
using win::HRESULT;
using controltest::DispResult;
using controltest::EventArg;
using controltest::EventRecorder;
using testsupport::AzuritePeer;

// Turns an unsigned 32-bit literal into an HRESULT, so the expected error codes below can be
// written as hex constants.
win::HRESULT Hr(uint32_t value) { return win::HResultOf(value); }

// The values of one event as the client hands them over: one pointer per argument. Copies
// point at their own values.
class ClientArgs {
 public:
  // Stores the text and records its kind and slot in order_, so span() can list it among the other
  // values in the order the calls were made.
  ClientArgs& T(const std::string& text) {
    texts_.push_back(text);
    order_.push_back({'t', texts_.size() - 1});
    return *this;
  }
  ClientArgs& I(int32_t value) {
    ints_.push_back(value);
    order_.push_back({'i', ints_.size() - 1});
    return *this;
  }
  ClientArgs& L(int64_t value) {
    longs_.push_back(value);
    order_.push_back({'l', longs_.size() - 1});
    return *this;
  }
  // A byte block: the bytes, then their length.
  ClientArgs& B(const std::string& bytes) {
    T(bytes);
    return I(static_cast<int32_t>(bytes.size()));
  }
  // Rebuilds every pointer from order_ on each call, so a ClientArgs copied into a container hands
  // out addresses in its own storage. Texts pass their data() buffer. The returned span views
  // pointers_ and stays valid until the next call.
  std::span<void* const> span() {
    pointers_.clear();
    // For example, T("a").I(1).T("b") leaves order_ as {t,0}, {i,0}, {t,1}, and the span holds
    // texts_[0], &ints_[0] and texts_[1] in that order.
    for (const auto& [kind, k] : order_) {
      pointers_.push_back(kind == 't'   ? static_cast<void*>(texts_[k].data())
                          : kind == 'i' ? static_cast<void*>(&ints_[k])
                                        : static_cast<void*>(&longs_[k]));
    }
    return pointers_;
  }
  // Hands out a reference into ints_, so a test can read an answer the control wrote back through
  // the last int pointer, such as the accept flag that ends SSLServerAuthentication.
  int32_t& last_int() { return ints_.back(); }

 private:
  // Deques, because push_back on a deque never moves the elements already stored, so pointers from
  // an earlier span() and references from last_int() survive later appends.
  std::deque<std::string> texts_;
  std::deque<int32_t> ints_;
  std::deque<int64_t> longs_;
  // One entry per argument: a kind character, 't', 'i' or 'l', and the index into the matching
  // deque.
  std::vector<std::pair<char, size_t>> order_;
  std::vector<void*> pointers_;
};

// The declared parameter types of an event in the type library.
std::vector<win::VARTYPE> DeclaredTypes(win::DISPID id) {
  // Collects the vt of each declared parameter of the events interface member whose dispid
  // matches. An unknown id matches no member and gives an empty vector.
  std::vector<win::VARTYPE> types;
  for (const win::DispMember& m : tw::kCobalinEventsInterface.members) {
    if (m.dispid != id) continue;
    for (int k = 0; k < m.param_count; ++k) types.push_back(m.params[k].vt);
  }
  return types;
}

// Each test gets a new Control with recorder_ connected as its first sink. TearDown disconnects it
// even when the sink was already let go.
class ControlEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion here stops the test before any event is fired at a control that failed to
    // be created.
    ASSERT_EQ(control_.created, win::S_OK);
    ASSERT_EQ(recorder_.Advise(control_.dispatch()), win::S_OK);
  }
  void TearDown() override { recorder_.Unadvise(); }
  tw::EventSink& sink() { return *control_.object(); }
  // Sets the code page before every fire, because the control converts client texts by it. The
  // default 65001 is UTF-8, and the code-page test passes 1252.
  int Fire(int event, ClientArgs& args, int code_page = 65001) {
    sink().SetCodePage(code_page);
    return sink().Fire(event, args.span());
  }

  Control control_;
  EventRecorder recorder_;
};

TEST_F(ControlEvents, EveryEventArrivesConvertedAndByReference) {
  struct Case {
    int event;
    const char* name;
    ClientArgs args;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // An int becomes "true" or "false" only where the event declares a boolean. The third value 1
  // stays "1", while 7 becomes "true" and 0 becomes "false". The 64-bit 5368709120 needs more than
  // 32 bits and still arrives whole.
  cases.push_back({1, "BlobList",
                   ClientArgs().T("na\xC3\xAFve.txt").T("c1").I(1).T("").L(5368709120)
                       .T("text/plain").T("Mon, 01 Jan 2024 00:00:00 GMT").T("Tue, 02 Jan 2024 00:00:00 GMT")
                       .T("\"0x8D\"").I(7).I(0).I(3),
                   {"na\xC3\xAFve.txt", "c1", "1", "", "5368709120", "text/plain",
                    "Mon, 01 Jan 2024 00:00:00 GMT", "Tue, 02 Jan 2024 00:00:00 GMT", "\"0x8D\"",
                    "true", "false", "3"}});
  // Block sizes and block counts arrive whole.
  cases.push_back({2, "BlockList", ClientArgs().T("id1").I(1).I(70000), {"id1", "1", "70000"}});
  // Here the first int is declared boolean and the second is not, so 1 becomes "true" and 2 stays
  // "2".
  cases.push_back({3, "ContainerList", ClientArgs().T("c").T("mod").T("etag").I(1).I(2),
                   {"c", "mod", "etag", "true", "2"}});
  cases.push_back({4, "EndTransfer", ClientArgs().I(1), {"1"}});
  cases.push_back({5, "Error", ClientArgs().I(151).T("HTTP protocol error. 500"),
                   {"151", "HTTP protocol error. 500"}});
  // The last value, 0, is a boolean parameter and reads "false".
  cases.push_back(
      {6, "FragmentComplete", ClientArgs().I(2).I(50000).I(0), {"2", "50000", "false"}});
  cases.push_back({7, "Header", ClientArgs().T("Content-Type").T("text/xml"),
                   {"Content-Type", "text/xml"}});
  cases.push_back({8, "Log", ClientArgs().I(2).T("URL: x").T("Info"), {"2", "URL: x", "Info"}});
  cases.push_back({9, "MetadataList", ClientArgs().T("c").T("b").T("").T("k").T("v"),
                   {"c", "b", "", "k", "v"}});
  cases.push_back({10, "PrefixList", ClientArgs().T("dir/"), {"dir/"}});
  // 64-bit values keep their sign: an unknown total is -1.
  cases.push_back({11, "Progress", ClientArgs().I(0).L(4294967296).L(-1).I(-1),
                   {"0", "4294967296", "-1", "-1"}});
  // The embedded zero byte survives because the length comes from the int that B appends, not from
  // a terminator: four bytes in, four bytes out.
  cases.push_back({12, "SSLServerAuthentication",
                   ClientArgs().B(std::string("ab\0c", 4)).T("CN=a").T("CN=b").T("OK").I(1),
                   {std::string("ab\0c", 4), "CN=a", "CN=b", "OK", "true"}});
  cases.push_back({13, "SSLStatus", ClientArgs().T("handshake"), {"handshake"}});
  cases.push_back({14, "StartTransfer", ClientArgs().I(0), {"0"}});
  // INT64_MIN tests the far edge of the signed 64-bit range, which must print as its exact
  // decimal.
  cases.push_back({15, "Transfer", ClientArgs().I(1).L(INT64_MIN).I(50).B(std::string("x\0y", 3)),
                   {"1", "-9223372036854775808", "50", std::string("x\0y", 3)}});

  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the size check below counts only this fire.
    recorder_.events.clear();
    EXPECT_EQ(Fire(c.event, c.args), win::S_OK);
    ASSERT_EQ(recorder_.events.size(), 1u);
    const controltest::Event& e = recorder_.events[0];
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.args, c.expected);
    // The VARIANT types the sink saw must match the type library's declaration for the event,
    // parameter by parameter.
    EXPECT_EQ(e.types, DeclaredTypes(c.event));
  }
}

TEST_F(ControlEvents, TextsFollowTheFiringCodePageAndDecimalsHoldTheValue) {
  ClientArgs prefix;
  // In code page 1252 the byte E9 is é, so the recorder, which reports UTF-8, must see C3 A9 for
  // each of the two.
  prefix.T("\xE9t\xE9");
  EXPECT_EQ(Fire(tw::kBlobEventPrefixList, prefix, 1252), win::S_OK);
  ASSERT_EQ(recorder_.events.size(), 1u);
  EXPECT_EQ(recorder_.events[0].args[0], "\xC3\xA9t\xC3\xA9");

  // The content length is a decimal VARIANT behind the reference, with sign and magnitude.
  win::DECIMAL seen{};
  win::VARTYPE inner = win::VT_EMPTY;
  // Index 2 is Progress's third argument, the -5368709120 passed below, while index 1 carries the
  // 5.
  recorder_.handler = [&](win::DISPID, win::DISPPARAMS* params) {
    inner = EventArg(params, 2).pvarVal->vt;
    seen = EventArg(params, 2).pvarVal->decVal;
  };
  ClientArgs progress;
  progress.I(0).L(5).L(-5368709120).I(0);
  EXPECT_EQ(Fire(tw::kBlobEventProgress, progress), win::S_OK);
  EXPECT_EQ(inner, win::VT_DECIMAL);
  // An integer decimal carries its sign in a flag and its magnitude in Lo64. Hi32 stays zero
  // because 5368709120 fits in 64 bits, and scale is zero because no digits follow the point.
  EXPECT_EQ(seen.sign, win::DECIMAL_NEG);
  EXPECT_EQ(seen.Lo64, 5368709120u);
  EXPECT_EQ(seen.Hi32, 0u);
  EXPECT_EQ(seen.scale, 0);
}

TEST_F(ControlEvents, MalformedFiresReachNoSink) {
  ClientArgs two;
  two.T("a").T("b");
  // Ids 0 and 16 fall outside 1 to 15, the range the first test fires, so they are refused like
  // the wrong argument count.
  EXPECT_EQ(Fire(tw::kBlobEventBlockList, two), win::E_INVALIDARG);  // three values expected
  EXPECT_EQ(Fire(0, two), win::E_INVALIDARG);
  EXPECT_EQ(Fire(16, two), win::E_INVALIDARG);
  EXPECT_TRUE(recorder_.events.empty());

  // With nobody listening an event still converts and succeeds.
  recorder_.Unadvise();
  ClientArgs status;
  status.T("nobody");
  EXPECT_EQ(Fire(tw::kBlobEventSslStatus, status), win::S_OK);
  EXPECT_TRUE(recorder_.events.empty());
}

TEST_F(ControlEvents, SinksShareParametersAndOnlyAnswersGoBack) {
  EventRecorder second;
  ASSERT_EQ(second.Advise(control_.dispatch()), win::S_OK);
  // The first sink accepts and renames the subject; the second sees both and refuses.
  recorder_.handler = [](win::DISPID id, win::DISPPARAMS* params) {
    if (id != tw::kBlobEventSslServerAuthentication) return;
    *EventArg(params, 4).pboolVal = win::VARIANT_TRUE;
    win::BSTR* subject = EventArg(params, 1).pbstrVal;
    win::SysFreeString(*subject);
    *subject = win::SysAllocString(u"CN=renamed");
  };
  second.handler = [](win::DISPID id, win::DISPPARAMS* params) {
    if (id == tw::kBlobEventSslServerAuthentication) {
      *EventArg(params, 4).pboolVal = win::VARIANT_FALSE;
    }
    // Writes 99 into a parameter that is not an answer, so the test can check it never reaches the
    // client.
    if (id == tw::kBlobEventFragmentComplete) *EventArg(params, 0).piVal = 99;
    if (id == tw::kBlobEventProgress) {  // even the type behind a VARIANT reference may change
      win::VARIANT* total = EventArg(params, 2).pvarVal;
      win::VariantClear(total);
      total->vt = win::VT_BSTR;
      total->bstrVal = win::SysAllocString(u"no longer a number");
    }
  };

  ClientArgs auth;
  auth.B("cert").T("CN=a").T("CN=b").T("OK").I(0);
  EXPECT_EQ(Fire(tw::kBlobEventSslServerAuthentication, auth), win::S_OK);
  // The first sink set true and the second set false. The value copied back is the one left after
  // the last sink, here 0.
  EXPECT_EQ(auth.last_int(), 0);  // the later sink wins
  ASSERT_EQ(second.events.size(), 1u);
  // The second sink sees the first sink's renamed subject and accept flag, so every sink works on
  // one shared parameter set in connection order.
  EXPECT_EQ(second.events[0].args[1], "CN=renamed");
  EXPECT_EQ(second.events[0].args[4], "true");

  second.Unadvise();
  // With only the first sink left, its true comes back as 1.
  EXPECT_EQ(Fire(tw::kBlobEventSslServerAuthentication, auth), win::S_OK);
  EXPECT_EQ(auth.last_int(), 1);

  // Values that are not answers stay the client's.
  ASSERT_EQ(second.Advise(control_.dispatch()), win::S_OK);
  ClientArgs fragment;
  fragment.I(3).I(9).I(0);
  EXPECT_EQ(Fire(tw::kBlobEventFragmentComplete, fragment), win::S_OK);
  // Although the second sink wrote 99 into the first argument, the client's 3 is untouched: only
  // answer parameters are copied back.
  EXPECT_EQ(*static_cast<int32_t*>(fragment.span()[0]), 3);
  EXPECT_EQ(fragment.last_int(), 0);
  ClientArgs progress;
  progress.I(0).L(1).L(2).I(50);
  EXPECT_EQ(Fire(tw::kBlobEventProgress, progress), win::S_OK);
  // The total stays 2 even though the sink cleared the VARIANT and turned it into a string.
  EXPECT_EQ(*static_cast<int64_t*>(progress.span()[2]), 2);
  second.Unadvise();
}

// A heap sink that disconnects itself from inside its event and touches its own state after:
// the control must hold it until the call returns.
class SelfRemovingSink final : public win::IDispatch {
 public:
  // refs_ starts at 1, the creator's reference, which the test gives up once the sink is
  // connected.
  SelfRemovingSink(int* calls, bool* destroyed) : calls_(calls), destroyed_(destroyed) {}
  // Sets the flag the test reads to learn that the last Release deleted the sink.
  ~SelfRemovingSink() { *destroyed_ = true; }
  // Answers for IUnknown, IDispatch and the events interface by handing out the IDispatch pointer
  // with a new reference. Any other IID gets null and E_NOINTERFACE.
  HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (iid == win::IID_IUnknown || iid == win::IID_IDispatch || iid == tw::kDiidICobalinEvents) {
      *object = static_cast<win::IDispatch*>(this);
      AddRef();
      return win::S_OK;
    }
    *object = nullptr;
    return win::E_NOINTERFACE;
  }
  win::ULONG AddRef() override { return ++refs_; }
  // The count is read into a local before delete, so the return never touches the freed object.
  win::ULONG Release() override {
    const win::ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT GetTypeInfoCount(win::UINT* count) override {
    *count = 0;
    return win::S_OK;
  }
  HRESULT GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo**) override { return win::E_NOTIMPL; }
  HRESULT GetIDsOfNames(win::REFIID, win::LPOLESTR*, win::UINT, win::LCID, win::DISPID*) override {
    return win::E_NOTIMPL;
  }
  // Disconnects itself and drops its connection point, then still writes through calls_. That
  // write is valid only if the control keeps its own reference to the sink until Invoke returns.
  HRESULT Invoke(win::DISPID, win::REFIID, win::LCID, win::WORD, win::DISPPARAMS*, win::VARIANT*,
                 win::EXCEPINFO*, win::UINT*) override {
    point_->Unadvise(cookie_);
    point_.Reset();
    ++*calls_;  // after the point let go
    return win::S_OK;
  }
  // Keeps the connection point and the cookie so Invoke can later disconnect this same connection.
  HRESULT Advise(win::IDispatch* control) {
    win::ComPtr<win::IConnectionPointContainer> container;
    control->QueryInterface(win::IID_IConnectionPointContainer, container.PutVoid());
    container->FindConnectionPoint(tw::kDiidICobalinEvents, point_.Put());
    return point_->Advise(static_cast<win::IDispatch*>(this), &cookie_);
  }

 private:
  win::ULONG refs_ = 1;
  int* calls_;
  bool* destroyed_;
  win::ComPtr<win::IConnectionPoint> point_;
  win::DWORD cookie_ = 0;
};

TEST_F(ControlEvents, SinksMayDisconnectThemselvesAndOthersDuringAnEvent) {
  int calls = 0;
  bool destroyed = false;
  auto* self_removing = new SelfRemovingSink(&calls, &destroyed);
  ASSERT_EQ(self_removing->Advise(control_.dispatch()), win::S_OK);
  // From here on the connection point's reference is the only one, so disconnecting inside Invoke
  // is what frees the sink.
  self_removing->Release();  // the connection holds the only reference

  EventRecorder later;
  ASSERT_EQ(later.Advise(control_.dispatch()), win::S_OK);
  bool in_event = false;
  // The first sink (connected in SetUp) drops the last one before it is reached.
  recorder_.handler = [&](win::DISPID, win::DISPPARAMS*) {
    in_event = control_.object()->InEvent();
    later.Unadvise();
  };

  ClientArgs status;
  status.T("one");
  EXPECT_EQ(Fire(tw::kBlobEventSslStatus, status), win::S_OK);
  EXPECT_TRUE(in_event);
  EXPECT_FALSE(control_.object()->InEvent());
  // The sink ran exactly once, and its deletion took place by the time Fire returned.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(recorder_.events.size(), 1u);
  EXPECT_TRUE(later.events.empty());

  // The self-removing sink is gone, so the second fire reaches only recorder_ and calls stays at
  // 1.
  EXPECT_EQ(Fire(tw::kBlobEventSslStatus, status), win::S_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(recorder_.events.size(), 2u);
}

TEST_F(ControlEvents, EventBytesAreReadableOnlyDuringTheirEvent) {
  const std::string chunk("x\0y\xFF", 4);
  std::string during;
  std::string during_nested;
  recorder_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id != tw::kBlobEventTransfer) return;
    during = control_.Get("TransferTextB").Bytes();
    // An event fired from inside this one leaves this one's bytes in place.
    ClientArgs log;
    log.I(1).T("nested").T("Info");
    sink().Fire(tw::kBlobEventLog, log.span());
    during_nested = control_.Get("TransferTextB").Bytes();
  };
  ClientArgs transfer;
  transfer.I(1).L(4).I(100).B(chunk);
  EXPECT_EQ(Fire(tw::kBlobEventTransfer, transfer), win::S_OK);
  EXPECT_EQ(during, chunk);
  EXPECT_EQ(during_nested, chunk);
  // Once the Transfer event has returned, the bytes are gone and the property reads empty.
  EXPECT_EQ(control_.Get("TransferTextB").Bytes(), "");

  std::string cert;
  recorder_.handler = [&](win::DISPID, win::DISPPARAMS*) {
    cert = control_.Get("SSLServerAuthenticationCertEncodedB").Bytes();
  };
  ClientArgs auth;
  auth.B(std::string("\x30\x82\x00\x01", 4)).T("s").T("i").T("OK").I(0);
  EXPECT_EQ(Fire(tw::kBlobEventSslServerAuthentication, auth), win::S_OK);
  EXPECT_EQ(cert, std::string("\x30\x82\x00\x01", 4));
  EXPECT_EQ(control_.Get("SSLServerAuthenticationCertEncodedB").Bytes(), "");
}

// A received piece of random bytes arrives as the same Text whichever decoder runs: the portable
// one gives what the fast runs must.
TEST_F(ControlEvents, TransferTextOfRandomBytesIsTheSameWithEveryDecoder) {
  // 13 bytes past 64 KiB makes the length odd, so a block of any power-of-two width up to 64 KiB
  // leaves a tail for the decoder's end case.
  std::string chunk(65536 + 13, '\0');
  uint32_t x = 2463534242u;
  for (char& c : chunk) {
    // A shift-xor generator with shifts 13, 17 and 5 from a fixed seed gives the same byte
    // sequence every run. It covers every byte value, including sequences that are not valid
    // UTF-8.
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  std::u16string text;
  recorder_.handler = [&](win::DISPID, win::DISPPARAMS* params) {
    // rgvarg lists arguments last first, so element 0 is the Text, Transfer's final parameter.
    const win::BSTR b = *params->rgvarg[0].pbstrVal;
    text.assign(b, win::SysStringLen(b));
  };
  std::vector<std::u16string> texts;
  for (const int level : {0, 1, 2, 3}) {
    // A level the setter does not return is not taken on this machine, so it is left out rather
    // than compared.
    if (win::SetUtf8DecoderForTesting(level) != level) continue;
    ClientArgs transfer;
    transfer.I(2).L(static_cast<int64_t>(chunk.size())).I(50).B(chunk);
    EXPECT_EQ(Fire(tw::kBlobEventTransfer, transfer), win::S_OK);
    texts.push_back(text);
  }
  win::SetUtf8DecoderForTesting(-1);
  // At least two decoders must have run, or the comparison below would prove nothing.
  ASSERT_GE(texts.size(), 2u);
  for (const std::u16string& t : texts) EXPECT_TRUE(t == texts[0]);
}

// A handler that lets go of the last reference to the control while a method runs: the object
// lives until that method returns.
TEST(ControlEventsLifetime, LastReferenceDroppedInAHandlerOutlivesTheRunningMethod) {
  // This test builds its own control outside the fixture, so it enters an apartment of its own and
  // leaves it at the end.
  win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED);
  win::IDispatch* control = nullptr;
  ASSERT_EQ(
      tw::ControlObject::Create(nullptr, win::IID_IDispatch, reinterpret_cast<void**>(&control)),
      win::S_OK);
  EventRecorder recorder;
  ASSERT_EQ(recorder.Advise(control), win::S_OK);
  bool released = false;
  // The released guard makes only the first event act: it disconnects the recorder and then drops
  // the test's only reference to the control while Interrupt is still running.
  recorder.handler = [&](win::DISPID, win::DISPPARAMS*) {
    if (released) return;
    released = true;
    recorder.Unadvise();
    control->Release();
  };
  // Interrupt logs the request it cancels, which fires Log while the method runs.
  std::vector<controltest::Arg> none;
  DispResult r = controltest::InvokeByName(control, "Interrupt", win::DISPATCH_METHOD, none);
  EXPECT_TRUE(released);
  EXPECT_EQ(r.hr, win::S_OK);
  EXPECT_EQ(recorder.Count("Log"), 1);
  win::CoUninitialize();
}

// ---- Handlers while the emulator serves a request ----

class ControlEventsService : public controltest::EmulatorFixture,
                             public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // Each test runs once over plain HTTP and once over HTTPS, depending on the parameter.
    ConnectAndCreateContainer("e", GetParam() == "https");
    // When the emulator setup failed or skipped the test, nothing more is configured.
    if (HasFatalFailure() || IsSkipped()) return;
    // Uploads above 1000 bytes go in blocks of 400.
    ASSERT_TRUE(control_.Call("Config", {"SimpleUploadLimit=1000"}).ok());
    ASSERT_TRUE(control_.Call("Config", {"FragmentSize=400"}).ok());
    // first_ is connected before second_, so second_ always sees what first_ left in the shared
    // parameters.
    ASSERT_EQ(first_.Advise(control_.dispatch()), win::S_OK);
    ASSERT_EQ(second_.Advise(control_.dispatch()), win::S_OK);
  }
  void TearDown() override {
    first_.Unadvise();
    second_.Unadvise();
  }
  DispResult Upload(const std::string& name, const std::string& data) {
    control_.client().blob_data().Set(data.data(), static_cast<int>(data.size()));
    return control_.Call("CreateBlob", {name, int16_t{0}, 0});
  }
  std::string Download(const std::string& name) {
    // Emptied first, so the returned string holds only this download. It is built with an explicit
    // length to keep zero bytes.
    control_.client().blob_data().Reset();
    DispResult r = control_.Call("GetBlob", {name});
    EXPECT_EQ(r.hr, win::S_OK) << r.description;
    return std::string(control_.client().blob_data().c_str(),
                       static_cast<size_t>(control_.client().blob_data().length()));
  }
  // Reads a 16-bit integer argument through its reference.
  static int16_t Short(win::DISPPARAMS* params, win::UINT k) { return *EventArg(params, k).piVal; }

  EventRecorder first_;
  EventRecorder second_;
};


TEST_P(ControlEventsService, FragmentInterruptIsSharedAndTheLastSinkDecides) {
  const std::string data = testsupport::RandomBytes(2500, 31);
  first_.handler = [](win::DISPID id, win::DISPPARAMS* params) {
    // When the first argument is 2, the handler sets the interrupt flag, the third argument, on
    // the second fragment.
    if (id == tw::kBlobEventFragmentComplete && Short(params, 0) == 2) {
      *EventArg(params, 2).pboolVal = win::VARIANT_TRUE;
    }
  };
  DispResult stopped = Upload("stopped", data);
  EXPECT_EQ(stopped.hr, Hr(0x800A507F));  // 606
  EXPECT_EQ(stopped.description, "Upload was aborted by user.");
  EXPECT_EQ(stopped.help_context, 43409u);
  const auto seen = second_.Of("FragmentComplete");
  ASSERT_EQ(seen.size(), 2u);
  // The second sink sees the flag the first sink set. Its second argument reads 7, the same count
  // of FragmentComplete events the full upload below produces.
  EXPECT_EQ(seen[1].args[2], "true");  // what the first sink left
  EXPECT_EQ(seen[1].args[1], "7");

  // A later sink that takes the flag back lets the upload run to its end.
  second_.handler = [](win::DISPID id, win::DISPPARAMS* params) {
    if (id == tw::kBlobEventFragmentComplete) *EventArg(params, 2).pboolVal = win::VARIANT_FALSE;
  };
  second_.events.clear();
  // The stopped upload left a start byte behind. Setting it back to 0 makes the next upload begin
  // from the start instead of resuming.
  control_.client().set_start_byte(0);
  DispResult finished = Upload("finished", data);
  ASSERT_EQ(finished.hr, win::S_OK) << finished.description;
  EXPECT_EQ(second_.Count("FragmentComplete"), 7);
  EXPECT_EQ(Download("finished"), data);
}

TEST_P(ControlEventsService, InterruptBetweenFragmentsStopsTheUploadBeforeItsNextRequest) {
  const std::string data = testsupport::RandomBytes(2500, 32);
  // Called while idle: no operation runs, so nothing later is stopped by it.
  ASSERT_EQ(control_.Call("Interrupt").hr, win::S_OK);
  DispResult whole = Upload("whole", data);
  ASSERT_EQ(whole.hr, win::S_OK) << whole.description;

  // From FragmentComplete no request is waiting: the upload stops before the third block.
  DispResult inner;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS* params) {
    if (id == tw::kBlobEventFragmentComplete && Short(params, 0) == 2) {
      inner = control_.Call("Interrupt");
    }
  };
  control_.client().set_overwrite(true);
  second_.events.clear();
  // Reversed data, so a partly replaced blob would show up in the download check.
  DispResult stopped = Upload("whole", std::string(data.rbegin(), data.rend()));
  EXPECT_EQ(inner.hr, win::S_OK);
  EXPECT_EQ(stopped.hr, Hr(0x800A4F4E));  // 301
  EXPECT_EQ(stopped.description, "Interrupted.");
  EXPECT_EQ(second_.Count("FragmentComplete"), 2);
  // Two committed-to-send blocks of 400 put the resume point at byte 800.
  EXPECT_EQ(control_.client().start_byte(), 800) << "where a resumed upload would go on";
  control_.client().set_start_byte(0);
  // The block list was never committed, so the blob still holds the first upload's data.
  EXPECT_EQ(Download("whole"), data) << "the committed blob is the earlier one";
  first_.handler = [&](win::DISPID id, win::DISPPARAMS*) { if (id == tw::kBlobEventLog && first_.events.back().args[1].starts_with("URL: ") && first_.events.back().args[1].ends_with("comp=blocklist")) std::thread([&] { control_.Call("Interrupt"); }).join(); };  // from another thread in the commit's URL Log
  // The hr and the downloaded content are joined into one string, so a single check proves both
  // that the commit was interrupted and that the old blob stayed.
  EXPECT_EQ(std::to_string(Upload("whole", std::string(data.rbegin(), data.rend())).hr) + Download("whole"), std::to_string(Hr(0x800A4F4E)) + data);
}

TEST_P(ControlEventsService, SinkLeavesDuringAnUploadWhileTheOtherHearsAll) {
  first_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id == tw::kBlobEventProgress) first_.Unadvise();
  };
  const std::string data = testsupport::RandomBytes(2500, 32);
  DispResult r = Upload("heard", data);
  ASSERT_EQ(r.hr, win::S_OK) << r.description;
  // First_ left inside its first Progress, so it heard exactly one Progress and none of the later
  // events.
  EXPECT_EQ(first_.Count("Progress"), 1);
  EXPECT_EQ(first_.Count("FragmentComplete"), 0);
  EXPECT_GT(second_.Count("Progress"), 1);
  EXPECT_EQ(second_.Count("FragmentComplete"), 7);
  const auto progress = second_.Of("Progress");
  // The final Progress reports 2500 of 2500 bytes and 100 in its last argument.
  EXPECT_EQ(progress.back().args[1], "2500");
  EXPECT_EQ(progress.back().args[2], "2500");
  EXPECT_EQ(progress.back().args[3], "100");
  EXPECT_GE(second_.Count("StartTransfer"), 1);
  EXPECT_GE(second_.Count("EndTransfer"), 1);
}

TEST_P(ControlEventsService, InterruptFromHandlersEndsTheRunningMethod) {
  const std::string data = testsupport::RandomBytes(200000, 33);
  // Raising the limit to 1,000,000 sends the 200,000 bytes in one request instead of blocks of
  // 400.
  ASSERT_TRUE(control_.Call("Config", {"SimpleUploadLimit=1000000"}).ok());
  ASSERT_EQ(Upload("big", data).hr, win::S_OK);

  // Download: from the first Progress over received bytes.
  DispResult inner;
  bool done = false;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS* params) {
    // A first argument of 1 marks the receiving direction. Events with zero bytes so far are
    // skipped, so the interrupt lands after data has started to arrive. done keeps it to a single
    // call.
    if (id != tw::kBlobEventProgress || done || Short(params, 0) != 1) return;
    if (EventArg(params, 1).pvarVal->decVal.Lo64 == 0) return;
    done = true;
    inner = control_.Call("Interrupt");
  };
  control_.client().blob_data().Reset();
  DispResult download = control_.Call("GetBlob", {"big"});
  EXPECT_TRUE(done);
  EXPECT_EQ(inner.hr, win::S_OK);
  EXPECT_EQ(download.hr, Hr(0x800A4F4E));  // 301
  EXPECT_EQ(download.description, "Interrupted.");
  // The help context differs from the upload's 43409, so it tells which method was stopped.
  EXPECT_EQ(download.help_context, 43414u);

  // Upload: from a Transfer event while the body goes out.
  done = false;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS* params) {
    // A first argument of 0 marks the sending direction, so this stops the upload while its body
    // is on the way.
    if (id != tw::kBlobEventTransfer || done || Short(params, 0) != 0) return;
    done = true;
    inner = control_.Call("Interrupt");
  };
  control_.client().set_overwrite(true);
  DispResult upload = Upload("big", std::string(data.rbegin(), data.rend()));
  EXPECT_TRUE(done);
  EXPECT_EQ(inner.hr, win::S_OK);
  EXPECT_EQ(upload.hr, Hr(0x800A4F4E));
  EXPECT_EQ(upload.description, "Interrupted.");
  EXPECT_EQ(upload.help_context, 43409u);

  // Upload: from the first Progress, before any body byte went out (the connection is dropped
  // then, and the send that notices must not hide the interruption behind "Connection closed").
  done = false;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS* params) {
    if (id != tw::kBlobEventProgress || done || Short(params, 0) != 0) return;
    done = true;
    inner = control_.Call("Interrupt");
  };
  DispResult early = Upload("big", std::string(data.rbegin(), data.rend()));
  EXPECT_TRUE(done);
  EXPECT_EQ(inner.hr, win::S_OK);
  EXPECT_EQ(early.hr, Hr(0x800A4F4E));
  EXPECT_EQ(early.description, "Interrupted.");

  // The control is usable again afterwards.
  first_.handler = nullptr;
  // None of the interrupted uploads replaced the blob, and the control serves requests again.
  EXPECT_EQ(Download("big"), data);
}

TEST_P(ControlEventsService, CallsThatWouldPullStateFromTheRunningRequestAreRefused) {
  const std::string data = testsupport::RandomBytes(2500, 34);
  std::vector<std::pair<std::string, DispResult>> inner;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS* params) {
    // During the first fragment, each call is tried once while the upload's request state is live.
    if (id == tw::kBlobEventFragmentComplete && Short(params, 0) == 1) {
      inner.emplace_back("Reset", control_.Call("Reset"));
      inner.emplace_back("GetBlobInfo", control_.Call("GetBlobInfo", {"other"}));
      inner.emplace_back("AddBlock", control_.Call("AddBlock", {"x", int16_t{0}}));
      inner.emplace_back("Config", control_.Call("Config", {"APIVersion"}));
    }
  };
  DispResult r = Upload("kept", data);
  ASSERT_EQ(r.hr, win::S_OK) << r.description;
  ASSERT_EQ(inner.size(), 4u);
  const win::DWORD contexts[] = {43429, 43415, 43402};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(inner[k].first);
    EXPECT_EQ(inner[k].second.hr, Hr(0x800A4EB0));  // 143
    EXPECT_EQ(inner[k].second.description, "Busy performing current action.");
    EXPECT_EQ(inner[k].second.help_context, contexts[k]);
  }
  // Reading a setting is allowed mid-upload and answers with the API version text.
  EXPECT_EQ(inner[3].second.hr, win::S_OK);
  EXPECT_EQ(inner[3].second.Text(), "2019-02-02");
  // The refused Reset left the client's block list intact: all 7 blocks.
  EXPECT_EQ(control_.client().blocks().Count(), 7);
  first_.handler = nullptr;
  EXPECT_EQ(Download("kept"), data);

  // A listing's handler cannot start a request that would replace the answer being read.
  ASSERT_EQ(Upload("second", "two").hr, win::S_OK);
  std::vector<DispResult> nested;
  first_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id == tw::kBlobEventBlobList) nested.push_back(control_.Call("GetBlobInfo", {"kept"}));
  };
  first_.events.clear();
  DispResult listed = control_.Call("ListBlobs");
  ASSERT_EQ(listed.hr, win::S_OK) << listed.description;
  ASSERT_EQ(first_.Count("BlobList"), 2);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0].hr, Hr(0x800A4EB0));
  // The nested GetBlobInfo calls were refused, so the listing of both blobs was left whole.
  EXPECT_EQ(control_.client().blobs().Count(), 2);
}

// hr defaults to 0 so a row may leave it out.
struct CallRow { const char* name; std::function<DispResult()> call; HRESULT hr = 0; };

// Every writable property (empty, index 0) and Config setting written in every event of an encrypted block upload and its download is refused.
TEST_P(ControlEventsService, HandlersCannotChangeWhatARunningTransferReads) {
  tw::StringList settings; std::string admitted, data = testsupport::RandomBytes(2500, 35); win::ComPtr<win::ITypeInfo> info; win::TYPEATTR* attr = nullptr; win::FUNCDESC* d = nullptr;
  // All four results are ORed, so a single comparison with 0 asserts that each call succeeded.
  ASSERT_EQ(control_.client().ListConfigNames(&settings) | control_.dispatch()->GetTypeInfo(0, 0, info.Put()) | info->GetTypeAttr(&attr) | control_.Put("EncryptionPassword", "pw").hr, 0);
  first_.handler = [&](win::DISPID, win::DISPPARAMS*) {
    // The handler runs in every event. It walks every function in the type info, releasing each
    // description in the loop step.
    for (win::UINT f = 0; f < attr->cFuncs && info->GetFuncDesc(f, &d) == 0; info->ReleaseFuncDesc(d), ++f) {
      // The vector value-initializes the VARIANTs, so each is VT_EMPTY, and the single named
      // argument is the property-put DISPID.
      std::vector<win::VARIANT> args(static_cast<size_t>(d->cParams)); win::DISPID put = win::DISPID_PROPERTYPUT; win::DISPPARAMS p{args.data(), &put, static_cast<win::UINT>(args.size()), 1};
      // Any property put that returns 0 is recorded by its memid, so admitted lists whatever got
      // through.
      if (d->invkind == win::INVOKE_PROPERTYPUT && control_.dispatch()->Invoke(d->memid, win::IID_NULL, 0, win::DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr) == 0) admitted += std::to_string(d->memid) + " ";
    }
    // Every setting is written as name=1. Any answer other than the busy error counts as admitted.
    for (int k = 0; k < settings.Count(); ++k) if (control_.Call("Config", {std::string(settings.Get(k)) + "=1"}).hr != Hr(0x800A4EB0)) admitted += std::string(settings.Get(k)) + " ";
  };
  // The transfers must still succeed and round-trip the data despite all the refused writes.
  EXPECT_EQ(Upload("dst", data).hr | (Download("dst") == data ? 0 : 1), 0);
  first_.handler = nullptr, info->ReleaseTypeAttr(attr);
  EXPECT_EQ(admitted, "");
}

// In a listing's walk a handler may read settings and sign a link; a request or a write stays refused, and Idle agrees.
TEST_P(ControlEventsService, ListingHandlersCallWhatSendsNothing) {
  ASSERT_EQ(Upload("one", "1").hr, win::S_OK);
  std::string got;  // "hr text|" of each call, in order
  first_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id != tw::kBlobEventBlobList) return;
    // The write AddMetadata and the request GetBlobInfo are refused, while reading Idle succeeds
    // and gives false.
    for (const DispResult& r :
         {control_.Call("AddMetadata", {"k", "v"}), control_.Get("Idle"), control_.Call("GetBlobInfo", {"one"})})
      got += std::to_string(r.hr) + " " + r.Text() + "|";
    // Signing a link sends nothing, so it succeeds with 0.
    got += std::to_string(control_.Call("GetLink", {"one", "r", "", "2030-01-01"}).hr);
  };
  ASSERT_EQ(control_.Call("ListBlobs").hr, win::S_OK);
  first_.handler = nullptr;
  // Each entry is "hr text|". The refused calls carry empty text, and GetLink's hr ends the
  // string.
  EXPECT_EQ(got, std::to_string(Hr(0x800A4EB0)) + " |0 false|" + std::to_string(Hr(0x800A4EB0)) + " |0");
  EXPECT_EQ(Download("one"), "1");
}

// A call from another thread inside a download is refused, but Interrupt stops the download.
TEST_P(ControlEventsService, ASecondThreadGetsAnAnswerAtOnce) {
  const std::string data = testsupport::RandomBytes(3000000, 36);
  // Raised so the 3,000,000 bytes go as one request, whose download lasts many events.
  ASSERT_TRUE(control_.Call("Config", {"SimpleUploadLimit=4000000"}).ok());
  ASSERT_EQ(Upload("big", data).hr, win::S_OK);
  // The other interfaces, taken on the owner's thread; a raw call's text is the thread's error information.
  win::ComPtr<win::IConnectionPointContainer> points;
  win::ComPtr<win::IConnectionPoint> point;
  win::ComPtr<win::IPersistStreamInit> persist;
  win::ComPtr<win::IOleObject> ole;
  ASSERT_EQ(control_.dispatch()->QueryInterface(win::IID_IConnectionPointContainer, points.PutVoid()), win::S_OK);
  ASSERT_EQ(points->FindConnectionPoint(tw::kDiidICobalinEvents, point.Put()), win::S_OK);
  ASSERT_EQ(control_.dispatch()->QueryInterface(win::IID_IPersistStreamInit, persist.PutVoid()), win::S_OK);
  ASSERT_EQ(control_.dispatch()->QueryInterface(win::IID_IOleObject, ole.PutVoid()), win::S_OK);
  // Wraps a raw HRESULT in a DispResult and takes its description from the thread's error
  // information, when any is set.
  auto raw = [](HRESULT hr) {
    DispResult r;
    r.hr = hr;
    if (win::ComPtr<win::IErrorInfo> info; win::GetErrorInfo(0, info.Put()) == win::S_OK && info) {
      win::BStr text;
      info->GetDescription(text.Put());
      r.description = controltest::Utf8(text.Get());
    }
    return r;
  };
  EventRecorder extra;  // connected and let go in groups, as the owner walks its sinks
  // Up to 300 rounds of 8 Advise calls followed by 8 Unadvise calls. The first failure stops every
  // further call and is the result, so a run with no refusal returns S_OK and fails the row.
  auto advise_in_groups = [&] {
    HRESULT refused = win::S_OK;
    for (int round = 0; round < 300 && refused == win::S_OK; ++round) {
      win::DWORD cookies[8] = {};
      for (win::DWORD& c : cookies) refused = refused != win::S_OK ? refused : point->Advise(&extra, &c);
      for (win::DWORD c : cookies) refused = refused != win::S_OK ? refused : point->Unadvise(c);
    }
    return raw(refused);
  };
  const CallRow rows[] = {{"Reset", [&] { return control_.Call("Reset"); }, win::RPC_E_WRONG_THREAD},
                          {"TransferText", [&] { return control_.Get("TransferTextB"); }, win::RPC_E_WRONG_THREAD},
                          {"AdviseAndUnadvise", advise_in_groups, win::RPC_E_WRONG_THREAD},
                          {"FindConnectionPoint", [&] { return raw(points->FindConnectionPoint(tw::kDiidICobalinEvents,
                              win::ComPtr<win::IConnectionPoint>().Put())); }, win::RPC_E_WRONG_THREAD},
                          {"PersistIsDirty", [&] { return raw(persist->IsDirty()); }, win::RPC_E_WRONG_THREAD},
                          {"OleClose", [&] { return raw(ole->Close(win::OLECLOSE_NOSAVE)); }, win::RPC_E_WRONG_THREAD},
                          {"Interrupt", [&] { return control_.Call("Interrupt"); }, win::S_OK}};
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.name);
    DispResult other;
    std::thread caller;
    first_.handler = [&](win::DISPID id, win::DISPPARAMS*) {  // the owner goes on reading the answer
      // At the first StartTransfer, the other thread runs the row's call and is joined at once, so
      // that call must answer without waiting for the owner. An empty thread is then stored, so
      // joinable() stays true and no second caller starts.
      if (id == tw::kBlobEventStartTransfer && !caller.joinable()) (caller = std::thread([&] { other = row.call(); })).join(), caller = std::thread([] {});
      // One millisecond per event stretches the download, so the calls fall inside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const DispResult outer = control_.Call("GetBlob", {"big"});
    caller.join();
    first_.handler = nullptr;
    EXPECT_EQ(other.hr, row.hr) << other.description;
    if (row.hr != win::S_OK) { EXPECT_NE(other.description.find("belongs to another thread"), std::string::npos); }
    // Only Interrupt ends GetBlob with the interrupted code. Every refused call leaves the
    // download to succeed.
    EXPECT_EQ(outer.hr, row.hr == win::S_OK ? Hr(0x800A4F4E) : win::S_OK) << outer.description;
  }
  EXPECT_EQ(Download("big"), data);
}

// The parameter string doubles as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Scheme, ControlEventsService, ::testing::Values("http", "https"),
                         [](const auto& info) { return info.param; });

}  // namespace
