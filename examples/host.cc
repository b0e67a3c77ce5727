#include "examples/host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>

#include "examples/stop_signals.h"
#include "examples/value_text.h"
#include "platform/bstr.h"
#include "platform/com_client.h"
#include "platform/registry.h"
#include "platform/variant.h"

namespace cobalin_host {

namespace {

using win::BSTR;
using win::DISPID;
using win::FAILED;
using win::HRESULT;
using win::SUCCEEDED;
using win::VARIANT;

constexpr char16_t kProgId[] = u"Tarnwick.Cobalin";
constexpr char kServerFileName[] = "libtarnwick_cobalin.so";

std::string ExecutableDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string AbsolutePath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string out(real);
  std::free(real);
  return out;
}

// True for the failures of CoCreateInstance that a fresh registration can mend: the class is
// unknown, or the library it names cannot be loaded.
bool RegistrationMayHelp(HRESULT hr) {
  return hr == win::REGDB_E_CLASSNOTREG || hr == win::CO_E_DLLNOTFOUND ||
         hr == win::CO_E_ERRORINDLL || hr == win::HRESULT_FROM_WIN32(126) ||
         hr == win::HRESULT_FROM_WIN32(193) || hr == win::CLASS_E_CLASSNOTAVAILABLE;
}

// What a step sets for the methods after it, as a key ("" for none) and a name for the error
// line: a property put, a Config write, an item added to a collection that a request sends.
// A Config read and a get set nothing.
std::string SettingOf(const Step& step, std::string* name) {
  if (step.kind == StepKind::kPut) {
    *name = step.label;
    return "put:" + Lower(step.label);
  }
  if (step.kind != StepKind::kCall) return "";
  const std::string method = Lower(step.name);
  if (method.starts_with("add")) {
    *name = step.place;
    return "add:" + step.place;
  }
  if (method != "config" || step.args.size() != 1) return "";
  const size_t eq = step.args[0].find('=');
  if (eq == std::string::npos) return "";
  std::string setting = step.args[0].substr(0, eq);
  while (!setting.empty() && setting.back() == ' ') setting.pop_back();
  *name = setting;
  return "config:" + Lower(setting);
}

}  // namespace

Host::~Host() {
  Disconnect();
  control_.Reset();
  class_info_.Reset();
  win::CoFreeUnusedLibraries();
  if (server_ != nullptr) win::FreeLibrary(server_);
}

int Host::Run() {
  if (!Create()) return kExitFailure;
  if (options_.list) {
    win::IID diid{};
    FindEventInterface(&diid);
    return MemberList(control_.Get(), class_info_.Get(), list_config_and_values_, console_).Print()
               ? 0
               : kExitFailure;
  }
  Connect();
  if (!CheckEventNames()) return kExitUsage;
  bool failed = false;
  // The settings whose last step failed (key, name): until each is set again, no method runs,
  // so that none works with a value left from before or with none.
  std::vector<std::pair<std::string, std::string>> unset;
  for (const Step& step : options_.steps) {
    if (g_stop_signal.load() != 0) break;
    if (printer_) printer_->NewStep();
    std::string name;
    const std::string key = SettingOf(step, &name);
    bool ok;
    if (key.empty() && step.kind == StepKind::kCall && Lower(step.name) != "config" && !unset.empty()) {
      console_->Error({win::E_ABORT, "Not run: the step that sets " + unset.front().second + " failed."},
                      step.place);
      ok = false;
    } else {
      ok = RunStep(step);
    }
    if (!key.empty()) {
      auto it = std::find_if(unset.begin(), unset.end(), [&](const auto& u) { return u.first == key; });
      // An item that failed to be added stays missing whatever follows.
      if (ok && it != unset.end() && !key.starts_with("add:")) unset.erase(it);
      if (!ok && it == unset.end()) unset.emplace_back(key, name);
    }
    if (ok) continue;
    if (!options_.keep_going) return kExitFailure;
    failed = true;
  }
  return failed ? kExitFailure : 0;
}

// Loads the server library and runs its DllRegisterServer. The library stays loaded, so that
// creating the control does not load it a second time.
bool Host::Register(const std::string& path) {
  const std::string full = AbsolutePath(path);
  win::HMODULE lib = win::LoadLibraryA(full.c_str());
  if (lib == nullptr) {
    console_->Error({win::HRESULT_FROM_WIN32(win::GetLastError()),
                     "The server library " + full + " could not be loaded."},
                    "registration");
    return false;
  }
  auto entry = reinterpret_cast<win::DllRegisterServerFn>(
      win::GetProcAddress(lib, "DllRegisterServer"));
  if (entry == nullptr) {
    win::FreeLibrary(lib);
    console_->Error({win::CO_E_ERRORINDLL, "The library " + full + " has no DllRegisterServer."},
                    "registration");
    return false;
  }
  const HRESULT hr = entry();
  if (FAILED(hr)) {
    Failure f = DescribeFailure(hr, nullptr, 0);
    if (f.description != kTextNoDescription) {
      // The library's registry code names the reason it was refused.
      f.description = "DllRegisterServer failed: " + f.description;
    } else {
      // A registry that another user could change is refused with its reason; otherwise the file
      // is written beside its name and renamed over it.
      win::HKEY probe = nullptr;
      if (win::RegOpenKeyExA(win::HKEY_CLASSES_ROOT, "", 0, win::KEY_READ, &probe) == 0) win::RegCloseKey(probe);
      const std::string refused = win::RegistryErrorText();
      const std::string problem = FileProblem(win::RegistryFilePath(), true);
      f.description = !refused.empty() ? "DllRegisterServer failed: " + refused + "."
                                       : "DllRegisterServer failed (registry " +
                                             (problem.empty() ? win::RegistryFilePath() : problem) + ").";
    }
    win::FreeLibrary(lib);
    console_->Error(f, "registration");
    return false;
  }
  if (server_ != nullptr) win::FreeLibrary(server_);
  server_ = lib;
  // Standard output holds nothing but values when they are asked for alone.
  if (options_.values) {
    std::fprintf(stderr, "registered %s\n", full.c_str());
  } else {
    console_->Line("registered " + full);
  }
  return true;
}

bool Host::Create() {
  const bool explicit_server = !options_.server.empty();
  const std::string server =
      explicit_server ? options_.server : ExecutableDir() + "/" + kServerFileName;
  bool registered = false;
  if (explicit_server) {
    if (!Register(server)) return false;
    registered = true;
  }
  win::CLSID clsid{};
  HRESULT hr = win::CLSIDFromProgID(kProgId, &clsid);
  if (FAILED(hr) && !registered) {
    if (!Register(server)) return false;
    registered = true;
    hr = win::CLSIDFromProgID(kProgId, &clsid);
  }
  if (FAILED(hr)) {
    console_->Error({hr, "The class \"Tarnwick.Cobalin\" is not registered."}, "creation");
    return false;
  }
  hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IDispatch,
                             control_.PutVoid());
  if (FAILED(hr) && !registered && RegistrationMayHelp(hr)) {
    // The registration names a library that is gone or unusable: register ours instead.
    if (!Register(server)) return false;
    registered = true;
    if (SUCCEEDED(win::CLSIDFromProgID(kProgId, &clsid))) {
      hr = win::CoCreateInstance(clsid, nullptr, win::CLSCTX_INPROC_SERVER, win::IID_IDispatch,
                                 control_.PutVoid());
    }
  }
  if (FAILED(hr)) {
    Failure f = DescribeFailure(hr, nullptr, 0);
    if (f.description == kTextNoDescription) {
      f.description = "The control could not be created.";
    }
    console_->Error(f, "creation");
    return false;
  }
  FindServerHelpers();
  return true;
}

// The control's table of operations lives in the server library, whichever path the
// registration named, so its address finds that library. Another server may lack the helpers.
void Host::FindServerHelpers() {
  Dl_info info{};
  void* table = *reinterpret_cast<void**>(control_.Get());
  if (dladdr(table, &info) == 0 || info.dli_fname == nullptr) return;
  void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return;
  g_remove_temporary_files.store(
      reinterpret_cast<void (*)()>(dlsym(lib, "TwRemoveTemporaryFiles")));
  g_interrupt_waits.store(reinterpret_cast<void (*)()>(dlsym(lib, "TwInterruptWaits")));
  list_config_and_values_ =
      reinterpret_cast<ListConfigAndValuesFn>(dlsym(lib, "TwListConfigAndValues"));
  dlclose(lib);
}

// The type information of the control's default event interface (in class_info_) and its IID.
bool Host::FindEventInterface(win::IID* diid) {
  bool found = false;
  win::ComPtr<win::IProvideClassInfo> info;
  win::ComPtr<win::ITypeInfo> coclass;
  if (SUCCEEDED(control_.As(&info)) && SUCCEEDED(info->GetClassInfo(coclass.Put())) &&
      coclass) {
    win::TYPEATTR* attr = nullptr;
    win::WORD impls = 0;
    if (SUCCEEDED(coclass->GetTypeAttr(&attr)) && attr != nullptr) {
      impls = attr->cImplTypes;
      coclass->ReleaseTypeAttr(attr);
    }
    for (win::UINT i = 0; i < impls && !class_info_; ++i) {
      win::INT flags = 0;
      win::HREFTYPE ref = 0;
      if (FAILED(coclass->GetImplTypeFlags(i, &flags)) ||
          (flags & win::IMPLTYPEFLAG_FSOURCE) == 0 ||
          (flags & win::IMPLTYPEFLAG_FDEFAULT) == 0 ||
          FAILED(coclass->GetRefTypeOfImplType(i, &ref))) {
        continue;
      }
      coclass->GetRefTypeInfo(ref, class_info_.Put());
    }
    if (class_info_ && SUCCEEDED(class_info_->GetTypeAttr(&attr)) && attr != nullptr) {
      *diid = attr->guid;
      found = true;
      class_info_->ReleaseTypeAttr(attr);
    }
  }
  return found;
}

// Connects the event printer to the control's default source interface. A control without
// events still runs the steps.
void Host::Connect() {
  win::IID diid{};
  bool have_diid = FindEventInterface(&diid);
  win::ComPtr<win::IProvideClassInfo2> info2;
  if (!have_diid && SUCCEEDED(control_.As(&info2)) &&
      SUCCEEDED(info2->GetGUID(win::GUIDKIND_DEFAULT_SOURCE_DISP_IID, &diid))) {
    have_diid = true;
  }
  win::ComPtr<win::IConnectionPointContainer> container;
  HRESULT hr = have_diid ? control_.As(&container) : win::E_NOINTERFACE;
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(diid, point_.Put());
  if (SUCCEEDED(hr)) {
    printer_ = win::ComPtr<EventPrinter>::Adopt(new EventPrinter(diid, class_info_, console_));
    printer_->Filter(options_.events, options_.all_events);
    printer_->OnStop([this] { Text(StepKind::kCall, "Interrupt"); });
    printer_->OnWriteFailure([this] { return FailureExplainer(this).WriteProblem(); });
    hr = point_->Advise(static_cast<win::IDispatch*>(printer_.Get()), &cookie_);
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "note: events are not available (%s)\n", HexHresult(hr).c_str());
    printer_.Reset();
    point_.Reset();
    cookie_ = 0;
  }
}

void Host::Disconnect() {
  if (point_ && cookie_ != 0) point_->Unadvise(cookie_);
  cookie_ = 0;
  point_.Reset();
  printer_.Reset();
}

// Names given to --events must be events of the control.
bool Host::CheckEventNames() {
  if (options_.events.empty() || !class_info_) return true;
  std::set<std::string> known;
  for (DISPID id = 1; id < 256; ++id) {
    BSTR name = nullptr;
    win::UINT got = 0;
    if (SUCCEEDED(class_info_->GetNames(id, &name, 1, &got)) && got == 1) {
      known.insert(Lower(Narrow(name)));
    }
    if (got == 1) win::SysFreeString(name);
  }
  for (const std::string& e : options_.events) {
    if (!known.count(e)) {
      // Named as the user wrote it.
      std::string given = e;
      for (const std::string& name : options_.event_names_given) {
        if (Lower(name) == e) given = name;
      }
      std::fprintf(stderr, "cobalin_host: the control has no event named \"%s\"\n",
                   given.c_str());
      return false;
    }
  }
  return true;
}

bool Host::Dispid(const std::string& name, DISPID* id, Failure* f) {
  const std::string key = Lower(name);
  auto it = dispids_.find(key);
  if (it != dispids_.end()) {
    *id = it->second;
    return true;
  }
  std::u16string wide = Widen(name).value_or(u"");
  win::LPOLESTR names[] = {wide.data()};
  const HRESULT hr = control_->GetIDsOfNames(win::IID_NULL, names, 1, win::LOCALE_USER_DEFAULT, id);
  if (FAILED(hr)) {
    *f = {hr, "The control has no member named \"" + name + "\"."};
    return false;
  }
  dispids_[key] = *id;
  return true;
}

bool Host::Invoke(const Step& step, VARIANT* result, Failure* f) {
  DISPID id = 0;
  if (!Dispid(step.name, &id, f)) return false;
  const bool put = step.kind == StepKind::kPut;
  const size_t count = step.args.size() + (put ? 1 : 0);
  std::unique_ptr<win::Variant[]> vars(new win::Variant[count > 0 ? count : 1]);
  // The dispatch layer takes arguments last first; a put's value is the last argument.
  for (size_t i = 0; i < count; ++i) {
    const std::string& text = i < step.args.size() ? step.args[i] : step.value;
    const std::optional<std::u16string> wide = Widen(text);
    if (!wide) {
      *f = {win::E_INVALIDARG, "Argument " + std::to_string(i + 1) + " is not UTF-8 text."};
      return false;
    }
    win::Variant& v = vars[count - 1 - i];
    v.vt = win::VT_BSTR;
    v.bstrVal = win::SysAllocStringLen(wide->data(), static_cast<win::UINT>(wide->size()));
    if (v.bstrVal == nullptr) {
      *f = {win::E_OUTOFMEMORY, "Out of memory."};
      return false;
    }
  }
  DISPID put_id = win::DISPID_PROPERTYPUT;
  win::DISPPARAMS params{vars.get(), put ? &put_id : nullptr, static_cast<win::UINT>(count),
                         put ? 1u : 0u};
  const win::WORD flags = step.kind == StepKind::kPut   ? win::DISPATCH_PROPERTYPUT
                          : step.kind == StepKind::kGet ? win::DISPATCH_PROPERTYGET
                                                        : win::DISPATCH_METHOD;
  win::EXCEPINFO excep{};
  win::UINT arg_err = 0;
  const HRESULT hr = control_->Invoke(id, win::IID_NULL, win::LOCALE_USER_DEFAULT, flags,
                                      &params, result, &excep, &arg_err);
  if (FAILED(hr)) {
    const win::UINT declared =
        arg_err < count ? static_cast<win::UINT>(count - 1 - arg_err) : arg_err;
    *f = DescribeFailure(hr, &excep, declared);
  }
  win::ClearExcepInfo(&excep);
  return SUCCEEDED(hr);
}

// The value of a property or method as text, "" when it fails.
std::string Host::Text(StepKind kind, const std::string& name, std::vector<std::string> args) {
  Step step;
  step.kind = kind;
  step.name = name;
  step.args = std::move(args);
  win::Variant result;
  Failure ignored;
  return Invoke(step, &result, &ignored) ? FormatVariant(result) : "";
}

bool Host::HasMember(const std::string& name) {
  DISPID id = 0;
  Failure ignored;
  return Dispid(name, &id, &ignored);
}

bool Host::RunStep(const Step& step) {
  if (!step.refused.empty()) {
    console_->Error({win::E_INVALIDARG, "Not run: " + step.refused + "."}, step.place);
    return false;
  }
  win::Variant result;
  Failure f;
  const auto started = std::chrono::steady_clock::now();
  const bool ok = Invoke(step, &result, &f);
  console_->CloseBar();
  if (!ok) {
    f.description +=
        FailureExplainer(this).Explain(step, f, printer_ ? &printer_->notes() : nullptr);
    console_->Error(f, step.place);
    return false;
  }
  const std::string name = options_.values ? "" : step.label + " = ";
  const std::string value = FormatVariant(result);
  // Where a NUL ends each value, a value that holds one cannot be told apart from two.
  if (options_.nul_ends && value.find('\0') != std::string::npos) {
    console_->Error({win::E_FAIL, "The value holds a NUL byte, which --values0 cannot show."}, step.place);
    return false;
  }
  if (step.kind == StepKind::kGet) {
    console_->Line(name + value);
  } else if (step.kind == StepKind::kCall) {
    // A setting written through Config answers an empty text: nothing worth a line.
    const bool empty = result.vt == win::VT_EMPTY ||
                       (result.vt == win::VT_BSTR && win::SysStringLen(result.bstrVal) == 0);
    if (!empty) console_->Line(name + value);
    if (options_.timing && (options_.timed.empty() || options_.timed.count(Lower(step.name)))) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.3f", took.count());
      console_->Line("time " + step.label + " " + buf);
    }
  }
  return true;
}

}  // namespace cobalin_host
