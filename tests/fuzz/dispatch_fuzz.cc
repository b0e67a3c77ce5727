// libFuzzer entry for the control's IDispatch: a fresh control per input, then up to 64 members from the type
// information, each argument a VARIANT of any type a script can send (wrong counts too). Requests go to a
// loopback port that refuses connections; members that would name another host or touch files are never written.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/cobalin.h"
#include "control/control_object.h"
#include "platform/bstr.h"
#include "platform/com_client.h"
#include "platform/safearray.h"
#include "platform/variant.h"
#include "platform/winsock.h"

// The system's NTLM mechanism leaks the digest object it fetches for each password hash.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libcrypto.so.3\n";
}

namespace {

constexpr std::u16string_view kUnwritable[] = {
    u"Account", u"LocalFile", u"LocalHost", u"ProxyServer", u"ProxyAutoDetect", u"ProxyAuthScheme",
    u"FirewallHost", u"FirewallAutoDetect", u"SSLCertStore", u"SSLCertStoreB", u"SSLCertStoreType",
    u"SSLCertSubject"};
constexpr const char* kConfigNames[] = {
    "AppendedBlockCount", "BytesTransferred", "FragmentSize", "MaxResults", "ProgressAbsolute",
    "ProgressStep", "SimpleUploadLimit", "TransferredDataLimit", "TransferredData", "UserAgent",
    "PrefixCount", "Prefix[0]", "PageRangeCleared[0]", "BlobAccessTierInferred[0]",
    "LeaseBreakPeriod", "StatusLine", "XPath", "XText", "XChildCount", "HTTPVersion"};
constexpr int64_t kLimits[] = {INT64_MAX, INT64_MIN, INT64_MAX - 511, -1, 0, 512, INT32_MAX};

// The input read front to back; zeros once it is used up.
struct Input {
  const uint8_t* p;
  const uint8_t* end;
  uint8_t Byte() { return p < end ? *p++ : 0; }
  uint64_t Bits(int bytes) {
    uint64_t v = 0;
    while (bytes-- > 0) v = v << 8 | Byte();
    return v;
  }
  std::string Text() {
    const size_t take = std::min<size_t>(Byte(), static_cast<size_t>(end - p));
    p += take;
    return std::string(reinterpret_cast<const char*>(p - take), take);
  }
};

// Bytes as UTF-16: in pairs (lone surrogates and all), or one a character.
win::BSTR Bstr(const std::string& bytes, bool wide) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  std::u16string text;
  for (size_t i = 0; i + wide < bytes.size(); i += 1 + wide) text += char16_t(wide ? b[i] << 8 | b[i + 1] : b[i]);
  return win::SysAllocStringLen(text.data(), static_cast<win::UINT>(text.size()));
}

// One argument as the input chooses it; `slot` holds the target of a by-reference form.
void MakeArg(Input& in, win::VARIANT& v, int32_t& slot) {
  win::VariantInit(&v);
  const int kind = in.Byte() % 16;
  switch (kind) {
    case 0: break;
    case 1: v.vt = win::VT_NULL; break;
    case 2: v.vt = win::VT_I2, v.iVal = static_cast<int16_t>(in.Bits(2)); break;
    case 3: v.vt = win::VT_I4, v.lVal = static_cast<int8_t>(in.Byte()) % 4; break;
    case 4: v.vt = win::VT_I4, v.lVal = static_cast<int32_t>(in.Bits(4)); break;
    case 5: v.vt = win::VT_I8, v.llVal = static_cast<int64_t>(in.Bits(8)); break;
    case 6: v.vt = win::VT_I8, v.llVal = kLimits[in.Byte() % std::size(kLimits)]; break;
    case 7: v.vt = win::VT_R8, v.dblVal = std::bit_cast<double>(in.Bits(8)); break;
    case 8: case 9: v.vt = win::VT_BSTR, v.bstrVal = Bstr(in.Text(), kind == 8); break;
    case 10: v.vt = win::VT_BOOL, v.boolVal = in.Byte() & 1 ? win::VARIANT_TRUE : win::VARIANT_FALSE; break;
    case 11:
      v.vt = win::VT_DECIMAL, v.decVal.scale = in.Byte() % 30;
      v.decVal.sign = in.Byte() & 1 ? win::DECIMAL_NEG : 0;
      v.decVal.Hi32 = static_cast<uint32_t>(in.Bits(1)), v.decVal.Lo64 = in.Bits(8);
      break;
    case 12: {
      const std::string bytes = in.Text();
      win::SAFEARRAY* array = win::SafeArrayCreateVector(win::VT_UI1, 0, static_cast<win::ULONG>(bytes.size()));
      void* data = nullptr;
      if (array == nullptr || win::SafeArrayAccessData(array, &data) != win::S_OK) break;
      std::copy(bytes.begin(), bytes.end(), static_cast<char*>(data));
      win::SafeArrayUnaccessData(array);
      v.vt = win::VT_ARRAY | win::VT_UI1, v.parray = array;
      break;
    }
    case 13: slot = static_cast<int32_t>(in.Bits(4)), v.vt = win::VT_BYREF | win::VT_I4, v.plVal = &slot; break;
    case 14: {  // a long text: a piece repeated up to 4096 times
      const size_t times = in.Bits(2) % 4096 + 1;
      std::string piece = in.Text(), text;
      while (text.size() < times * piece.size()) text += piece;
      v.vt = win::VT_BSTR, v.bstrVal = Bstr(text, false);
      break;
    }
    default: v.vt = win::VT_CY, v.cyVal.int64 = static_cast<int64_t>(in.Bits(8)); break;
  }
}

// A port on 127.0.0.1 that refuses connections: bound, never listening (the socket is never closed).
int RefusingPort() {
  win::WSADATA wsa;
  win::WSAStartup(0x0202, &wsa);
  const win::SOCKET s = win::socket(win::AF_INET, win::SOCK_STREAM, 0);
  win::sockaddr_in a{};
  a.sin_family = win::AF_INET;
  a.sin_addr.s_addr = win::htonl(win::INADDR_LOOPBACK);
  int n = sizeof a;
  if (s == win::INVALID_SOCKET || win::bind(s, reinterpret_cast<win::sockaddr*>(&a), n) != 0 ||
      win::getsockname(s, reinterpret_cast<win::sockaddr*>(&a), &n) != 0) __builtin_trap();
  return static_cast<int>(win::ntohs(a.sin_port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool initialised = win::SUCCEEDED(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED));
  static const std::string endpoint = ".localhost:" + std::to_string(RefusingPort());
  win::ComPtr<win::IDispatch> dispatch;
  if (size > 4096 || !initialised ||
      tw::ControlObject::Create(nullptr, win::IID_IDispatch, dispatch.PutVoid()) != win::S_OK) return 0;
  tw::BlobClient& client = static_cast<tw::ControlObject*>(static_cast<tw::ICobalin*>(dispatch.Get()))->client();
  Input in{data, data + size};
  for (int step = 0; step < 64 && in.p < in.end; ++step) {
    const win::DispMember& m = tw::kCobalinInterface.members[in.Byte() % tw::kCobalinInterface.members.size()];
    const bool put = m.kind == win::DispKind::kPropertyPut;
    const auto takes_object = [](const win::DispParam& p) {
      return (p.vt & ~win::VT_BYREF) == win::VT_UNKNOWN || (p.vt & ~win::VT_BYREF) == win::VT_DISPATCH;
    };
    if ((put && std::ranges::find(kUnwritable, m.name) != std::end(kUnwritable)) ||
        std::any_of(m.params.begin(), m.params.begin() + m.param_count, takes_object)) continue;
    // Mostly the declared count; now and then one too few or one too many.
    const uint8_t shape = in.Byte();
    const int count = m.param_count + (shape % 16 == 1) - (shape % 16 == 0 && m.param_count > 0);
    std::vector<win::VARIANT> args(static_cast<size_t>(count));
    std::vector<int32_t> slots(args.size());
    for (size_t k = args.size(); k-- > 0;) MakeArg(in, args[k], slots[k]);  // IDispatch takes them last first
    if (m.name == u"Config" && count > 0) {  // only settings that name no host, file or credential
      std::string text = kConfigNames[in.Byte() % std::size(kConfigNames)];
      if (text.find('[') == std::string::npos && in.Byte() % 2 == 0) text += "=" + in.Text();
      win::VariantClear(&args.back());
      args.back().vt = win::VT_BSTR, args.back().bstrVal = Bstr(text, false);
    }
    win::DISPID put_id = win::DISPID_PROPERTYPUT;
    win::DISPPARAMS params{args.data(), put ? &put_id : nullptr, static_cast<win::UINT>(args.size()), put ? 1u : 0u};
    const win::WORD flags = put ? win::DISPATCH_PROPERTYPUT
                            : m.kind == win::DispKind::kPropertyGet ? win::DISPATCH_PROPERTYGET : win::DISPATCH_METHOD;
    win::Variant result;
    win::EXCEPINFO excep{};
    win::UINT arg_err = 0;
    // Every request stays on the refusing port, whatever the last call reset.
    client.account().SetText("acct");
    client.SetEndpoint(endpoint.c_str());
    client.SetTimeout(2, true);
    dispatch->Invoke(m.dispid, win::IID_NULL, 0, flags, &params, put ? nullptr : &result, &excep, &arg_err);
    for (win::BSTR b : {excep.bstrDescription, excep.bstrSource, excep.bstrHelpFile}) win::SysFreeString(b);
    for (win::VARIANT& a : args) win::VariantClear(&a);
  }
  return 0;
}
