// The OLE control interfaces: the container's view of a control that is invisible at run time,
// has no window of its own and keeps a fixed size.
#include "control/control_object.h"

namespace tw {

namespace {

// The status bits given both by GetMiscStatus and by QuickActivate, so a container gets the same
// answer on either path. They include asking for the client site before loading and being
// invisible at run time.
constexpr win::DWORD kMiscStatus =
    win::OLEMISC_RECOMPOSEONRESIZE | win::OLEMISC_CANTLINKINSIDE | win::OLEMISC_INSIDEOUT |
    win::OLEMISC_ACTIVATEWHENVISIBLE | win::OLEMISC_INVISIBLEATRUNTIME |
    win::OLEMISC_SETCLIENTSITEFIRST;
// The build fails if the flag list above yields any other combination, so the list and this value
// must change together.
static_assert(kMiscStatus == 0x20591);

// The view status given by GetViewStatus and by QuickActivate alike: an opaque view over a solid
// background.
constexpr win::DWORD kViewStatus = win::VIEWSTATUS_OPAQUE | win::VIEWSTATUS_SOLIDBKGND;
// The only cookie Advise hands out. Unadvise accepts no other value, because at most one OLE
// advise sink is held at a time.
constexpr win::DWORD kOleAdviseCookie = 1;

// A half-open test: the left and top edges count as inside, the right and bottom edges do not.
// With left 0 and right 10, x 0 hits and x 10 misses.
bool Inside(const win::RECT& r, win::LONG x, win::LONG y) {
  return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

}  // namespace

// ---- IOleObject ----

HRESULT ControlObject::SetClientSite(win::IOleClientSite* site) {
  // Every method in this file checks the calling thread first. A call from any other thread gets
  // WrongThread's result with help context 0 and changes nothing.
  if (!OnOwnerThread()) return WrongThread(0);
  // Replaces any earlier site. A null site empties it, after which Close has no site to ask for a
  // save.
  client_site_ = win::ComPtr<win::IOleClientSite>(site);
  return win::S_OK;
}

HRESULT ControlObject::GetClientSite(win::IOleClientSite** site) {
  if (!OnOwnerThread()) return WrongThread(0);
  return client_site_.CopyTo(site);
}

// Both names are accepted and dropped; nothing in this file reads them.
HRESULT ControlObject::SetHostNames(win::LPCOLESTR, win::LPCOLESTR) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

HRESULT ControlObject::Close(win::DWORD save_option) {
  if (!OnOwnerThread()) return WrongThread(0);
  // The in-place flag is cleared first. A save is requested only when the caller allows one, there
  // are unsaved changes and a site exists to ask.
  in_place_active_ = false;
  if (save_option != win::OLECLOSE_NOSAVE && dirty_ && client_site_) client_site_->SaveObject();
  // The advise sink hears OnClose after any save has happened and stays held; only Unadvise
  // releases it.
  if (ole_advise_sink_) ole_advise_sink_->OnClose();
  return win::S_OK;
}

HRESULT ControlObject::DoVerb(LONG verb, win::MSG*, win::IOleClientSite*, LONG, win::HWND,
                              win::LPCRECT) {
  if (!OnOwnerThread()) return WrongThread(0);
  // Every activating verb only sets the in-place flag. No window is shown and no user interface is
  // built for any of them.
  switch (verb) {
    case win::OLEIVERB_PRIMARY:
    case win::OLEIVERB_SHOW:
    case win::OLEIVERB_INPLACEACTIVATE:
    case win::OLEIVERB_UIACTIVATE:
      in_place_active_ = true;
      return win::S_OK;
    // Hiding succeeds without effect, and the flag set by an earlier activation stays set.
    case win::OLEIVERB_HIDE:
      return win::S_OK;
    default:
      // A positive verb not listed above gets OLEOBJ_S_INVALIDVERB, which is a success code. Any
      // other negative verb, such as OLEIVERB_OPEN, gets E_NOTIMPL.
      return verb > 0 ? win::OLEOBJ_S_INVALIDVERB : win::E_NOTIMPL;
  }
}

// Neither Update nor IsUpToDate touches any state; both report success.
HRESULT ControlObject::Update() {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

HRESULT ControlObject::IsUpToDate() {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

// Gives the same class identifier that GetClassID returns in the persistence code.
HRESULT ControlObject::GetUserClassID(win::CLSID* clsid) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (clsid == nullptr) return win::E_POINTER;
  *clsid = kClsidCobalin;
  return win::S_OK;
}

// The registry holds the user type (the class key's description).
HRESULT ControlObject::GetUserType(win::DWORD, win::LPOLESTR* name) {
  if (!OnOwnerThread()) return WrongThread(0);
  // A null out-pointer is refused. Otherwise *name is set to null, so the caller has nothing to
  // free, and OLE_S_USEREG, a success code, sends it to the registry.
  if (name == nullptr) return win::E_POINTER;
  *name = nullptr;
  return win::OLE_S_USEREG;
}

// The extent is fixed. Every request to change it fails here, and SetContentExtent refuses in the
// same way.
HRESULT ControlObject::SetExtent(win::DWORD, win::SIZEL*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_FAIL;
}

HRESULT ControlObject::GetExtent(win::DWORD aspect, win::SIZEL* size) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (size == nullptr) return win::E_POINTER;
  // Only the content aspect has an extent; any other aspect gets DV_E_DVASPECT. The size is
  // extent_, the same field GetContentExtent returns.
  if (aspect != win::DVASPECT_CONTENT) return win::DV_E_DVASPECT;
  *size = extent_;
  return win::S_OK;
}

// One advise sink, as the control has nothing to report but closing.
HRESULT ControlObject::Advise(win::IAdviseSink* sink, win::DWORD* cookie) {
  if (!OnOwnerThread()) return WrongThread(0);
  // Once the out-pointer is known to be valid, the cookie is zeroed before any other refusal, so a
  // failed call leaves 0 in the caller's variable.
  if (cookie == nullptr) return win::E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return win::E_INVALIDARG;
  // A second sink is refused rather than replacing the first, until Unadvise releases the one
  // held.
  if (ole_advise_sink_) return win::CONNECT_E_ADVISELIMIT;
  ole_advise_sink_ = win::ComPtr<win::IAdviseSink>(sink);
  *cookie = kOleAdviseCookie;
  return win::S_OK;
}

HRESULT ControlObject::Unadvise(win::DWORD cookie) {
  if (!OnOwnerThread()) return WrongThread(0);
  // A wrong cookie and a missing sink both report OLE_E_NOCONNECTION. A second Unadvise with the
  // right cookie therefore fails too, because the sink is already gone.
  if (cookie != kOleAdviseCookie || !ole_advise_sink_) return win::OLE_E_NOCONNECTION;
  ole_advise_sink_.Reset();
  return win::S_OK;
}

// The aspect is ignored; every aspect gets the same status bits.
HRESULT ControlObject::GetMiscStatus(win::DWORD, win::DWORD* status) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (status == nullptr) return win::E_POINTER;
  *status = kMiscStatus;
  return win::S_OK;
}

// ---- IOleWindow, IOleInPlaceObject(Windowless), IOleInPlaceActiveObject ----

HRESULT ControlObject::GetWindow(win::HWND* window) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (window == nullptr) return win::E_POINTER;
  *window = nullptr;
  // The window is nulled and E_FAIL returned, so a container asking for a window gets none.
  return win::E_FAIL;  // windowless
}

HRESULT ControlObject::ContextSensitiveHelp(win::BOOL) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

// Clears the flag that DoVerb sets; Close clears it as well.
HRESULT ControlObject::InPlaceDeactivate() {
  if (!OnOwnerThread()) return WrongThread(0);
  in_place_active_ = false;
  return win::S_OK;
}

HRESULT ControlObject::UIDeactivate() {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

// The rectangles are not kept. Draw and the hit tests take their bounds from each call instead.
HRESULT ControlObject::SetObjectRects(win::LPCRECT, win::LPCRECT) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

HRESULT ControlObject::ReactivateAndUndo() {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

HRESULT ControlObject::OnWindowMessage(win::UINT, win::WPARAM, win::LPARAM, win::LRESULT* result) {
  if (!OnOwnerThread()) return WrongThread(0);
  // The result is zeroed only when a slot is given. S_FALSE leaves the message to the container,
  // as no message is handled here.
  if (result != nullptr) *result = 0;
  return win::S_FALSE;  // not handled
}

// S_FALSE: no key is translated, so the container goes on handling the message.
HRESULT ControlObject::TranslateAccelerator(win::MSG*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_FALSE;
}

HRESULT ControlObject::OnFrameWindowActivate(win::BOOL) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

HRESULT ControlObject::OnDocWindowActivate(win::BOOL) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

HRESULT ControlObject::EnableModeless(win::BOOL) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

// ---- IOleControl ----

HRESULT ControlObject::GetControlInfo(win::CONTROLINFO*) {
  // GetControlInfo and OnMnemonic both decline with E_NOTIMPL, so the container gets no mnemonic
  // table from the control.
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

HRESULT ControlObject::OnMnemonic(win::MSG*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

HRESULT ControlObject::OnAmbientPropertyChange(win::DISPID) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::S_OK;
}

// A counter, so nested freezes need as many thaws. A thaw at 0 is ignored, so two freezes followed
// by three thaws leave the count at 0.
HRESULT ControlObject::FreezeEvents(win::BOOL freeze) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (freeze) {
    ++events_frozen_;
  } else if (events_frozen_ > 0) {
    --events_frozen_;
  }
  return win::S_OK;
}

// ---- IViewObject, IViewObject2, IViewObjectEx ----

HRESULT ControlObject::Draw(win::DWORD, LONG, void*, win::DVTARGETDEVICE*, win::HDC,
                            win::HDC draw, win::LPCRECTL bounds, win::LPCRECTL,
                            win::DrawContinueFn, win::ULONG_PTR) {
  if (!OnOwnerThread()) return WrongThread(0);
  // Only the drawing context and the bounds reach OnDraw. The aspect, target device, information
  // context, update rectangle and continue callback are ignored, and a missing bounds rectangle
  // gives E_INVALIDARG.
  if (bounds == nullptr) return win::E_INVALIDARG;
  return OnDraw(draw, *bounds);
}

// View freezing is not offered; Freeze and Unfreeze both answer E_NOTIMPL.
HRESULT ControlObject::Freeze(win::DWORD, LONG, void*, win::DWORD*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

HRESULT ControlObject::Unfreeze(win::DWORD) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

// Unlike IOleObject::Advise, this replaces any earlier view sink, and a null sink clears it. The
// aspects and flags are stored as given and only read back by GetAdvise.
HRESULT ControlObject::SetAdvise(win::DWORD aspects, win::DWORD flags, win::IAdviseSink* sink) {
  if (!OnOwnerThread()) return WrongThread(0);
  view_advise_sink_ = win::ComPtr<win::IAdviseSink>(sink);
  view_advise_aspects_ = aspects;
  view_advise_flags_ = flags;
  return win::S_OK;
}

// Each out-pointer is optional and is filled only when given. The result is S_OK even when no sink
// is held.
HRESULT ControlObject::GetAdvise(win::DWORD* aspects, win::DWORD* flags, win::IAdviseSink** sink) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (aspects != nullptr) *aspects = view_advise_aspects_;
  if (flags != nullptr) *flags = view_advise_flags_;
  if (sink != nullptr) view_advise_sink_.CopyTo(sink);
  return win::S_OK;
}

HRESULT ControlObject::GetExtent(win::DWORD aspect, LONG, win::DVTARGETDEVICE*, win::SIZEL* size) {
  if (!OnOwnerThread()) return WrongThread(0);
  // The index and target device are ignored. The answer is the IOleObject extent, including its
  // content-aspect check.
  return GetExtent(aspect, size);
}

HRESULT ControlObject::GetRect(win::DWORD, win::RECTL*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_NOTIMPL;
}

HRESULT ControlObject::GetViewStatus(win::DWORD* status) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (status == nullptr) return win::E_POINTER;
  *status = kViewStatus;
  return win::S_OK;
}

HRESULT ControlObject::QueryHitPoint(win::DWORD, win::LPCRECT bounds, win::POINT location, LONG,
                                     win::DWORD* result) {
  if (!OnOwnerThread()) return WrongThread(0);
  // The aspect and the tolerance are ignored. With bounds 0 to 10, a point at x 9 hits and one at
  // x 10 is outside.
  if (bounds == nullptr || result == nullptr) return win::E_POINTER;
  *result = Inside(*bounds, location.x, location.y) ? win::HITRESULT_HIT : win::HITRESULT_OUTSIDE;
  return win::S_OK;
}

HRESULT ControlObject::QueryHitRect(win::DWORD, win::LPCRECT bounds, win::LPCRECT location, LONG,
                                    win::DWORD* result) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (bounds == nullptr || location == nullptr || result == nullptr) return win::E_POINTER;
  // Two rectangles overlap when each one starts before the other ends on both axes. Rectangles
  // that only share an edge, such as 0 to 10 and 10 to 20, do not overlap.
  bool overlaps = location->left < bounds->right && bounds->left < location->right &&
                  location->top < bounds->bottom && bounds->top < location->bottom;
  *result = overlaps ? win::HITRESULT_HIT : win::HITRESULT_OUTSIDE;
  return win::S_OK;
}

// ---- IQuickActivate ----

HRESULT ControlObject::QuickActivate(win::QACONTAINER* container, win::QACONTROL* control) {
  if (!OnOwnerThread()) return WrongThread(0);
  if (container == nullptr || control == nullptr) return win::E_POINTER;
  // A structure smaller than this build's layout is refused before anything is stored, so no field
  // past the end of a shorter structure is read or written.
  if (container->cbSize < sizeof(win::QACONTAINER) || control->cbSize < sizeof(win::QACONTROL)) {
    return win::E_INVALIDARG;
  }
  // The site is set first. Its result can be ignored because SetClientSite fails only on the wrong
  // thread, which was ruled out above.
  SetClientSite(container->pClientSite);
  if (container->pAdviseSink != nullptr) {
    // The container's sink becomes the view sink for the content aspect with no flags, the same as
    // calling SetAdvise directly.
    SetAdvise(win::DVASPECT_CONTENT, 0, container->pAdviseSink);
  }
  // A sink that does not speak the point's interface is left out; the cookie then stays 0.
  control->dwEventCookie = 0;
  if (container->pUnkEventSink != nullptr) {
    // The connection point's result is not passed on; a refused sink shows only as a zero cookie.
    events_point_.Advise(container->pUnkEventSink, &control->dwEventCookie);
  }
  control->dwPropNotifyCookie = 0;
  if (container->pPropertyNotifySink != nullptr) {
    property_notify_point_.Advise(container->pPropertyNotifySink, &control->dwPropNotifyCookie);
  }
  // Fills the same values that GetMiscStatus and GetViewStatus report.
  control->dwMiscStatus = kMiscStatus;
  control->dwViewStatus = kViewStatus;
  control->dwPointerActivationPolicy = 0;
  return win::S_OK;
}

HRESULT ControlObject::SetContentExtent(win::SIZEL*) {
  if (!OnOwnerThread()) return WrongThread(0);
  return win::E_FAIL;
}

HRESULT ControlObject::GetContentExtent(win::SIZEL* size) {
  if (!OnOwnerThread()) return WrongThread(0);
  // Returns extent_ with no aspect check, unlike GetExtent, which accepts only the content aspect.
  if (size == nullptr) return win::E_POINTER;
  *size = extent_;
  return win::S_OK;
}

}  // namespace tw
