#include "examples/member_list.h"

#include <algorithm>
#include <map>
#include <utility>

#include "examples/value_text.h"
#include "platform/bstr.h"
#include "platform/variant.h"

namespace cobalin_host {

namespace {

using win::BSTR;
using win::DISPID;
using win::FAILED;
using win::HRESULT;
using win::SUCCEEDED;

// Names asked of the type information at once: a member and its parameters.
constexpr win::UINT kMaxNames = 32;
// Width of the wrapped lines of --list.
constexpr size_t kListWidth = 100;
// CTL_E_SETNOTSUPPORTED: what a control answers to the write of a read-only property.
constexpr HRESULT kSetNotSupported = win::HResultOf(0x800A017F);

// A method or property as --list shows it.
struct ListedMember {
  std::string name;
  std::vector<std::string> params;  // "Name: type"; a property's index arguments
  std::string type;                 // of the result or the property; "" for none
  bool put = false;
  bool read_only = false;

  std::string Signature(bool method) const {
    if (params.empty() && !method) return name;
    std::string out = name + "(";
    for (size_t i = 0; i < params.size(); ++i) out += (i > 0 ? ", " : "") + params[i];
    return out + ")";
  }
};

// Names of argument and value types, as --list shows them.
struct TypeText {
  win::VARTYPE vt;
  const char* text;
};
constexpr TypeText kTypeTexts[] = {
    {win::VT_BSTR, "string"},   {win::VT_I2, "int16"},      {win::VT_I4, "int32"},
    {win::VT_I8, "int64"},      {win::VT_UI1, "byte"},      {win::VT_BOOL, "bool"},
    {win::VT_R8, "double"},     {win::VT_DATE, "date"},     {win::VT_VARIANT, "variant"},
    {win::VT_UNKNOWN, "object"}, {win::VT_DISPATCH, "object"},
};

std::string TypeName(win::VARTYPE vt) {
  const bool byref = (vt & win::VT_BYREF) != 0;
  const win::VARTYPE base = vt & ~win::VT_BYREF;
  for (const TypeText& t : kTypeTexts) {
    if (t.vt == base) return (byref ? "ref " : "") + std::string(t.text);
  }
  return "type " + std::to_string(vt);
}

// The member's name and then the names of its first `params` parameters (argN without one).
std::vector<std::string> MemberNames(win::ITypeInfo* info, DISPID id, int params) {
  std::vector<std::string> out;
  BSTR found[kMaxNames] = {};
  win::UINT got = 0;
  if (SUCCEEDED(info->GetNames(id, found, kMaxNames, &got))) {
    for (win::UINT i = 0; i < got; ++i) out.push_back(Narrow(found[i]));
  }
  for (win::UINT i = 0; i < got; ++i) win::SysFreeString(found[i]);
  if (out.empty()) out.push_back("#" + std::to_string(id));
  while (out.size() < static_cast<size_t>(params) + 1) {
    out.push_back("arg" + std::to_string(out.size()));
  }
  return out;
}

// Every property has a put in the type information; the control refuses the read-only ones
// with the standard code. The probe writes an empty value (at index -1 when indexed) into this
// control, which runs no step.
bool RefusesWrite(win::IDispatch* control, const ListedMember& p) {
  DISPID id = 0;
  std::u16string name = Widen(p.name).value_or(u"");
  win::LPOLESTR names[] = {name.data()};
  if (FAILED(control->GetIDsOfNames(win::IID_NULL, names, 1, win::LOCALE_USER_DEFAULT, &id))) {
    return false;
  }
  win::Variant args[2];  // the value, then the index: last first
  const bool indexed = !p.params.empty();
  if (indexed) {
    args[1].vt = win::VT_I4;
    args[1].lVal = -1;
  }
  DISPID put_id = win::DISPID_PROPERTYPUT;
  win::DISPPARAMS params{args, &put_id, indexed ? 2u : 1u, 1u};
  win::EXCEPINFO excep{};
  const HRESULT hr = control->Invoke(id, win::IID_NULL, win::LOCALE_USER_DEFAULT,
                                      win::DISPATCH_PROPERTYPUT, &params, nullptr, &excep,
                                      nullptr);
  const HRESULT code = hr == win::DISP_E_EXCEPTION && excep.scode != 0 ? excep.scode : hr;
  win::ClearExcepInfo(&excep);
  return code == kSetNotSupported;
}

}  // namespace

// The methods and properties by name, as the type information describes them.
bool MemberList::Print() {
  win::ComPtr<win::ITypeInfo> info;
  win::TYPEATTR* attr = nullptr;
  HRESULT hr = control_->GetTypeInfo(0, win::LOCALE_USER_DEFAULT, info.Put());
  if (SUCCEEDED(hr) && info) hr = info->GetTypeAttr(&attr);
  if (FAILED(hr) || attr == nullptr) {
    console_->Error(
        {FAILED(hr) ? hr : win::E_NOINTERFACE, "The control has no type information."}, "--list");
    return false;
  }
  const win::UINT funcs = attr->cFuncs;
  info->ReleaseTypeAttr(attr);

  std::vector<ListedMember> methods;
  std::vector<ListedMember> properties;
  std::map<DISPID, size_t> property_at;
  for (win::UINT i = 0; i < funcs; ++i) {
    win::FUNCDESC* d = nullptr;
    if (FAILED(info->GetFuncDesc(i, &d)) || d == nullptr) continue;
    const bool put =
        d->invkind == win::INVOKE_PROPERTYPUT || d->invkind == win::INVOKE_PROPERTYPUTREF;
    const bool method = d->invkind == win::INVOKE_FUNC;
    // A put's last parameter is the new value, which has no name of its own.
    const int shown = d->cParams - (put && d->cParams > 0 ? 1 : 0);
    std::vector<std::string> names = MemberNames(info.Get(), d->memid, shown);
    ListedMember m;
    m.name = names[0];
    for (int p = 0; p < shown; ++p) {
      m.params.push_back(names[static_cast<size_t>(p) + 1] + ": " +
                         TypeName(d->lprgelemdescParam[p].tdesc.vt));
    }
    const win::VARTYPE type =
        put ? (d->cParams > 0 ? d->lprgelemdescParam[d->cParams - 1].tdesc.vt
                               : static_cast<win::VARTYPE>(win::VT_EMPTY))
            : d->elemdescFunc.tdesc.vt;
    m.type = type == win::VT_VOID ? "" : TypeName(type);
    if (method) {
      methods.push_back(std::move(m));
    } else {
      auto [it, added] = property_at.emplace(d->memid, properties.size());
      if (added) properties.emplace_back();
      ListedMember& p = properties[it->second];
      // The getter names the property's index arguments; the type is the same either way.
      m.put = p.put || put;
      if (added || !put) {
        p = std::move(m);
      } else {
        p.put = true;
      }
    }
    info->ReleaseFuncDesc(d);
  }
  for (ListedMember& p : properties) p.read_only = !p.put || RefusesWrite(control_, p);

  auto by_name = [](const ListedMember& a, const ListedMember& b) {
    return Lower(a.name) < Lower(b.name);
  };
  std::sort(methods.begin(), methods.end(), by_name);
  std::sort(properties.begin(), properties.end(), by_name);
  console_->Line("methods (" + std::to_string(methods.size()) + ")");
  for (const ListedMember& m : methods) {
    console_->Line("  " + m.Signature(true) + (m.type.empty() ? "" : ": " + m.type));
  }
  console_->Line("properties (" + std::to_string(properties.size()) + ")");
  for (const ListedMember& p : properties) {
    std::string line = "  " + p.Signature(false) + ": " + p.type;
    if (!p.params.empty()) line += ", indexed";
    if (p.read_only) line += ", read-only";
    console_->Line(line);
  }
  ListEvents();
  ListSettingsAndValues();
  return true;
}

// The Config settings and what the numbered values mean come from the server library's own
// tables, which the type information does not hold.
void MemberList::ListSettingsAndValues() {
  struct Listed {
    std::vector<std::string> settings;
    std::vector<std::pair<std::string, std::vector<std::string>>> values;  // "0 word", ...
  } listed;
  auto setting = [](void* context, const char* name) {
    static_cast<Listed*>(context)->settings.emplace_back(name);
  };
  auto value = [](void* context, const char* subject, int number, const char* word) {
    auto& values = static_cast<Listed*>(context)->values;
    if (values.empty() || values.back().first != subject) {
      values.emplace_back(subject, std::vector<std::string>{});
    }
    values.back().second.push_back(std::to_string(number) + " " +
                                   (word != nullptr ? word : "(none)"));
  };
  if (list_config_and_values_ == nullptr ||
      list_config_and_values_(setting, value, &listed) != 0) {
    console_->Line("Config settings and values: not available from this server library");
    return;
  }
  std::sort(listed.settings.begin(), listed.settings.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  console_->Line("Config settings (" + std::to_string(listed.settings.size()) + "):");
  Wrapped("  ", listed.settings, "  ");
  console_->Line("Values:");
  for (const auto& [subject, items] : listed.values) Wrapped("  " + subject + ": ", items, "    ");
}

// head, then the items separated by ", ", in lines of kListWidth at most; a line that goes on
// starts with indent.
void MemberList::Wrapped(const std::string& head, const std::vector<std::string>& items,
                         const std::string& indent) {
  std::string line = head;
  size_t start = head.size();  // where the items of this line begin
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string item = items[i] + (i + 1 < items.size() ? "," : "");
    if (line.size() > start && line.size() + 1 + item.size() > kListWidth) {
      console_->Line(line);
      line = indent;
      start = indent.size();
    }
    line += (line.size() > start ? " " : "") + item;
  }
  console_->Line(line);
}

// The events with their parameters. Every parameter reaches a sink by reference; what matters
// to a reader is its type.
void MemberList::ListEvents() {
  win::TYPEATTR* attr = nullptr;
  if (events_ == nullptr || FAILED(events_->GetTypeAttr(&attr)) || attr == nullptr) {
    return;
  }
  const win::UINT funcs = attr->cFuncs;
  events_->ReleaseTypeAttr(attr);
  std::vector<ListedMember> events;
  for (win::UINT i = 0; i < funcs; ++i) {
    win::FUNCDESC* d = nullptr;
    if (FAILED(events_->GetFuncDesc(i, &d)) || d == nullptr) continue;
    const std::vector<std::string> names = MemberNames(events_, d->memid, d->cParams);
    ListedMember e;
    e.name = names[0];
    for (int p = 0; p < d->cParams; ++p) {
      const win::VARTYPE vt = d->lprgelemdescParam[p].tdesc.vt & ~win::VT_BYREF;
      e.params.push_back(names[static_cast<size_t>(p) + 1] + ": " + TypeName(vt));
    }
    events.push_back(std::move(e));
    events_->ReleaseFuncDesc(d);
  }
  console_->Line("events (" + std::to_string(events.size()) + ")");
  for (const ListedMember& e : events) console_->Line("  " + e.Signature(true));
}

}  // namespace cobalin_host
