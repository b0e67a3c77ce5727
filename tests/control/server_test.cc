// The control's server library as a host sees it: registered into a private registry, found by
// ProgID, loaded with dlopen, asked for objects and let go again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "control/cobalin.h"
#include "platform/com_client.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/com_stream.h"
#include "tests/control/control_test_support.h"
#include "tests/peers/scripted_peer.h"
#include "tests/support/case_name.h"
#include "tests/support/test_support.h"

// The system's NTLM mechanism leaks the digest object it fetches for each password hash.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\nleak:libcrypto.so.3\n";
}

namespace {

using controltest::Arg;
using controltest::DispResult;
using controltest::InvokeByName;
using controltest::Utf8;
using win::HRESULT;

constexpr char kClassKey[] = "CLSID\\{9A5A7DA7-A08C-43DF-96E4-98102BCC6A1C}";
constexpr char kTypeLibKey[] = "TypeLib\\{69948F84-9E1A-4128-B613-F6C5DEE2FBB3}";

// The default (or named) string value of a key under HKEY_CLASSES_ROOT; "<absent>" when the key
// or value is missing.
std::string ReadValue(const std::string& path, const char* name = nullptr) {
  // Opens the key read-only under HKEY_CLASSES_ROOT; a missing key and a missing value both give
  // the same "<absent>" text, so callers cannot tell them apart.
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ, &key) !=
      win::ERROR_SUCCESS) {
    return "<absent>";
  }
  char data[4096] = {};
  // One byte is held back, and the buffer was zeroed, so a stored string without its own
  // terminator still ends in a NUL when it is returned.
  win::DWORD size = sizeof data - 1;
  win::DWORD type = 0;
  win::LONG error = win::RegQueryValueExA(key, name, nullptr, &type,
                                          reinterpret_cast<win::BYTE*>(data), &size);
  win::RegCloseKey(key);
  if (error != win::ERROR_SUCCESS) return "<absent>";
  // A value of another registry type comes back as "<type N>" so a failing comparison shows the
  // stored type rather than raw bytes.
  if (type != win::REG_SZ) return "<type " + std::to_string(type) + ">";
  return data;
}

// Only opening the key is checked, so a key with no values counts as present; the tests use this
// for marker keys that hold nothing.
bool KeyExists(const std::string& path) {
  win::HKEY key = nullptr;
  if (win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, path.c_str(), 0, win::KEY_READ, &key) !=
      win::ERROR_SUCCESS) {
    return false;
  }
  win::RegCloseKey(key);
  return true;
}

#ifdef TW_COBALIN_SERVER
// The build passes the server library's path; when it does not, the empty name makes SetUp skip
// every test of the fixture.
constexpr char kModule[] = TW_COBALIN_SERVER;
#else
constexpr char kModule[] = "";
#endif

// Calls one entry point of the module the way a registration tool does: load, call, free.
template <class Fn, class... A>
HRESULT CallEntry(const char* name, A... args) {
  // Each call maps the module, calls one export and unmaps it, so the library's reference count is
  // raised only for the length of the call.
  win::HMODULE module = win::LoadLibraryA(kModule);
  if (module == nullptr) return win::E_UNEXPECTED;
  auto fn = reinterpret_cast<Fn>(win::GetProcAddress(module, name));
  // A missing export and a failed load both give E_UNEXPECTED, so a test cannot tell the two apart
  // from the result.
  HRESULT hr = fn != nullptr ? fn(args...) : win::E_UNEXPECTED;
  win::FreeLibrary(module);
  return hr;
}

HRESULT Register() { return CallEntry<win::DllRegisterServerFn>("DllRegisterServer"); }
HRESULT Unregister() { return CallEntry<win::DllUnregisterServerFn>("DllUnregisterServer"); }
// Because CallEntry loads the module first, this asks the library itself; the answer reflects its
// own object and lock counts, not whether the platform has unmapped it.
HRESULT CanUnloadNow() { return CallEntry<win::DllCanUnloadNowFn>("DllCanUnloadNow"); }

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty module path means the library was not built; skipping here also leaves initialised_
    // false, so TearDown does nothing.
    if (kModule[0] == 0) GTEST_SKIP() << "the server library is not built";
    dir_ = testsupport::MakeTempDir();
    // The previous value is kept so TearDown can restore it, or unset the variable if there was
    // none, leaving later tests of the process as they were.
    const char* old = std::getenv("TW_REGISTRY_FILE");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    // The registry file is named by the environment at every access, so setting it here is
    // enough for this process and the library it loads.
    ::setenv("TW_REGISTRY_FILE", (dir_ + "/registry.txt").c_str(), 1);
    // initialised_ is set only after this succeeds, so TearDown never calls CoUninitialize for an
    // apartment that was not entered.
    ASSERT_TRUE(win::SUCCEEDED(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED)));
    initialised_ = true;
  }
  void TearDown() override {
    if (!initialised_) return;
    // Unused server libraries are released while COM is still initialised on this thread, before
    // the apartment is left.
    win::CoFreeUnusedLibraries();
    win::CoUninitialize();
    if (had_old_) {
      ::setenv("TW_REGISTRY_FILE", old_.c_str(), 1);
    } else {
      ::unsetenv("TW_REGISTRY_FILE");
    }
    // The path is quoted so a temporary directory with spaces is removed whole.
    testsupport::RunCommand("rm -rf '" + dir_ + "'");
  }

  // EXPECT rather than ASSERT lets this return an empty pointer on failure; each caller checks it
  // with ASSERT_TRUE before use.
  win::ComPtr<win::IDispatch> Create() {
    win::ComPtr<win::IDispatch> object;
    EXPECT_EQ(win::CoCreateInstance(tw::kClsidCobalin, nullptr, win::CLSCTX_INPROC_SERVER,
                                    win::IID_IDispatch, object.PutVoid()),
              win::S_OK);
    return object;
  }

  std::string dir_;
  bool had_old_ = false;
  bool initialised_ = false;
  std::string old_;
};

// The C library keeps a library mapped while a thread holds thread-local state of it (the
// message queue its copy of the platform layer made for that thread), so the objects live on a
// thread of their own here. Each test runs in a process of its own under ctest; run after other
// tests of this file in one process, the library may already be held by this thread.
TEST_F(ServerTest, UnloadedLibraryIsGoneOnceNoThreadHoldsItsState) {
  ASSERT_EQ(Register(), win::S_OK);
  // RTLD_NOLOAD only returns a handle when the library is already mapped; the dlclose drops the
  // reference that this dlopen has just added.
  if (void* held = ::dlopen(kModule, RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(held);
    GTEST_SKIP() << "an earlier test of this process left the library's state on this thread";
  }
  // The object lives and dies on its own thread and apartment, so the thread-local state that
  // keeps the library mapped goes away when the thread ends.
  std::thread worker([] {
    ASSERT_TRUE(win::SUCCEEDED(win::CoInitializeEx(nullptr, win::COINIT_APARTMENTTHREADED)));
    win::ComPtr<win::IDispatch> object;
    ASSERT_EQ(win::CoCreateInstance(tw::kClsidCobalin, nullptr, win::CLSCTX_INPROC_SERVER,
                                    win::IID_IDispatch, object.PutVoid()),
              win::S_OK);
    std::vector<Arg> none;
    EXPECT_EQ(InvokeByName(object.Get(), "Timeout", win::DISPATCH_PROPERTYGET, none).Int(), 60);
    object.Reset();
    win::CoFreeUnusedLibraries();
    // After the last reference is dropped, CoFreeUnusedLibraries must have unloaded the library
    // from the platform's point of view on this thread.
    EXPECT_EQ(win::LoadedServerLibraryCount(), 0u);
    win::CoUninitialize();
  });
  worker.join();
  EXPECT_EQ(CanUnloadNow(), win::S_OK);  // loads and frees it once more
  // A null handle from RTLD_NOLOAD means the library is no longer mapped once the worker and the
  // extra load by CanUnloadNow are gone.
  void* left = ::dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(left, nullptr) << "the library was unloaded";
  if (left != nullptr) ::dlclose(left);
}

// Every name the library lists for a host is one that its control's Config knows.
TEST_F(ServerTest, ListedConfigSettingsAreKnownToTheControl) {
  ASSERT_EQ(Register(), win::S_OK);
  win::ComPtr<win::IDispatch> object = Create();
  ASSERT_TRUE(object);
  std::vector<std::string> names;
  win::HMODULE module = win::LoadLibraryA(kModule);
  // The export takes a callback for each setting name, a callback for name, number and value, and
  // a context pointer; only the names are collected, and the second callback ignores what it gets.
  auto list = reinterpret_cast<int (*)(void (*)(void*, const char*), void (*)(void*, const char*, int, const char*),
                                       void*)>(win::GetProcAddress(module, "TwListConfigAndValues"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list([](void* to, const char* name) { static_cast<std::vector<std::string>*>(to)->emplace_back(name); },
                 [](void*, const char*, int, const char*) {}, &names), 0);
  win::FreeLibrary(module);
  // Requiring more than 150 names keeps an empty or cut-short list from passing the loop below
  // without checking anything.
  EXPECT_GT(names.size(), 150u);
  for (const std::string& name : names) {
    std::vector<Arg> args{Arg(name)};
    // Config is asked with the bare name; any answer other than the unknown-setting description is
    // accepted, including other errors.
    EXPECT_NE(InvokeByName(object.Get(), "Config", win::DISPATCH_METHOD, args).description, "Unknown config setting.")
        << name;
  }
}

TEST_F(ServerTest, RegistrationWritesTheScriptAndRemovalTakesItAway) {
  char real[PATH_MAX];
  // The registered server path is compared as an absolute path, so the module's possibly relative
  // build path is resolved first.
  ASSERT_NE(::realpath(kModule, real), nullptr);
  const std::string path = real;
  const std::string clsid = "{9A5A7DA7-A08C-43DF-96E4-98102BCC6A1C}";
  const std::string cls = kClassKey;

  // Left from an older registration: replaced whole.
  win::HKEY stale = nullptr;
  ASSERT_EQ(win::RegCreateKeyExA(win::HKEY_CLASSES_ROOT, (cls + "\\Stale").c_str(), 0, nullptr, 0,
                                 win::KEY_WRITE, nullptr, &stale, nullptr),
            win::ERROR_SUCCESS);
  win::RegCloseKey(stale);

  ASSERT_EQ(Register(), win::S_OK);
  // Each of the three ProgIDs must point at the class and name the versioned ProgID as current,
  // with the same description as the class key.
  for (const char* progid : {"Tarnwick.Cobalin", "Tarnwick.Cobalin.1", "Tarnwick20.Cobalin"}) {
    SCOPED_TRACE(progid);
    EXPECT_EQ(ReadValue(std::string(progid) + "\\CLSID"), clsid);
    EXPECT_EQ(ReadValue(std::string(progid) + "\\CurVer"), "Tarnwick.Cobalin.1");
    EXPECT_EQ(ReadValue(progid), ReadValue(cls)) << "the class description";
  }
  EXPECT_NE(ReadValue(cls), "<absent>");
  EXPECT_EQ(ReadValue(cls + "\\ProgID"), "Tarnwick.Cobalin.1");
  EXPECT_EQ(ReadValue(cls + "\\VersionIndependentProgID"), "Tarnwick.Cobalin");
  EXPECT_EQ(ReadValue(cls + "\\InprocServer32"), path);
  EXPECT_EQ(ReadValue(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(ReadValue(cls + "\\ToolboxBitmap32"), path + ", 101");
  EXPECT_EQ(ReadValue(cls + "\\MiscStatus"), "0");
  // The flags are stored as a decimal string; 132497 is 0x20591, the value GetMiscStatus returns
  // in the ProgID test.
  EXPECT_EQ(ReadValue(cls + "\\MiscStatus\\1"), "132497");
  EXPECT_EQ(std::stoul(ReadValue(cls + "\\MiscStatus\\1")), 0x20591u);
  EXPECT_EQ(ReadValue(cls + "\\TypeLib"), "{69948F84-9E1A-4128-B613-F6C5DEE2FBB3}");
  EXPECT_EQ(ReadValue(cls + "\\Version"), "1.0");
  // These are marker keys: only their presence is checked, as KeyExists ignores values.
  for (const char* empty : {"Programmable", "Control", "Insertable"}) {
    EXPECT_TRUE(KeyExists(cls + "\\" + empty)) << empty;
  }
  EXPECT_FALSE(KeyExists(cls + "\\Stale"));
  EXPECT_TRUE(KeyExists(std::string(kTypeLibKey) + "\\1.0"));
  EXPECT_EQ(ReadValue("Interface\\{4B30B111-793C-4788-9010-0BD4245747A1}"), "ICobalin");

  // Registering again changes nothing.
  ASSERT_EQ(Register(), win::S_OK);
  EXPECT_EQ(ReadValue(cls + "\\MiscStatus\\1"), "132497");

  ASSERT_EQ(Unregister(), win::S_OK);
  for (const char* progid : {"Tarnwick.Cobalin", "Tarnwick.Cobalin.1", "Tarnwick20.Cobalin"}) {
    EXPECT_FALSE(KeyExists(progid)) << progid;
  }
  EXPECT_FALSE(KeyExists(cls));
  // Unregistering removes only the control's own subkeys; the shared CLSID root must stay for
  // other classes.
  EXPECT_TRUE(KeyExists("CLSID")) << "the CLSID root stays";
  EXPECT_FALSE(KeyExists(kTypeLibKey));
  // A second unregistration finds nothing to delete and must still return S_OK.
  EXPECT_EQ(Unregister(), win::S_OK) << "nothing left to remove is no failure";
  // Every key the library and the helpers opened must have been closed again by now.
  EXPECT_EQ(win::OpenRegistryKeyCount(), 0);
}

TEST_F(ServerTest, ObjectsByProgIdAnswerThroughTheirDispatchInterface) {
  win::CLSID clsid{};
  // Before registration the ProgID lookup fails with CO_E_CLASSSTRING, showing the private
  // registry file starts empty.
  EXPECT_EQ(win::CLSIDFromProgID(u"Tarnwick.Cobalin", &clsid), win::CO_E_CLASSSTRING)
      << "nothing registered yet";
  ASSERT_EQ(Register(), win::S_OK);
  for (const char16_t* progid :
       {u"Tarnwick.Cobalin", u"Tarnwick.Cobalin.1", u"Tarnwick20.Cobalin"}) {
    clsid = win::CLSID{};
    ASSERT_EQ(win::CLSIDFromProgID(progid, &clsid), win::S_OK);
    EXPECT_EQ(clsid, tw::kClsidCobalin);
  }
  win::LPOLESTR progid = nullptr;
  // The reverse lookup gives the versioned ProgID; the string is task-memory allocated and freed
  // with CoTaskMemFree below.
  ASSERT_EQ(win::ProgIDFromCLSID(tw::kClsidCobalin, &progid), win::S_OK);
  EXPECT_EQ(std::u16string(progid), u"Tarnwick.Cobalin.1");
  win::CoTaskMemFree(progid);

  ASSERT_EQ(win::CLSIDFromProgID(u"Tarnwick.Cobalin", &clsid), win::S_OK);
  win::ComPtr<win::IDispatch> object;
  ASSERT_EQ(win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IDispatch,
                                  object.PutVoid()),
            win::S_OK);
  // Creating the object is what loads the library, so exactly one server library is mapped now.
  EXPECT_EQ(win::LoadedServerLibraryCount(), 1u);
  // The name is looked up in lower case, so GetIDsOfNames must match names without regard to case.
  EXPECT_EQ(controltest::DispIdOf(object.Get(), u"timeout"), tw::kDispTimeout);
  std::vector<Arg> none;
  DispResult timeout = InvokeByName(object.Get(), "Timeout", win::DISPATCH_PROPERTYGET, none);
  ASSERT_EQ(timeout.hr, win::S_OK) << timeout.description;
  // Timeout comes back as a 16-bit integer variant holding 60, its starting value.
  EXPECT_EQ(timeout.value.vt, win::VT_I2);
  EXPECT_EQ(timeout.Int(), 60);

  // A refused value: the error information names the registered ProgID as its source.
  std::vector<Arg> bad{Arg(300)};
  // 300 is refused for this property; the error information must carry the versioned ProgID as its
  // source.
  DispResult refused =
      InvokeByName(object.Get(), "SSLCertStoreType", win::DISPATCH_PROPERTYPUT, bad);
  EXPECT_TRUE(win::FAILED(refused.hr));
  EXPECT_EQ(refused.source, "Tarnwick.Cobalin.1");

  // The object's identity and the interfaces a container asks for.
  win::ComPtr<win::IOleObject> ole;
  ASSERT_EQ(object.As(&ole), win::S_OK);
  win::DWORD misc = 0;
  EXPECT_EQ(ole->GetMiscStatus(win::DVASPECT_CONTENT, &misc), win::S_OK);
  // The same flags as in the registry's MiscStatus key, so the registered and the runtime values
  // agree.
  EXPECT_EQ(misc, 0x20591u);
  win::ComPtr<win::IPersistStreamInit> persist;
  ASSERT_EQ(object.As(&persist), win::S_OK);
  win::CLSID persisted{};
  EXPECT_EQ(persist->GetClassID(&persisted), win::S_OK);
  EXPECT_EQ(persisted, tw::kClsidCobalin);
}

TEST_F(ServerTest, UnloadsOnlyWhenNoObjectAndNoLockRemains) {
  ASSERT_EQ(Register(), win::S_OK);
  win::ComPtr<win::IDispatch> object = Create();
  ASSERT_TRUE(object);
  win::ComPtr<win::IDispatch> second = Create();
  ASSERT_TRUE(second);
  // Two live objects keep the library: CanUnloadNow says S_FALSE and CoFreeUnusedLibraries leaves
  // it mapped.
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);
  win::CoFreeUnusedLibraries();
  EXPECT_EQ(win::LoadedServerLibraryCount(), 1u) << "objects are alive";
  object.Reset();
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE) << "one object is left";
  second.Reset();
  EXPECT_EQ(CanUnloadNow(), win::S_OK);

  // A held class object keeps the library, and so does a server lock.
  win::ComPtr<win::IClassFactory> factory;
  // A class object held by the caller counts like a live object, so unloading is refused while it
  // exists.
  ASSERT_EQ(win::CoGetClassObject(tw::kClsidCobalin, win::CLSCTX_INPROC_SERVER, nullptr,
                                  win::IID_IClassFactory, factory.PutVoid()),
            win::S_OK);
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);
  // LockServer(TRUE) raises the lock count; releasing the factory afterwards must still leave the
  // library locked.
  EXPECT_EQ(factory->LockServer(win::TRUE), win::S_OK);
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE) << "the server lock";
  win::CoFreeUnusedLibraries();
  EXPECT_EQ(win::LoadedServerLibraryCount(), 1u);

  // A new factory is fetched only to undo the lock; the lock count is per library, not per
  // factory.
  ASSERT_EQ(win::CoGetClassObject(tw::kClsidCobalin, win::CLSCTX_INPROC_SERVER, nullptr,
                                  win::IID_IClassFactory, factory.PutVoid()),
            win::S_OK);
  EXPECT_EQ(factory->LockServer(win::FALSE), win::S_OK);
  // The lock count is back at zero, so a further unlock would go below it and is refused with
  // E_UNEXPECTED.
  EXPECT_EQ(factory->LockServer(win::FALSE), win::E_UNEXPECTED) << "no lock left to take back";
  factory.Reset();
  EXPECT_EQ(CanUnloadNow(), win::S_OK);
  win::CoFreeUnusedLibraries();
  EXPECT_EQ(win::LoadedServerLibraryCount(), 0u);

  // Loaded again on demand.
  object = Create();
  ASSERT_TRUE(object);
  EXPECT_EQ(win::LoadedServerLibraryCount(), 1u);
  object.Reset();
  win::CoFreeUnusedLibraries();
  EXPECT_EQ(win::LoadedServerLibraryCount(), 0u);
}

TEST_F(ServerTest, ClassObjectOnlyForTheControlsClass) {
  win::HMODULE module = win::LoadLibraryA(kModule);
  ASSERT_NE(module, nullptr);
  auto get = reinterpret_cast<win::DllGetClassObjectFn>(
      win::GetProcAddress(module, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  // Looking up SysAllocString in the module yields null; only the module's own entry points are
  // found there.
  EXPECT_EQ(win::GetProcAddress(module, "SysAllocString"), nullptr);

  // out starts pointing at a local so the test can see that each failing call writes nullptr into
  // it.
  int sentinel = 0;
  void* out = &sentinel;
  // The interface id is passed as the class id; any class other than the control's gives
  // CLASS_E_CLASSNOTAVAILABLE.
  EXPECT_EQ(get(tw::kIidICobalin, win::IID_IClassFactory, &out), win::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  out = &sentinel;
  EXPECT_EQ(get(tw::kClsidCobalin, tw::kIidICobalin, &out), win::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(get(tw::kClsidCobalin, win::IID_IClassFactory, nullptr), win::E_POINTER);

  // The factory is made once and kept.
  win::ComPtr<win::IClassFactory> first;
  win::ComPtr<win::IClassFactory> again;
  ASSERT_EQ(get(tw::kClsidCobalin, win::IID_IClassFactory, first.PutVoid()), win::S_OK);
  // Asking for IUnknown returns the same object as asking for IClassFactory, so the module hands
  // out one kept factory.
  ASSERT_EQ(get(tw::kClsidCobalin, win::IID_IUnknown, again.PutVoid()), win::S_OK);
  EXPECT_EQ(static_cast<win::IUnknown*>(first.Get()), static_cast<win::IUnknown*>(again.Get()));
  win::ComPtr<win::IDispatch> object;
  // A null result pointer is refused with E_POINTER before anything is created.
  EXPECT_EQ(first->CreateInstance(nullptr, win::IID_IDispatch, nullptr), win::E_POINTER);
  out = &sentinel;
  // The control does not implement IClassFactory, so asking an instance for it fails and clears
  // out.
  EXPECT_EQ(first->CreateInstance(nullptr, win::IID_IClassFactory, &out), win::E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(first->CreateInstance(nullptr, win::IID_IDispatch, object.PutVoid()), win::S_OK);
  // Every reference is released before FreeLibrary, so no object's code is called after the module
  // could be unmapped.
  object.Reset();
  first.Reset();
  again.Reset();
  win::FreeLibrary(module);
}

// A controlling object that aggregates the control and counts what reaches it.
class Outer final : public win::IUnknown {
 public:
  // Every query is counted, including failing ones, so the test can see that queries on the inner
  // object's interfaces reach here.
  HRESULT QueryInterface(win::REFIID iid, void** object) override {
    ++queries;
    if (object == nullptr) return win::E_POINTER;
    // IUnknown is answered by the outer object itself, which keeps a single identity for the whole
    // aggregate.
    if (iid == win::IID_IUnknown) {
      *object = static_cast<win::IUnknown*>(this);
      AddRef();
      return win::S_OK;
    }
    // Other interfaces are asked of the inner object's own IUnknown, the one returned when it was
    // created as an aggregate.
    if (inner) return inner->QueryInterface(iid, object);
    *object = nullptr;
    return win::E_NOINTERFACE;
  }
  win::ULONG AddRef() override { return ++refs; }
  // Release never deletes, as the object lives on the test's stack; refs starts at 1 for that
  // owner.
  win::ULONG Release() override { return --refs; }  // lives on the test's stack

  std::atomic<win::ULONG> refs{1};
  int queries = 0;
  // Holds the inner object's own IUnknown; dropping it destroys the inner object.
  win::ComPtr<win::IUnknown> inner;
};

TEST_F(ServerTest, AggregationNeedsIUnknownAndDelegatesToTheOuterObject) {
  ASSERT_EQ(Register(), win::S_OK);
  Outer outer;
  void* out = &outer;
  // Aggregated creation with any interface other than IUnknown is refused, out is cleared and the
  // outer object's count is untouched.
  EXPECT_EQ(win::CoCreateInstance(tw::kClsidCobalin, &outer, win::CLSCTX_INPROC_SERVER,
                                  win::IID_IDispatch, &out),
            win::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outer.refs, 1u);

  ASSERT_EQ(win::CoCreateInstance(tw::kClsidCobalin, &outer, win::CLSCTX_INPROC_SERVER,
                                  win::IID_IUnknown, outer.inner.PutVoid()),
            win::S_OK);
  // Creating the aggregate must not add a reference on the outer object, or the two would keep
  // each other alive.
  EXPECT_EQ(outer.refs, 1u) << "the inner object holds no reference on its outer";

  win::ComPtr<win::IDispatch> dispatch;
  // The outer query is forwarded to the inner object, whose interface counts its reference on the
  // outer object: 1 becomes 2.
  ASSERT_EQ(outer.QueryInterface(win::IID_IDispatch, dispatch.PutVoid()), win::S_OK);
  EXPECT_EQ(outer.refs, 2u) << "the interface's reference went to the outer object";
  // AddRef and Release on the inner interface go to the outer object: 2 becomes 3 and back to 2.
  dispatch->AddRef();
  EXPECT_EQ(outer.refs, 3u);
  dispatch->Release();
  EXPECT_EQ(outer.refs, 2u);

  // QueryInterface on an inner interface is the outer object's.
  int before = outer.queries;
  win::ComPtr<win::IUnknown> identity;
  // Asking the inner interface for IUnknown must reach the outer object's QueryInterface and
  // return the outer object.
  ASSERT_EQ(dispatch->QueryInterface(win::IID_IUnknown, identity.PutVoid()), win::S_OK);
  EXPECT_EQ(identity.Get(), static_cast<win::IUnknown*>(&outer));
  EXPECT_GT(outer.queries, before);
  win::ComPtr<win::IPersistStreamInit> persist;
  EXPECT_EQ(dispatch->QueryInterface(win::IID_IPersistStreamInit, persist.PutVoid()), win::S_OK);
  identity.Reset();
  persist.Reset();

  std::vector<Arg> none;
  DispResult timeout = InvokeByName(dispatch.Get(), "Timeout", win::DISPATCH_PROPERTYGET, none);
  EXPECT_EQ(timeout.hr, win::S_OK);
  EXPECT_EQ(timeout.Int(), 60);

  dispatch.Reset();
  // With the interface released the outer count is back at 1, but the inner object still lives
  // through outer.inner, so the library stays.
  EXPECT_EQ(outer.refs, 1u);
  EXPECT_EQ(CanUnloadNow(), win::S_FALSE);
  outer.inner.Reset();  // the last reference on the inner object
  EXPECT_EQ(CanUnloadNow(), win::S_OK);
}

// ---- Call sequences a script can make ----

// Property writes, then one call (or, without a method, a save and a load into a fresh control),
// against a peer that answers every request with 200, a metadata header and 4 bytes of XML.
struct Sequence {
  const char* name;
  std::vector<std::pair<const char*, Arg>> writes;
  const char* method;
  std::vector<Arg> args;
  // A raw 32-bit error code turned into an HRESULT by HResultOf; zero stands for S_OK.
  uint32_t hr;                          // 0: S_OK
  const char* text;                     // in the error's description, or in the last request sent
  // When set, the event handler writes MetadataCount = 3 as this event fires, and the test expects
  // exactly one MetadataList event.
  const char* handler_event = nullptr;  // writes MetadataCount = 3 while it fires
};
class CallSequence : public ServerTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(CallSequence, EndsInAResultNeverACrash) {
  const Sequence& s = GetParam();
  ASSERT_EQ(Register(), win::S_OK);
  using testsupport::ScriptedPeer;
  // The peer waits for a request head, answers with a body of "<a/>" and one metadata header, then
  // closes the connection.
  ScriptedPeer peer({ScriptedPeer::WaitHead(), ScriptedPeer::Send(ScriptedPeer::HttpResponse("<a/>", "x-ms-meta-m: v\r\n")),
                     ScriptedPeer::Close()});
  ASSERT_TRUE(peer.Start());
  win::ComPtr<win::IDispatch> control = Create();
  ASSERT_TRUE(control);
  // Arguments are taken by value so rows can pass brace lists straight through.
  const auto call = [](win::IDispatch* d, const char* name, win::WORD flags, std::vector<Arg> args) {
    return InvokeByName(d, name, flags, args);
  };
  const auto put = [&](const char* name, const Arg& value) {
    return call(control.Get(), name, win::DISPATCH_PROPERTYPUT, {value}).ok();
  };
  // Config points the control at the local peer's port, so every request goes to the scripted
  // peer.
  const std::string endpoint = "Endpoint=.localhost:" + std::to_string(peer.port());
  ASSERT_TRUE(call(control.Get(), "Config", win::DISPATCH_METHOD, {Arg(endpoint)}).ok());
  // Base writes make the control able to send requests: an account, a key, plain HTTP and a
  // container; the row's own writes come after and so take effect last.
  std::vector<std::pair<const char*, Arg>> writes{
      {"Account", "acct"}, {"AccessKey", "a2V5"}, {"UseSSL", false}, {"Container", "c"}};
  writes.insert(writes.end(), s.writes.begin(), s.writes.end());
  for (const auto& [name, value] : writes) ASSERT_TRUE(put(name, value)) << name;
  controltest::EventRecorder sink;
  // events.back() is the event being fired when the handler runs, so the write happens inside that
  // event.
  sink.handler = [&](win::DISPID, win::DISPPARAMS*) {
    if (s.handler_event != nullptr && sink.events.back().name == s.handler_event) put("MetadataCount", int16_t{3});
  };
  ASSERT_EQ(sink.Advise(control.Get()), win::S_OK);
  if (s.method == nullptr) {
    win::ComPtr<win::IDispatch> fresh = Create();
    win::ComPtr<win::IPersistStreamInit> saved, loaded;
    win::ComPtr<win::IStream> stream;
    // S_OK is zero, so the OR of the four results equals S_OK only when every one of them is zero;
    // S_FALSE would make it fail.
    ASSERT_EQ(win::CreateStreamOnHGlobal(nullptr, win::TRUE, stream.Put()) | control->QueryInterface(win::IID_IPersistStreamInit, saved.PutVoid()) |
                  fresh->QueryInterface(win::IID_IPersistStreamInit, loaded.PutVoid()) | saved->Save(stream.Get(), win::TRUE),
              win::S_OK);
    // The stream is rewound after saving, as Load reads from the current position.
    stream->Seek(win::LARGE_INTEGER{0}, win::STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(loaded->Load(stream.Get()), win::S_OK);
    // Each property the row wrote must read the same on the control loaded from the stream as on
    // the one saved.
    for (const auto& [name, value] : s.writes) {
      EXPECT_EQ(call(fresh.Get(), name, win::DISPATCH_PROPERTYGET, {}).Text(),
                call(control.Get(), name, win::DISPATCH_PROPERTYGET, {}).Text()) << name;
    }
  } else {
    const DispResult r = call(control.Get(), s.method, win::DISPATCH_METHOD, s.args);
    EXPECT_EQ(r.hr, s.hr == 0 ? win::S_OK : win::HResultOf(s.hr)) << r.description;
    // A failing row is checked against the error description, a succeeding one against the last
    // request the peer received.
    const std::string where = s.hr != 0 ? r.description : peer.request(peer.connection_count() - 1);
    EXPECT_NE(where.find(s.text), std::string::npos) << where;
  }
  // The second argument of each Progress event must not begin with a minus sign.
  for (const controltest::Event& e : sink.Of("Progress")) EXPECT_NE(e.args[1][0], '-');
  if (s.handler_event != nullptr) {
    EXPECT_EQ(sink.Count("MetadataList"), 1);
  }
  sink.Unadvise();
}

// The five proxy settings a row writes, with only the scheme number differing between rows 0 to 5.
std::vector<std::pair<const char*, Arg>> Proxy(int scheme) {
  return {{"ProxyAuthScheme", scheme}, {"ProxyPassword", "pw"}, {"ProxyServer", "proxy.test"},
          {"ProxyPort", 3128}, {"ProxyUser", "dom\\user"}};
}
// 512 bytes of page data for the PutPages rows.
const std::string k512(512, 'p');

// The page rows put 512 bytes at large offsets: from 9223372036854774784 the range ends at
// 9223372036854775295 and is sent, while from 9223372036854775296 it would end at
// 9223372036854775807 and is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, CallSequence,
    ::testing::Values(
        Sequence{"blobs_empty_slot_update_info", {{"BlobCount", int16_t{2}}}, "UpdateBlobInfo", {"x"}, 0x800A507D,
                 "Could not find an item in the Blob properties"},
        Sequence{"policies_empty_slot_set_acl", {{"AccessPolicyCount", int16_t{1}}}, "SetContainerACL", {0}, 0, "<Id />"},
        Sequence{"metadata_empty_slot_update", {{"MetadataCount", int16_t{1}}}, "UpdateMetadata", {""}, 0x800A4EEB,
                 "Metadata name \"\" cannot be sent"},
        Sequence{"metadata_handler_in_container_info", {}, "GetContainerInfo", {}, 0, "HEAD /c", "ContainerList"},
        Sequence{"metadata_handler_in_blob_info", {}, "GetBlobInfo", {"b"}, 0, "HEAD /c/b", "BlobList"},
        Sequence{"blocks_empty_slot_put_block_list", {{"BlockCount", int16_t{1}}}, "PutBlockList", {"b", ""}, 0, "<Committed />"},
        Sequence{"query_params_empty_slot", {{"QueryParamCount", int16_t{2}}}, "GetBlobInfo", {"b"}, 0, "HEAD /c/b HTTP"},
        Sequence{"start_byte_at_limit_get_blob", {{"StartByte", "9223372036854775807"}}, "GetBlob", {"b"}, 0,
                 "bytes=9223372036854775807-"},
        Sequence{"range_past_limit", {{"Range", "1-"}, {"StartByte", "9223372036854775807"}}, "GetBlob", {"b"}, 0x800A4EEB,
                 "less than the size of the byte range"},
        Sequence{"put_pages_past_limit", {{"BlobData", k512}}, "PutPages", {"pg", int64_t{9223372036854775296}}, 0x800A4EEB,
                 "past the largest byte offset"},
        Sequence{"put_pages_last_page", {{"BlobData", k512}}, "PutPages", {"pg", int64_t{9223372036854774784}}, 0,
                 "bytes=9223372036854774784-9223372036854775295"},
        Sequence{"clear_pages_past_limit", {}, "ClearPages", {"pg", int64_t{9223372036854775296}, 1}, 0x800A4EEB,
                 "PageCount reaches past"},
        Sequence{"proxy_basic_saved_and_loaded", Proxy(0), nullptr, {}, 0, ""},
        Sequence{"proxy_digest_saved_and_loaded", Proxy(1), nullptr, {}, 0, ""},
        Sequence{"proxy_proprietary_saved_and_loaded", Proxy(2), nullptr, {}, 0, ""},
        Sequence{"proxy_none_saved_and_loaded", Proxy(3), nullptr, {}, 0, ""},
        Sequence{"proxy_ntlm_saved_and_loaded", Proxy(4), nullptr, {}, 0, ""},
        Sequence{"proxy_negotiate_saved_and_loaded", Proxy(5), nullptr, {}, 0, ""}),
    testsupport::CaseName{});

}  // namespace
