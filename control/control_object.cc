// The control object's identity: creation and setup, aggregation, QueryInterface over the
// interfaces a container asks a control for, error-information support, connection points and
// class information.
#include "control/control_object.h"

#include <new>

#include "control/com_error.h"
#include "platform/com_client.h"

namespace tw {

namespace {

// Shared by every ControlObject in the module. It is atomic because objects owned by different
// threads lock and unlock it with no other synchronisation.
std::atomic<long> g_module_locks{0};

// WrongThread attaches this text, as error information, to every call it rejects for coming from a
// thread other than the owner.
constexpr char kTextWrongThread[] =
    "The control belongs to another thread: call it on the thread that created it (only "
    "Interrupt may be called from any thread).";

// The control's extent: 28 by 28 pixels at 96 pixels per inch, in HIMETRIC.
constexpr int kExtentPixels = 28;
constexpr int kLogicalPixelsPerInch = 96;
// Multiplying before dividing keeps precision: 2540 * 28 = 71120, and 71120 / 96 truncates to 740.
// Dividing first would give 2540 / 96 = 26, and 26 * 28 = 728. HIMETRIC counts 0.01 mm, with 2540
// to the inch, so the extent is about 7.4 mm square.
constexpr LONG kExtentHimetric = 2540 * kExtentPixels / kLogicalPixelsPerInch;

// The connection points answer other threads as the control's own members do.
HRESULT AdmitToPoint(win::IConnectionPointContainer* container) {
  // The cast back to ControlObject is valid because both points are built with this object's
  // IConnectionPointContainer base. A call from any thread but the owner gets RPC_E_WRONG_THREAD
  // with its error text.
  return static_cast<ControlObject*>(container)->OnOwnerThread() ? win::S_OK
                                                                  : ControlObject::WrongThread(0);
}

}  // namespace

void LockControlModule() { ++g_module_locks; }
void UnlockControlModule() { --g_module_locks; }
// This is a snapshot only: another thread may lock or unlock right after the load.
long ControlModuleLockCount() { return g_module_locks.load(); }

// Alone, the object controls itself through inner_; aggregated, every delegating IUnknown call
// goes to outer. refs_ starts at zero, so the object is held only once Create adds the first
// reference.
ControlObject::ControlObject(IUnknown* outer)
    : controlling_(outer != nullptr ? outer : &inner_),
      property_notify_point_(static_cast<win::IConnectionPointContainer*>(this),
                             win::IID_IPropertyNotifySink, &AdmitToPoint),
      events_point_(static_cast<win::IConnectionPointContainer*>(this), kDiidICobalinEvents,
                    &AdmitToPoint) {
  // One lock is taken per live object and dropped as the destructor's last step, so the count
  // stays raised for the whole lifetime, Setup included.
  LockControlModule();
}

ControlObject::~ControlObject() {
  // The client stops holding this object as its sink before the connection points drop their sinks
  // and before any member is destroyed.
  client_.set_event_sink(nullptr);
  property_notify_point_.UnadviseAll();
  events_point_.UnadviseAll();
  UnlockControlModule();
}

bool ControlObject::Setup() {
  // Sets 740 by 740 HIMETRIC from kExtentHimetric, replacing the zero extent the member starts
  // with.
  extent_ = {kExtentHimetric, kExtentHimetric};
  dirty_ = true;
  // The sink is registered before Initialize, so the client already has this object as its sink
  // while it initialises.
  client_.set_event_sink(this);
  // On failure the defaults are not applied; Create maps false to E_OUTOFMEMORY, and its final
  // Release destroys the object.
  if (!client_.Initialize()) return false;
  ApplyDefaults();
  event_cert_ = nullptr;
  event_cert_length_ = 0;
  event_text_ = nullptr;
  event_text_length_ = 0;
  return true;
}

HRESULT ControlObject::Create(IUnknown* outer, win::REFIID iid, void** object) {
  if (object == nullptr) return win::E_POINTER;
  *object = nullptr;
  // An aggregating outer must receive the non-delegating inner unknown, so any other interface
  // requested with an outer is refused before anything is allocated.
  if (outer != nullptr && iid != win::IID_IUnknown) return win::CLASS_E_NOAGGREGATION;
  // With nothrow, an allocation failure arrives as null; the constructor never ran, so no module
  // lock was taken.
  ControlObject* self = new (std::nothrow) ControlObject(outer);
  if (self == nullptr) return win::E_OUTOFMEMORY;
  // One reference held across setup, so a sink that connects and lets go cannot free it.
  self->inner_.AddRef();
  HRESULT hr = self->Setup() ? win::S_OK : win::E_OUTOFMEMORY;
  // Querying through inner_ hands out inner_ itself for IID_IUnknown, which an aggregating outer
  // needs. Counts on success: 0, then 1 after the AddRef above, 2 after the query, and 1 after the
  // Release below, held by the caller.
  if (hr == win::S_OK) hr = self->inner_.QueryInterface(iid, object);
  self->inner_.Release();  // destroys the object when setup or the query failed
  return hr;
}

// ---- IUnknown ----

HRESULT ControlObject::QueryInterface(win::REFIID iid, void** object) {
  // Aggregated, this asks the outer object, so every interface reached from ours answers as the
  // outer does. Alone, it reaches InternalQueryInterface through inner_.
  return controlling_->QueryInterface(iid, object);
}
win::ULONG ControlObject::AddRef() { return controlling_->AddRef(); }
win::ULONG ControlObject::Release() { return controlling_->Release(); }

HRESULT ControlObject::InnerUnknown::QueryInterface(win::REFIID iid, void** object) {
  return self_->InternalQueryInterface(iid, object);
}
win::ULONG ControlObject::InnerUnknown::AddRef() {
  return static_cast<win::ULONG>(++self_->refs_);
}
win::ULONG ControlObject::InnerUnknown::Release() {
  // The decrement and the zero test use one atomic result, so exactly one Release sees zero and
  // deletes.
  long left = --self_->refs_;
  if (left == 0) delete self_;
  // Returns the local copy, because the object, refs_ included, may already be gone.
  return static_cast<win::ULONG>(left);
}

HRESULT ControlObject::InternalQueryInterface(win::REFIID iid, void** object) {
  if (object == nullptr) return win::E_POINTER;
  *object = nullptr;
  IUnknown* found = nullptr;
  // IUnknown always resolves to inner_, never to a delegating pointer, so two queries for IUnknown
  // compare equal whichever interface they start from.
  if (iid == win::IID_IUnknown) {
    found = &inner_;  // the identity, also when aggregated
  } else if (iid == kIidICobalin || iid == win::IID_IDispatch) {
    // ICobalin is the dual interface, so IDispatch resolves to the same pointer.
    found = static_cast<ICobalin*>(this);
  } else if (iid == win::IID_IViewObjectEx || iid == win::IID_IViewObject2 ||
             iid == win::IID_IViewObject) {
    found = static_cast<win::IViewObjectEx*>(this);
  } else if (iid == win::IID_IOleInPlaceObjectWindowless || iid == win::IID_IOleInPlaceObject ||
             iid == win::IID_IOleWindow) {
    found = static_cast<win::IOleInPlaceObjectWindowless*>(this);
  } else if (iid == win::IID_IOleInPlaceActiveObject) {
    found = static_cast<win::IOleInPlaceActiveObject*>(this);
  } else if (iid == win::IID_IOleControl) {
    found = static_cast<win::IOleControl*>(this);
  } else if (iid == win::IID_IOleObject) {
    found = static_cast<win::IOleObject*>(this);
  } else if (iid == win::IID_IPersistStreamInit || iid == win::IID_IPersist) {
    // Several persistence bases derive from IPersist, so IPersist is tied to the
    // IPersistStreamInit base to give one unambiguous pointer.
    found = static_cast<win::IPersistStreamInit*>(this);
  } else if (iid == win::IID_ISupportErrorInfo) {
    found = static_cast<win::ISupportErrorInfo*>(this);
  } else if (iid == win::IID_IConnectionPointContainer) {
    found = static_cast<win::IConnectionPointContainer*>(this);
  } else if (iid == win::IID_IQuickActivate) {
    found = static_cast<win::IQuickActivate*>(this);
  } else if (iid == win::IID_IPersistStorage) {
    found = static_cast<win::IPersistStorage*>(this);
  } else if (iid == win::IID_IProvideClassInfo || iid == win::IID_IProvideClassInfo2) {
    found = static_cast<win::IProvideClassInfo2*>(this);
  } else if (iid == win::IID_IPersistPropertyBag) {
    found = static_cast<win::IPersistPropertyBag*>(this);
  }
  if (found == nullptr) return win::E_NOINTERFACE;
  // AddRef through the found interface delegates to the controlling unknown, except for inner_,
  // which counts refs_ directly.
  found->AddRef();
  *object = found;
  return win::S_OK;
}

bool ControlObject::UserMode() {
  // Every path with no usable answer returns true, meaning run time: no site, no IDispatch on it,
  // a failed Invoke, or a value not convertible to VT_BOOL.
  if (!client_site_) return true;
  win::ComPtr<win::IDispatch> ambient;
  if (client_site_.As(&ambient) != win::S_OK || !ambient) return true;
  win::DISPPARAMS none{nullptr, nullptr, 0, 0};
  win::Variant result;
  HRESULT hr = ambient->Invoke(win::DISPID_AMBIENT_USERMODE, win::IID_NULL, 0,
                               win::DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr);
  if (hr != win::S_OK) return true;  // a site that does not answer: run time
  // The conversion is in place, so a site answering the integer 0 gives false, and any nonzero
  // number gives true.
  if (win::VariantChangeType(&result, &result, 0, win::VT_BOOL) != win::S_OK) return true;
  return result.boolVal != win::VARIANT_FALSE;
}

HRESULT ControlObject::WrongThread(win::DWORD help_context) {
  // It is static, so AdmitToPoint can use it without an object. The error information goes to the
  // calling thread.
  ReportComErrorText(kTextWrongThread, help_context, win::RPC_E_WRONG_THREAD);
  return win::RPC_E_WRONG_THREAD;
}

// ---- ISupportErrorInfo ----

HRESULT ControlObject::InterfaceSupportsErrorInfo(win::REFIID iid) {
  // Only ICobalin sets error information; every other interface gets S_FALSE.
  return iid == kIidICobalin ? win::S_OK : win::S_FALSE;
}

// ---- IConnectionPointContainer ----

HRESULT ControlObject::EnumConnectionPoints(win::IEnumConnectionPoints** points) {
  if (!OnOwnerThread()) return WrongThread(0);
  // Property notifications come first, then _ICobalinEvents; FindConnectionPoint searches the same
  // pair.
  win::ConnectionPoint* all[] = {&property_notify_point_, &events_point_};
  return win::CreateConnectionPointEnum(controlling_, all, points);
}

HRESULT ControlObject::FindConnectionPoint(win::REFIID iid, win::IConnectionPoint** point) {
  if (!OnOwnerThread()) return WrongThread(0);
  win::ConnectionPoint* all[] = {&property_notify_point_, &events_point_};
  return win::FindConnectionPointIn(all, iid, point);
}

// ---- IProvideClassInfo2 ----

HRESULT ControlObject::GetClassInfo(win::ITypeInfo** info) {
  if (!OnOwnerThread()) return WrongThread(0);
  // The thread check comes first, so a call from another thread with a null pointer still gets
  // RPC_E_WRONG_THREAD.
  if (info == nullptr) return win::E_POINTER;
  return win::CreateClassTypeInfo(kCobalinClass, info);
}

HRESULT ControlObject::GetGUID(win::DWORD kind, win::GUID* guid) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (guid == nullptr) return win::E_POINTER;
  // Only the default source dispinterface is answered. For any other kind, *guid is zeroed and
  // E_INVALIDARG is returned, whereas the thread and null failures above leave it untouched.
  if (kind != win::GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = win::GUID{};
    return win::E_INVALIDARG;
  }
  *guid = kDiidICobalinEvents;
  return win::S_OK;
}

}  // namespace tw
