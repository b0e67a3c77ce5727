// The properties of ICobalin driven by name through IDispatch, as a script drives them: value
// round trips of every shape, the wrapper's refusals (read-only, range, index, design time, byte
// arrays) with their error information, the collections, the defaults of a new control, and
// writes refused while a request runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/com_error.h"
#include "tests/support/case_name.h"
#include "platform/registry.h"
#include "tests/control/control_test_support.h"
#include "tests/peers/scripted_peer.h"
#include "tests/peers/test_pki.h"
#include "tests/support/test_support.h"

namespace {

using controltest::Arg;
using controltest::Control;
using controltest::DispResult;
using controltest::EventArg;
using controltest::EventRecorder;
using controltest::OwnedVariant;
using testsupport::ScriptedPeer;
using win::HRESULT;

constexpr char kHelpFile[] = "tarnwick.chm";
constexpr win::HRESULT kHrBusy = win::HResultOf(0x800A4EB0);  // 143
constexpr char kKey[] =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

std::u16string Wide(const char16_t* s, size_t n) { return std::u16string(s, n); }

// A failure's HRESULT, description and help as the Automation caller sees them.
void ExpectError(const DispResult& r, win::HRESULT hr, const std::string& description,
                 win::DWORD help_context) {
  EXPECT_EQ(r.hr, hr) << description;
  EXPECT_EQ(r.description, description);
  EXPECT_EQ(r.help_context, help_context) << description;
  EXPECT_EQ(r.help_file, help_context != 0 ? kHelpFile : "") << description;
}

// ---- SAFEARRAY arguments ----

// A VARIANT owning a one-dimensional array of `vt` elements (lower bound `lower`).
OwnedVariant Vector(win::VARTYPE vt, const std::vector<win::VARIANT>& items, win::LONG lower = 0) {
  OwnedVariant v;
  win::SAFEARRAY* array =
      win::SafeArrayCreateVector(vt, lower, static_cast<win::ULONG>(items.size()));
  for (size_t k = 0; k < items.size(); ++k) {
    win::LONG at = lower + static_cast<win::LONG>(k);
    if (vt == win::VT_VARIANT) {
      win::SafeArrayPutElement(array, &at, &items[k]);
    } else {
      win::SafeArrayPutElement(array, &at, &items[k].bVal);
    }
  }
  v.vt = win::VT_ARRAY | vt;
  v.parray = array;
  return v;
}

win::VARIANT Number(win::VARTYPE vt, int64_t value) {
  win::VARIANT v;
  win::VariantInit(&v);
  v.vt = vt;
  v.llVal = value;  // every whole-number member starts at the same address
  return v;
}

OwnedVariant Bytes(win::VARTYPE vt, const std::string& bytes) {
  std::vector<win::VARIANT> items;
  for (unsigned char c : bytes)
    items.push_back(Number(vt, vt == win::VT_I1 ? static_cast<int8_t>(c) : c));
  return Vector(vt, items);
}

// A registry of the test's own, so that the auto-detection switches read known Internet
// Settings and never the user's.
class TempRegistry {
 public:
  TempRegistry() : dir_(testsupport::MakeTempDir()) {
    const char* old = std::getenv("TW_REGISTRY_FILE");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    ::setenv("TW_REGISTRY_FILE", (dir_ + "/registry.txt").c_str(), 1);
  }
  ~TempRegistry() {
    if (had_old_) {
      ::setenv("TW_REGISTRY_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("TW_REGISTRY_FILE");
    }
    testsupport::RunCommand("rm -rf '" + dir_ + "'");
  }
  void SetProxyServer(const std::string& server) {
    win::HKEY key = nullptr;
    ASSERT_EQ(
        win::RegCreateKeyExA(win::HKEY_CURRENT_USER,
                             "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                             nullptr, 0, win::KEY_WRITE, nullptr, &key, nullptr),
        0);
    const uint32_t enable = 1;
    ASSERT_EQ(win::RegSetValueExA(key, "ProxyEnable", 0, win::REG_DWORD,
                                  reinterpret_cast<const win::BYTE*>(&enable), 4),
              0);
    ASSERT_EQ(win::RegSetValueExA(key, "ProxyServer", 0, win::REG_SZ,
                                  reinterpret_cast<const win::BYTE*>(server.c_str()),
                                  static_cast<win::DWORD>(server.size() + 1)),
              0);
    win::RegCloseKey(key);
  }

 private:
  std::string dir_;
  std::string old_;
  bool had_old_ = false;
};

// ---- Defaults and value shapes ----

TEST(ControlPropertiesTest, NewControlHasThePersistedDefaults) {
  Control c;
  ASSERT_EQ(c.created, win::S_OK);
  EXPECT_EQ(c.Get("ProxyPort").Int(), 80);
  EXPECT_EQ(c.Text("SSLCertStore"), "MY");
  EXPECT_EQ(c.Get("Timeout").Int(), 60);
  EXPECT_EQ(c.Get("Timeout").value.vt, win::VT_I2);
  EXPECT_EQ(c.client().GetTimeout(), 60u);
  for (const char* zero : {"EncryptionAlgorithm", "FirewallType", "FirewallPort", "ProxyAuthScheme",
                           "ProxySSL", "SSLCertStoreType"}) {
    EXPECT_EQ(c.Get(zero).Int(), 0) << zero;
  }
  for (const char* off : {"FirewallAutoDetect", "Overwrite", "ProxyAutoDetect"}) {
    EXPECT_EQ(c.Text(off), "false") << off;
  }
  for (const char* empty :
       {"Authorization", "FirewallHost", "FirewallPassword", "FirewallUser", "LocalFile",
        "ProxyPassword", "ProxyServer", "ProxyUser", "SSLCertStorePassword", "SSLCertSubject"}) {
    EXPECT_EQ(c.Text(empty), "") << empty;
  }
  EXPECT_EQ(c.Text("Idle"), "true");
  EXPECT_EQ(c.Text("UseSSL"), "true");
}

class TextRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(TextRoundTrip, StoresAndReadsTheText) {
  Control c;
  const std::string text = "v\xC3\xA9rt: a b/c";  // "vért: a b/c"
  ASSERT_EQ(c.Put(GetParam(), text).hr, win::S_OK);
  EXPECT_EQ(c.Text(GetParam()), text);
  ASSERT_EQ(c.Put(GetParam(), std::string()).hr, win::S_OK);
  EXPECT_EQ(c.Text(GetParam()), "");
}

INSTANTIATE_TEST_SUITE_P(Texts, TextRoundTrip,
                         testing::Values("AccessKey", "Account", "Authorization", "BlobData",
                                         "BlobDelimiter", "BlobMarker", "ContainerMarker",
                                         "EncryptionPassword", "FirewallPassword", "FirewallUser",
                                         "LeaseId", "LocalFile", "OtherHeaders", "Prefix",
                                         "ProxyPassword", "ProxyServer", "ProxyUser", "Range",
                                         "Snapshot", "SSLCertStore", "SSLCertStorePassword"),
                         testsupport::CaseName{});

TEST(ControlPropertiesTest, DataTextsKeepNulsWhereOtherTextsEndAtTheFirst) {
  Control c;
  const std::u16string with_nul = Wide(u"A\0B\0C", 5);
  ASSERT_EQ(c.Put("BlobData", with_nul).hr, win::S_OK);
  EXPECT_EQ(c.client().blob_data().length(), 5);
  EXPECT_EQ(c.Text("BlobData"), std::string("A\0B\0C", 5));
  EXPECT_EQ(c.Get("BlobDataB").Bytes(), std::string("A\0B\0C", 5));

  ASSERT_EQ(c.Put("SSLCertStore", with_nul).hr, win::S_OK);
  EXPECT_EQ(c.Text("SSLCertStore"), std::string("A\0B\0C", 5));

  ASSERT_EQ(c.Put("AccessKey", Wide(u"ke\0y", 4)).hr, win::S_OK);
  EXPECT_EQ(c.Text("AccessKey"), "ke");
  EXPECT_EQ(c.client().access_key().length(), 2);
}

TEST(ControlPropertiesTest, ContainerIsStoredWithoutSlashesInLowerCase) {
  Control c;
  ASSERT_EQ(c.Put("Container", "My/Container").hr, win::S_OK);
  EXPECT_EQ(c.Text("Container"), "mycontainer");
  ASSERT_EQ(c.Put("Container", "//A/bC-9//").hr, win::S_OK);
  EXPECT_EQ(c.Text("Container"), "abc-9");
}

class SwitchRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(SwitchRoundTrip, ReadsBackAsVariantTrueOrFalse) {
  TempRegistry registry;
  Control c;
  ASSERT_EQ(c.Put(GetParam(), 7).hr, win::S_OK);  // any non-zero value is on
  DispResult on = c.Get(GetParam());
  ASSERT_EQ(on.value.vt, win::VT_BOOL);
  EXPECT_EQ(on.value.boolVal, win::VARIANT_TRUE);
  ASSERT_EQ(c.Put(GetParam(), false).hr, win::S_OK);
  EXPECT_EQ(c.Get(GetParam()).value.boolVal, win::VARIANT_FALSE);
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchRoundTrip,
                         testing::Values("FirewallAutoDetect", "Overwrite", "ProxyAutoDetect",
                                         "UseSSL"),
                         testsupport::CaseName{});

struct NumberCase {
  const char* name;
  int value;
  win::VARTYPE vt;
};

class NumberRoundTrip : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberRoundTrip, ReadsBackTheValueInItsType) {
  Control c;
  ASSERT_EQ(c.Put(GetParam().name, GetParam().value).hr, win::S_OK);
  DispResult r = c.Get(GetParam().name);
  EXPECT_EQ(r.value.vt, GetParam().vt);
  EXPECT_EQ(r.Int(), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumberRoundTrip,
                         testing::Values(NumberCase{"Timeout", 30, win::VT_I2},
                                         NumberCase{"ProxyPort", 8080, win::VT_I4},
                                         NumberCase{"ProxyPort", -3,
                                                    win::VT_I4},  // stored as given
                                         NumberCase{"FirewallPort", 1234, win::VT_I4},
                                         NumberCase{"EncryptionAlgorithm", 12, win::VT_I4},
                                         NumberCase{"ProxyAuthScheme", 5, win::VT_I4},
                                         NumberCase{"ProxySSL", 3, win::VT_I4},
                                         NumberCase{"FirewallType", 2, win::VT_I4},
                                         NumberCase{"SSLCertStoreType", 99, win::VT_I4}),
                         [](const testing::TestParamInfo<NumberCase>& info) {
                           return std::string(info.param.name) + std::to_string(info.index);
                         });

TEST(ControlPropertiesTest, FirewallTypeGoesThroughTheTunnelSetter) {
  Control c;
  ASSERT_EQ(c.Put("FirewallType", 3).hr, win::S_OK);
  EXPECT_EQ(c.Get("FirewallPort").Int(), 1080);  // SOCKS default port
  ASSERT_EQ(c.Put("FirewallHost", "127.0.0.1").hr, win::S_OK);
  EXPECT_EQ(c.Text("FirewallHost"), "127.0.0.1");
}

TEST(ControlPropertiesTest, AutoDetectionTakesTheSystemsProxySettings) {
  TempRegistry registry;
  registry.SetProxyServer("http=web.proxy:3128;https=127.0.0.1:8443");
  Control c;
  ASSERT_EQ(c.Put("ProxyAutoDetect", true).hr, win::S_OK);
  EXPECT_EQ(c.Text("ProxyServer"), "web.proxy");  // the entry of the current scheme, http
  EXPECT_EQ(c.Get("ProxyPort").Int(), 3128);
  EXPECT_EQ(c.Get("ProxySSL").Int(), 0);
  ASSERT_EQ(c.Put("ProxyAutoDetect", false).hr, win::S_OK);
  EXPECT_EQ(c.Text("ProxyServer"), "");
  EXPECT_EQ(c.Get("ProxyPort").Int(), 80);

  ASSERT_EQ(c.Put("FirewallAutoDetect", true).hr, win::S_OK);
  EXPECT_EQ(c.Get("FirewallType").Int(), 1);  // the https entry tunnels
  EXPECT_EQ(c.Text("FirewallHost"), "127.0.0.1");
  EXPECT_EQ(c.Get("FirewallPort").Int(), 8443);
}

// ---- 64-bit values ----

struct StartByteCase {
  const char* label;
  Arg value;
  int64_t stored;
};

TEST(ControlPropertiesTest, StartByteTakesAnyNumberAndStoresNegativesAsZero) {
  const StartByteCase cases[] = {
      {"negative", Arg(-7), 0},
      {"text", Arg("1000"), 1000},
      {"beyond 32 bits", Arg(int64_t{5000000000}), 5000000000},
      {"double", Arg(2048.0), 2048},
      {"bool", Arg(true), 0},  // VARIANT_TRUE is -1
  };
  for (const StartByteCase& k : cases) {
    Control c;
    ASSERT_EQ(c.Put("StartByte", k.value).hr, win::S_OK) << k.label;
    DispResult r = c.Get("StartByte");
    EXPECT_EQ(r.value.vt, win::VT_DECIMAL) << k.label;
    EXPECT_EQ(r.value.decVal.scale, 0) << k.label;
    EXPECT_EQ(r.Int(), k.stored) << k.label;
    EXPECT_EQ(c.client().start_byte(), k.stored) << k.label;
  }
  Control c;
  c.client().set_start_byte(77);
  EXPECT_EQ(c.Put("StartByte", "seventy").hr, win::E_INVALIDARG);
  EXPECT_EQ(c.client().start_byte(), 77);
}

TEST(ControlPropertiesTest, SixtyFourBitValuesGoOutSigned) {
  Control c;
  ASSERT_EQ(c.Put("BlobCount", int16_t{1}).hr, win::S_OK);
  DispResult unknown = c.Get("BlobSequenceNum", {Arg(0)});  // -1: no sequence number listed
  ASSERT_EQ(unknown.value.vt, win::VT_DECIMAL);
  EXPECT_EQ(unknown.value.decVal.sign, win::DECIMAL_NEG);
  EXPECT_EQ(unknown.Text(), "-1");

  c.client().blobs().At(0)->content_length = INT64_MAX;
  EXPECT_EQ(c.Get("BlobContentLength", {Arg(0)}).Text(), "9223372036854775807");

  tw::PageRangeRecord* range = c.client().page_ranges().GetOrCreate(0);
  range->first = int64_t{1} << 40;
  range->last = (int64_t{1} << 40) + 511;
  EXPECT_EQ(c.Get("PageRangeFirst", {Arg(0)}).Int(), int64_t{1} << 40);
  EXPECT_EQ(c.Get("PageRangeLast", {Arg(0)}).Int(), (int64_t{1} << 40) + 511);
}

// ---- Byte arrays ----

TEST(ControlPropertiesTest, ByteTwinsReadAsZeroBasedByteArraysOrEmpty) {
  Control c;
  EXPECT_EQ(c.Get("BlobDataB").value.vt, win::VT_EMPTY);
  EXPECT_EQ(c.Get("TransferTextB").value.vt, win::VT_EMPTY);  // no event is being fired
  EXPECT_EQ(c.Get("SSLServerAuthenticationCertEncodedB").value.vt, win::VT_EMPTY);

  ASSERT_EQ(c.Put("BlobData", "ABC").hr, win::S_OK);
  DispResult r = c.Get("BlobDataB");
  ASSERT_EQ(r.value.vt, win::VT_ARRAY | win::VT_UI1);
  EXPECT_EQ(win::SafeArrayGetDim(r.value.parray), 1u);
  win::LONG lower = -1;
  win::SafeArrayGetLBound(r.value.parray, 1, &lower);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(r.Bytes(), "ABC");
  EXPECT_EQ(c.Get("SSLCertStoreB").Bytes(), "MY");
}

struct ByteArrayCase {
  const char* label;
  std::function<OwnedVariant()> make;
  std::string stored;
};

TEST(ControlPropertiesTest, ByteTwinsAcceptByteArraysAndArraysOfNumbers) {
  OwnedVariant held = Bytes(win::VT_UI1, "by ref");
  OwnedVariant held_variants =
      Vector(win::VT_VARIANT, {Number(win::VT_I4, 'x'), Number(win::VT_I2, 'y')});
  const ByteArrayCase cases[] = {
      {"UI1", [] { return Bytes(win::VT_UI1, std::string("\x00\xFF\x41", 3)); },
       std::string("\x00\xFF\x41", 3)},
      {"I1", [] { return Bytes(win::VT_I1, "\x80z"); }, "\x80z"},
      {"VARIANT numbers",
       [] {
         return Vector(win::VT_VARIANT,
                       {Number(win::VT_I4, 65), Number(win::VT_I2, 66), Number(win::VT_UI1, 67)});
       },
       "ABC"},
      {"low byte of wide numbers",
       [] {
         return Vector(win::VT_VARIANT, {Number(win::VT_I4, 0x141), Number(win::VT_I4, -1)});
       },
       "A\xFF"},
      {"lower bound 5", [] { return Vector(win::VT_VARIANT, {Number(win::VT_I4, 'q')}, 5); }, "q"},
      {"empty array", [] { return Bytes(win::VT_UI1, ""); }, ""},
      {"array by reference",
       [&held] {
         OwnedVariant v;
         v.vt = win::VT_BYREF | win::VT_ARRAY | win::VT_UI1;
         v.pparray = &held.parray;
         return v;
       },
       "by ref"},
      {"VARIANT array by reference",
       [&held_variants] {
         OwnedVariant v;
         v.vt = win::VT_BYREF | win::VT_ARRAY | win::VT_VARIANT;
         v.pparray = &held_variants.parray;
         return v;
       },
       "xy"},
      {"VARIANT by reference",
       [&held] {
         OwnedVariant v;
         v.vt = win::VT_BYREF | win::VT_VARIANT;
         v.pvarVal = &held;
         return v;
       },
       "by ref"},
  };
  for (const ByteArrayCase& k : cases) {
    Control c;
    c.client().blob_data().SetText("old");
    OwnedVariant value = k.make();
    ASSERT_EQ(c.Put("BlobDataB", Arg::Of(value)).hr, win::S_OK) << k.label;
    const tw::ByteString& data = c.client().blob_data();
    EXPECT_EQ(std::string(data.data(), static_cast<size_t>(data.length())), k.stored) << k.label;
  }
}

TEST(ControlPropertiesTest, ByteTwinsRefuseAnythingButOneDimensionalByteArrays) {
  win::SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  OwnedVariant two_d;
  two_d.vt = win::VT_ARRAY | win::VT_UI1;
  two_d.parray = win::SafeArrayCreate(win::VT_UI1, 2, bounds);
  OwnedVariant texts;
  texts.vt = win::VT_ARRAY | win::VT_BSTR;
  texts.parray = win::SafeArrayCreateVector(win::VT_BSTR, 0, 1);
  win::VARIANT text_item;
  win::VariantInit(&text_item);
  text_item.vt = win::VT_BSTR;
  text_item.bstrVal = win::SysAllocString(u"A");
  OwnedVariant text_in_variants = Vector(win::VT_VARIANT, {Number(win::VT_I4, 1), text_item});
  win::VariantClear(&text_item);
  OwnedVariant longs = Vector(win::VT_I4, {Number(win::VT_I4, 1)});
  const struct {
    const char* label;
    const OwnedVariant& value;
  } refused[] = {{"two dimensions", two_d},
                 {"array of texts", texts},
                 {"VARIANT holding a text", text_in_variants},
                 {"array of I4", longs}};
  const struct {
    const char* name;
    win::DWORD help;
  } twins[] = {{"BlobDataB", 23401},
               {"SSLAcceptServerCertEncodedB", 23402},
               {"SSLCertEncodedB", 23403},
               {"SSLCertStoreB", 23404}};
  for (const auto& twin : twins) {
    for (const auto& k : refused) {
      Control c;
      c.client().blob_data().SetText("kept");
      SCOPED_TRACE(std::string(twin.name) + " / " + k.label);
      ExpectError(c.Put(twin.name, Arg::Of(k.value)), tw::kHrBadValue, tw::kComErrByteArrayOnly,
                  twin.help);
      EXPECT_STREQ(c.client().blob_data().c_str(), "kept");
      EXPECT_EQ(c.Text("SSLCertStore"), "MY");
    }
  }
  Control c;
  ExpectError(c.Put("BlobDataB", 5), tw::kHrBadValue, tw::kComErrByteArrayOnly, 23401);
}

TEST(ControlPropertiesTest, StoreBytesTwinIsTheByteExactStoreText) {
  Control c;
  OwnedVariant bytes = Bytes(win::VT_UI1, std::string("P\0Q", 3));
  ASSERT_EQ(c.Put("SSLCertStoreB", Arg::Of(bytes)).hr, win::S_OK);
  EXPECT_EQ(c.Text("SSLCertStore"), std::string("P\0Q", 3));
  EXPECT_EQ(c.Get("SSLCertStoreB").Bytes(), std::string("P\0Q", 3));
}

// ---- Refusals of the wrapper ----

constexpr int kNotIndexed = INT32_MIN;

struct RefusalCase {
  const char* name;
  int index;  // kNotIndexed for a plain property
  win::DWORD help;
};

class ReadOnlyProperty : public testing::TestWithParam<RefusalCase> {};

TEST_P(ReadOnlyProperty, RefusesEveryWriteWhateverTheIndex) {
  Control c;
  const RefusalCase& k = GetParam();
  DispResult r = k.index == kNotIndexed ? c.Put(k.name, 5) : c.PutAt(k.name, k.index, 5);
  ExpectError(r, tw::kHrReadOnly, tw::kComErrReadOnly, k.help);
}

INSTANTIATE_TEST_SUITE_P(
    ReadOnly, ReadOnlyProperty,
    testing::Values(
        RefusalCase{"ContainerCount", kNotIndexed, 23436}, RefusalCase{"BlobContainer", 99, 23413},
        RefusalCase{"BlobContainer", -4, 23413}, RefusalCase{"BlobContentLength", 0, 23416},
        RefusalCase{"BlobIsLeased", 0, 23421}, RefusalCase{"BlobType", 0, 23429},
        RefusalCase{"BlockSize", 0, 23432}, RefusalCase{"ContainerName", 0, 23444},
        RefusalCase{"ContainerPublicAccess", 0, 23445}, RefusalCase{"Idle", kNotIndexed, 23454},
        RefusalCase{"PageRangeCount", kNotIndexed, 23463}, RefusalCase{"PageRangeLast", 3, 23465},
        RefusalCase{"ParsedHeaderCount", kNotIndexed, 23466},
        RefusalCase{"ParsedHeaderValue", 0, 23468},
        RefusalCase{"SSLServerCertEncoded", kNotIndexed, 23488},
        RefusalCase{"SSLServerCertEncodedB", kNotIndexed, 23405},
        RefusalCase{"SSLServerAuthenticationCertEncodedB", kNotIndexed, 33400},
        RefusalCase{"TransferTextB", kNotIndexed, 33401}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
      return std::string(info.param.name) + std::to_string(info.index);
    });

TEST(ControlPropertiesTest, ReadOnlyWriteLeavesTheValue) {
  Control c;
  c.client().containers().GetOrCreate(1)->name.SetText("c1");
  EXPECT_EQ(c.Put("ContainerCount", int16_t{0}).hr, tw::kHrReadOnly);
  EXPECT_EQ(c.Get("ContainerCount").Int(), 2);
  EXPECT_EQ(c.PutAt("ContainerName", 1, "other").hr, tw::kHrReadOnly);
  EXPECT_EQ(c.Text("ContainerName", {Arg(1)}), "c1");
}

struct IndexCase {
  const char* name;
  win::DWORD help;
  const char* text;  // the client's out-of-bounds text
};

class IndexedProperty : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexedProperty, OutOfBoundsIndexFailsWithTheCollectionsText) {
  const IndexCase& k = GetParam();
  for (int index : {0, -1, 1 << 20}) {
    Control c;
    SCOPED_TRACE(index);
    ExpectError(c.Get(k.name, {Arg(index)}), tw::kHrInvalidIndex, tw::kComErrInvalidIndex, k.help);
    EXPECT_EQ(c.client().error_code(), 432);
    EXPECT_STREQ(c.client().error_text().c_str(), k.text);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Indexes, IndexedProperty,
    testing::Values(
        IndexCase{"AccessPolicyId", 23404, "Invalid AccessPolicyIndex (out of bounds)."},
        IndexCase{"BlobName", 23425, "Invalid BlobIndex (out of bounds)."},
        IndexCase{"BlobSequenceNum", 23426, "Invalid BlobIndex (out of bounds)."},
        IndexCase{"BlockType", 23433, "Invalid BlockIndex (out of bounds)."},
        IndexCase{"ContainerHasLegalHold", 23439, "Invalid ContainerIndex (out of bounds)."},
        IndexCase{"MetadataValue", 23460, "Invalid MetadataIndex (out of bounds)."},
        IndexCase{"PageRangeFirst", 23464, "Invalid PageRangeIndex (out of bounds)."},
        IndexCase{"QueryParamName", 23478, "Invalid QueryParamIndex (out of bounds)."}),
    [](const testing::TestParamInfo<IndexCase>& info) { return std::string(info.param.name); });

TEST(ControlPropertiesTest, IndexChecksOfSettersAndParsedHeaders) {
  Control c;
  ExpectError(c.PutAt("BlobName", 0, "x"), tw::kHrInvalidIndex, tw::kComErrInvalidIndex, 23425);
  EXPECT_STREQ(c.client().error_text().c_str(), "Invalid BlobIndex (out of bounds).");
  ExpectError(c.PutAt("MetadataName", -1, "x"), tw::kHrInvalidIndex, tw::kComErrInvalidIndex,
              23459);
  EXPECT_EQ(c.client().metadata().Count(), 0);

  // The parsed-header check leaves the client's text alone.
  c.client().SetErrorText("earlier");
  ExpectError(c.Get("ParsedHeaderField", {Arg(0)}), tw::kHrInvalidIndex, tw::kComErrInvalidIndex,
              23467);
  EXPECT_EQ(c.client().error_code(), 432);
  EXPECT_STREQ(c.client().error_text().c_str(), "earlier");
}

struct RangeCase {
  const char* name;
  int index;  // -1: not indexed
  int value;
};

class EnumRange : public testing::TestWithParam<RangeCase> {};

TEST_P(EnumRange, ValueOutsideTheWrappersRangeIsRefusedAndNothingChanges) {
  Control c;
  ASSERT_EQ(c.Put("BlockCount", int16_t{1}).hr, win::S_OK);
  const RangeCase& k = GetParam();
  const std::vector<Arg> index = k.index < 0 ? std::vector<Arg>{} : std::vector<Arg>{Arg(k.index)};
  const int64_t before = c.Get(k.name, index).Int();
  DispResult r = k.index < 0 ? c.Put(k.name, k.value) : c.PutAt(k.name, k.index, k.value);
  ExpectError(r, tw::kHrBadValue, tw::kComErrOutOfRange,
              static_cast<win::DWORD>(
                  23400 + controltest::DispIdOf(c.dispatch(), controltest::Utf16(k.name))));
  EXPECT_EQ(c.Get(k.name, index).Int(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, EnumRange,
    testing::Values(RangeCase{"BlockType", 0, 3}, RangeCase{"BlockType", 0, -1},
                    RangeCase{"ProxySSL", -1, 4}, RangeCase{"ProxySSL", -1, -1},
                    RangeCase{"FirewallType", -1, 256}, RangeCase{"ProxyAuthScheme", -1, -1},
                    RangeCase{"EncryptionAlgorithm", -1, 256},
                    RangeCase{"SSLCertStoreType", -1, 1000}, RangeCase{"BlockCount", -1, 150001}),
    [](const testing::TestParamInfo<RangeCase>& info) {
      return std::string(info.param.name) + std::to_string(info.index + 1) +
             (info.param.value < 0 ? "neg" : std::to_string(info.param.value));
    });

TEST(ControlPropertiesTest, ClientChecksRefuseWhatTheWrapperLetsThrough) {
  Control c;
  ASSERT_EQ(c.Put("EncryptionAlgorithm", 6).hr, win::S_OK);
  ExpectError(c.Put("EncryptionAlgorithm", 13), tw::ComErrorHResult(202),
              "Invalid encryption algorithm.", 23446);
  EXPECT_EQ(c.client().error_code(), 202);
  EXPECT_EQ(c.Get("EncryptionAlgorithm").Int(), 6);

  ASSERT_EQ(c.Put("SSLCertStoreType", 2).hr, win::S_OK);
  ExpectError(c.Put("SSLCertStoreType", 20), tw::ComErrorHResult(278),
              "The SecurityKey store type is not supported for this operation.", 23486);
  EXPECT_EQ(c.Get("SSLCertStoreType").Int(), 2);
}

// ---- Collections ----

TEST(ControlPropertiesTest, CountWritesResizeAndItemsAreMadeOnFirstAccess) {
  Control c;
  ASSERT_EQ(c.Put("BlobCount", int16_t{3}).hr, win::S_OK);
  EXPECT_EQ(c.Get("BlobCount").Int(), 3);
  EXPECT_EQ(c.client().blobs().At(2), nullptr);  // the slot stays empty until read
  EXPECT_EQ(c.Text("BlobName", {Arg(2)}), "");
  EXPECT_EQ(c.Get("BlobSequenceNum", {Arg(2)}).Int(), -1);
  EXPECT_EQ(c.Get("BlobType", {Arg(2)}).Int(), 0);
  EXPECT_NE(c.client().blobs().At(2), nullptr);
  EXPECT_EQ(c.Get("BlobName", {Arg(3)}).hr, tw::kHrInvalidIndex);
  ASSERT_EQ(c.Put("BlobCount", int16_t{-5}).hr, win::S_OK);
  EXPECT_EQ(c.Get("BlobCount").Int(), 0);
  EXPECT_EQ(c.client().blobs().Count(), 0);

  // A write fills a new record; shrinking keeps the records below the count, past the inline
  // slots and back.
  ASSERT_EQ(c.Put("MetadataCount", int16_t{50}).hr, win::S_OK);
  ASSERT_EQ(c.PutAt("MetadataName", 5, "five").hr, win::S_OK);
  ASSERT_EQ(c.PutAt("MetadataValue", 49, "last").hr, win::S_OK);
  EXPECT_EQ(c.Text("MetadataValue", {Arg(49)}), "last");
  ASSERT_EQ(c.Put("MetadataCount", int16_t{10}).hr, win::S_OK);
  EXPECT_EQ(c.Text("MetadataName", {Arg(5)}), "five");
  EXPECT_EQ(c.Get("MetadataValue", {Arg(10)}).hr, tw::kHrInvalidIndex);

  for (const char* count : {"AccessPolicyCount", "BlockCount", "QueryParamCount"}) {
    ASSERT_EQ(c.Put(count, int16_t{2}).hr, win::S_OK) << count;
    EXPECT_EQ(c.Get(count).Int(), 2) << count;
  }
  ASSERT_EQ(c.PutAt("QueryParamName", 1, "comp").hr, win::S_OK);
  ASSERT_EQ(c.PutAt("QueryParamValue", 1, "list").hr, win::S_OK);
  EXPECT_EQ(c.client().query_params().At(0), nullptr);
  EXPECT_STREQ(c.client().query_params().At(1)->second.c_str(), "list");
  ASSERT_EQ(c.PutAt("AccessPolicyPermissions", 0, "rw").hr, win::S_OK);
  EXPECT_STREQ(c.client().access_policies().At(0)->permissions.c_str(), "rw");
  ASSERT_EQ(c.PutAt("BlockType", 1, 2).hr, win::S_OK);
  EXPECT_EQ(c.Get("BlockType", {Arg(1)}).Int(), 2);
  EXPECT_EQ(c.Get("BlockSize", {Arg(1)}).Int(), -1);  // never sized
  ASSERT_EQ(c.Put("BlockCount", 40000).hr, win::S_OK);
  ASSERT_EQ(c.client().page_ranges().SetCount(40000), 0);
  EXPECT_EQ(c.Get("BlockCount").Int() + c.Get("PageRangeCount").Int(), 80000);
}

TEST(ControlPropertiesTest, ListedRecordsReadThroughTheirProperties) {
  Control c;
  tw::ContainerRecord* container = c.client().containers().GetOrCreate(0);
  container->name.SetText("logs");
  container->is_leased = true;
  container->lease_state = tw::kLeaseBreaking;
  container->public_access = tw::kPublicAccessContainer;
  tw::BlockRecord* block = c.client().blocks().GetOrCreate(0);
  block->size = 4194304;  // 4 MiB: needs all 32 bits
  EXPECT_EQ(c.Text("ContainerName", {Arg(0)}), "logs");
  EXPECT_EQ(c.Get("ContainerIsLeased", {Arg(0)}).value.boolVal, win::VARIANT_TRUE);
  EXPECT_EQ(c.Get("ContainerIsLeaseInfinite", {Arg(0)}).value.boolVal, win::VARIANT_FALSE);
  EXPECT_EQ(c.Get("ContainerLeaseState", {Arg(0)}).Int(), 3);
  EXPECT_EQ(c.Get("ContainerPublicAccess", {Arg(0)}).Int(), 2);
  EXPECT_EQ(c.Get("BlockSize", {Arg(0)}).Int(), 4194304);
  EXPECT_EQ(c.Get("BlockSize", {Arg(0)}).value.vt, win::VT_I4);
}

// ---- Certificates (the store block of the TLS settings) ----

TEST(ControlPropertiesTest, SelectedCertificateReadsAsPemInLinesOf64) {
  Control c;
  EXPECT_EQ(c.Text("SSLCertEncoded"), "");
  EXPECT_EQ(c.Get("SSLCertEncodedB").value.vt, win::VT_EMPTY);
  c.client().cert_store().selected.der.Set(std::string(60, 'A').data(), 60);
  std::string body;
  for (int i = 0; i < 20; ++i) body += "QUFB";
  const std::string pem = "-----BEGIN CERTIFICATE-----\r\n" + body.substr(0, 64) + "\r\n" +
                          body.substr(64) + "\r\n-----END CERTIFICATE-----\r\n";
  EXPECT_EQ(c.Text("SSLCertEncoded"), pem);
  EXPECT_EQ(c.Get("SSLCertEncodedB").Bytes(), pem);

  // An empty subject selects no certificate.
  ASSERT_EQ(c.Put("SSLCertSubject", "").hr, win::S_OK);
  EXPECT_EQ(c.Text("SSLCertEncoded"), "");
  // Bytes that hold no certificate are refused with the store's own text.
  const auto refused = c.Put("SSLCertEncoded", "-----BEGIN CERTIFICATE-----");
  EXPECT_NE(refused.hr, win::S_OK);
  EXPECT_NE(refused.description.find("could not be opened"), std::string::npos) << refused.description;
}

// The accepted server certificate in each form it may come in ({pem}, {der} and {b64} stand for
// the test PKI's self-signed certificate) reads back as the Base64 of its DER in CR LF lines of 64
// (openssl is the oracle), the byte twin as the same text; what cannot be decoded is refused with
// 280 and drops the certificate held before.
struct CertInputCase {
  const char* name;
  const char* property;
  std::string given;
  const char* error;  // "" when accepted
};

class AcceptedCertificate : public testing::TestWithParam<CertInputCase> {};

TEST_P(AcceptedCertificate, ReadsBackAsBase64InLinesOf64OrIsRefusedWith280) {
  const testsupport::TestPki& pki = testsupport::TestPki::Get();
  if (!pki.ok()) {
    TW_REQUIRE_OR_SKIP(pki.error());
  }
  const std::string pem = testsupport::ReadFile(pki.Cert("selfsigned"));
  const std::string der = testsupport::RunCommand("openssl x509 -outform DER", pem);
  std::string b64;
  for (const std::string& line : testsupport::Lines(testsupport::RunCommand("openssl base64 -e", der))) {
    if (!line.empty()) b64 += (b64.empty() ? "" : "\r\n") + line;
  }
  std::string given = GetParam().given;
  for (const auto& [token, value] : {std::pair{"{pem}", pem}, {"{der}", der}, {"{b64}", b64}}) {
    for (size_t at; (at = given.find(token)) != std::string::npos;) given.replace(at, 5, value);
  }
  Control c;
  ASSERT_EQ(c.Put("SSLAcceptServerCertEncoded", testsupport::ReadFile(pki.Cert("rsa"))).hr, win::S_OK);
  const std::string property = GetParam().property;
  DispResult put = property.back() == 'B' ? c.Put(property, Arg::Of(Bytes(win::VT_UI1, given)))
                                          : c.Put(property, given);
  const std::string want = *GetParam().error != '\0' || given.empty() ? "" : b64;
  if (*GetParam().error != '\0') {
    ExpectError(put, tw::ComErrorHResult(280), GetParam().error, property.back() == 'B' ? 23402 : 23482);
  } else {
    ASSERT_EQ(put.hr, win::S_OK) << put.description;
  }
  EXPECT_EQ(c.Text("SSLAcceptServerCertEncoded"), want);
  EXPECT_EQ(c.Get("SSLAcceptServerCertEncodedB").Bytes(), want);
  EXPECT_EQ(c.Text("SSLServerCertEncoded"), "");  // no connection made
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, AcceptedCertificate,
    testing::Values(CertInputCase{"Pem", "SSLAcceptServerCertEncoded", "{pem}", ""},
                    CertInputCase{"Base64AsReadBack", "SSLAcceptServerCertEncoded", "{b64}", ""},
                    CertInputCase{"PemAfterOtherText", "SSLAcceptServerCertEncoded", "subject=CN=x\n{pem}", ""},
                    CertInputCase{"DerBytes", "SSLAcceptServerCertEncodedB", "{der}", ""},
                    CertInputCase{"EmptyDropsIt", "SSLAcceptServerCertEncoded", "", ""},
                    CertInputCase{"KeyBlockOnly", "SSLAcceptServerCertEncoded",
                                  "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
                                  "Failed to decode PEM file."},
                    CertInputCase{"NotBase64", "SSLAcceptServerCertEncoded", "not a certificate!",
                                  "Failed to decode PEM file."},
                    CertInputCase{"Base64OfNoCertificate", "SSLAcceptServerCertEncoded", "QUJDRA==",
                                  "The certificate could not be decoded"},
                    CertInputCase{"TruncatedDerBytes", "SSLAcceptServerCertEncodedB",
                                  std::string("\x30\x82\x05\x00\x30\x82", 6),
                                  "The certificate could not be decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Null out-pointers ----

TEST(ControlPropertiesTest, GettersIgnoreANullOutPointer) {
  Control c;
  tw::ControlObject* o = c.object();
  EXPECT_EQ(o->get_Account(nullptr), win::S_OK);
  EXPECT_EQ(o->get_BlobName(7, nullptr), win::S_OK);  // before the index check
  EXPECT_EQ(o->get_StartByte(nullptr), win::S_OK);
  EXPECT_EQ(o->get_BlobDataB(nullptr), win::S_OK);
  EXPECT_EQ(o->get_Idle(nullptr), win::S_OK);
}

// ---- Design environment ----

// A container's site whose ambient UserMode says design time (or that has no ambient
// properties at all).
class FakeSite final : public win::IOleClientSite, public win::IDispatch {
 public:
  explicit FakeSite(bool answers_ambient) : answers_(answers_ambient) {}
  HRESULT QueryInterface(win::REFIID iid, void** object) override {
    if (object == nullptr) return win::E_POINTER;
    *object = nullptr;
    if (iid == win::IID_IUnknown || iid == win::IID_IOleClientSite) {
      *object = static_cast<win::IOleClientSite*>(this);
    } else if (iid == win::IID_IDispatch && answers_) {
      *object = static_cast<win::IDispatch*>(this);
    } else {
      return win::E_NOINTERFACE;
    }
    AddRef();
    return win::S_OK;
  }
  win::ULONG AddRef() override { return ++refs_; }
  win::ULONG Release() override { return --refs_; }
  HRESULT SaveObject() override { return win::E_NOTIMPL; }
  HRESULT ShowObject() override { return win::E_NOTIMPL; }
  HRESULT OnShowWindow(win::BOOL) override { return win::S_OK; }
  HRESULT RequestNewObjectLayout() override { return win::E_NOTIMPL; }
  HRESULT GetTypeInfoCount(win::UINT* count) override {
    *count = 0;
    return win::S_OK;
  }
  HRESULT GetTypeInfo(win::UINT, win::LCID, win::ITypeInfo**) override { return win::E_NOTIMPL; }
  HRESULT GetIDsOfNames(win::REFIID, win::LPOLESTR*, win::UINT, win::LCID, win::DISPID*) override {
    return win::E_NOTIMPL;
  }
  HRESULT Invoke(win::DISPID id, win::REFIID, win::LCID, win::WORD, win::DISPPARAMS*,
                 win::VARIANT* result, win::EXCEPINFO*, win::UINT*) override {
    if (id != win::DISPID_AMBIENT_USERMODE || result == nullptr) return win::DISP_E_MEMBERNOTFOUND;
    result->vt = win::VT_BOOL;
    result->boolVal = win::VARIANT_FALSE;
    return win::S_OK;
  }

 private:
  bool answers_;
  std::atomic<win::ULONG> refs_{1};
};

HRESULT Site(Control& c, win::IOleClientSite* site) {
  win::ComPtr<win::IOleObject> ole;
  HRESULT hr = c.dispatch()->QueryInterface(win::IID_IOleObject, ole.PutVoid());
  return hr != win::S_OK ? hr : ole->SetClientSite(site);
}

TEST(ControlPropertiesTest, RunTimeOnlyGettersFailInADesignEnvironment) {
  Control c;
  FakeSite site(true);
  ASSERT_EQ(Site(c, &site), win::S_OK);
  ExpectError(c.Get("Account"), tw::kHrRuntimeOnly, tw::kComErrRuntimeOnly, 23407);
  // The guard comes before the index check.
  ExpectError(c.Get("BlobName", {Arg(5)}), tw::kHrRuntimeOnly, tw::kComErrRuntimeOnly, 23425);
  ExpectError(c.Get("BlobDataB"), tw::kHrRuntimeOnly, tw::kComErrRuntimeOnly, 23401);
  ExpectError(c.Put("TransferTextB", 1), tw::kHrRuntimeOnly, tw::kComErrRuntimeOnly, 33401);
  EXPECT_EQ(c.Get("Timeout").Int(), 60);
  ASSERT_EQ(c.Put("ProxyServer", "proxy.local").hr, win::S_OK);
  EXPECT_EQ(c.Text("ProxyServer"), "proxy.local");
  EXPECT_EQ(c.Text("SSLCertStore"), "MY");
  ASSERT_EQ(c.Put("Account", "acct").hr, win::S_OK);  // setters have no guard
  EXPECT_STREQ(c.client().account().c_str(), "acct");
  ASSERT_EQ(Site(c, nullptr), win::S_OK);
  EXPECT_EQ(c.Text("Account"), "acct");
}

TEST(ControlPropertiesTest, SiteWithoutAmbientPropertiesCountsAsRunTime) {
  Control c;
  FakeSite site(false);
  ASSERT_EQ(Site(c, &site), win::S_OK);
  EXPECT_EQ(c.Get("Account").hr, win::S_OK);
  ASSERT_EQ(Site(c, nullptr), win::S_OK);
}

// ---- Writes while a request runs ----

class RunningRequestTest : public testing::Test {
 protected:
  void Serve(ScriptedPeer::Script script) {
    peer_ = std::make_unique<ScriptedPeer>(std::move(script));
    ASSERT_TRUE(peer_->Start());
    tw::BlobClient& client = control_.client();
    client.set_use_ssl(false);
    client.account().SetText("acct");
    client.access_key().SetText(kKey);
    client.SetEndpoint((".localhost:" + std::to_string(peer_->port())).c_str());
    client.SetTimeout(15, true);
    ASSERT_EQ(sink_.Advise(control_.dispatch()), win::S_OK);
  }
  void TearDown() override { sink_.Unadvise(); }

  Control control_;
  EventRecorder sink_;
  std::unique_ptr<ScriptedPeer> peer_;
};

TEST_F(RunningRequestTest, WritesThatFreeTheRequestsStateAreRefusedInsideItsEvents) {
  Serve({ScriptedPeer::WaitRequest(),
         ScriptedPeer::Send(
             ScriptedPeer::HttpResponse("downloaded", "x-ms-blob-type: BlockBlob\r\n")),
         ScriptedPeer::Close()});
  std::vector<DispResult> writes;
  std::string idle_inside;
  sink_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id != tw::kBlobEventHeader || !writes.empty()) return;
    idle_inside = control_.Text("Idle");
    writes.push_back(control_.Put("BlobData", "x"));
    OwnedVariant bytes = Bytes(win::VT_UI1, "y");
    writes.push_back(control_.Put("BlobDataB", Arg::Of(bytes)));
    writes.push_back(control_.Put("BlobCount", int16_t{4}));
    writes.push_back(control_.Put("Account", "still allowed"));
  };
  control_.client().container().SetText("cont");
  ASSERT_TRUE(control_.Call("GetBlob", {"b"}).ok()) << control_.client().error_text().c_str();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(idle_inside, "false");
  ExpectError(writes[0], kHrBusy, "Busy performing current action.", 23409);
  ExpectError(writes[1], kHrBusy, "Busy performing current action.", 23401);
  ExpectError(writes[2], kHrBusy, "Busy performing current action.", 23412);
  EXPECT_EQ(writes[3].hr, kHrBusy);
  EXPECT_EQ(control_.Text("BlobData"), "downloaded");
  EXPECT_EQ(control_.Get("BlobCount").Int(), 0);
  EXPECT_EQ(control_.Text("Idle"), "true");
  EXPECT_EQ(control_.client().error_code(), 0);
  // Outside a request the same writes go through.
  EXPECT_EQ(control_.Put("BlobData", "x").hr, win::S_OK);
}

// After a download into memory BlobData and TransferredData share the body until either changes.
TEST_F(RunningRequestTest, TransferredDataKeepsTheDownloadedBody) {
  const std::string body(4000, 'd');  // beyond a string's inline bytes
  Serve({ScriptedPeer::WaitRequest(), ScriptedPeer::SendFn([&](const std::string& r) {
           return ScriptedPeer::HttpResponse(r.starts_with("GET") ? body : "deleted", "x-ms-blob-type: BlockBlob\r\n"); }), ScriptedPeer::Close()});
  const struct { const char* name; void (*after)(Control&); std::string transferred, blob_data; } cases[] = {
      {"BlobDataSet", [](Control& c) { c.Put("BlobData", "other"); }, body, "other"}, {"BlobDataBRead", [](Control& c) { c.Get("BlobDataB"); }, body, body},
      {"SecondRequest", [](Control& c) { c.Call("DeleteBlob", {"b", int16_t{0}}); }, "deleted", body}};
  control_.client().container().SetText("cont");
  for (const auto& c : cases) {
    ASSERT_TRUE(control_.Call("GetBlob", {"b"}).ok()) << c.name;
    c.after(control_);
    EXPECT_EQ(control_.Call("Config", {"TransferredData"}).Text() + "|" + control_.Text("BlobData"), c.transferred + "|" + c.blob_data) << c.name;
  }
}

TEST_F(RunningRequestTest, BlobDataStaysWholeBetweenTheBlocksOfAnUpload) {
  Serve({ScriptedPeer::WaitRequest(),
         ScriptedPeer::Send(ScriptedPeer::HttpResponse("", "", 201, "Created")),
         ScriptedPeer::Close()});
  tw::BlobClient& client = control_.client();
  const std::string data = "0123456789abcdefghijABCDEFGHIJ";
  client.container().SetText("cont");
  client.blob_data().SetText(data.c_str());
  client.set_overwrite(true);
  ASSERT_EQ(client.SetSimpleUploadLimit(10), 0);
  ASSERT_EQ(client.SetFragmentSize(10), 0);
  std::vector<win::HRESULT> writes;
  sink_.handler = [&](win::DISPID id, win::DISPPARAMS*) {
    if (id == tw::kBlobEventFragmentComplete) writes.push_back(control_.Put("BlobData", "").hr);
  };
  ASSERT_TRUE(control_.Call("CreateBlob", {"b", int16_t{0}, 0}).ok()) << client.error_text().c_str();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], kHrBusy);
  EXPECT_EQ(writes[1], kHrBusy);
  // Three blocks and the list; the blocks carry the data as it was.
  ASSERT_TRUE(peer_->WaitForConnections(4, 5000, true));
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    const std::string request = peer_->request(static_cast<size_t>(i));
    sent += request.substr(request.find("\r\n\r\n") + 4);
  }
  EXPECT_EQ(sent, data);
}

}  // namespace
