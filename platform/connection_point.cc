/*
 * Implements a connection point that keeps sink slots keyed by cookies, plus enumerators over its
 * connections and over a container's points. Advise queries each sink for the point's interface
 * and stores that typed pointer in the first empty slot, appending one only when none is free.
 * Unadvise empties a slot without shrinking the vector. Each IConnectionPoint method first calls
 * Admit and returns its result when that is not S_OK. The point keeps no count of its own, since
 * AddRef and Release forward to the container, while the enumerators hold references on the sinks
 * or on the owner.
 */
#include "platform/connection_point.h"

#include <new>

#include "platform/com_ref_counted.h"

namespace win {
namespace {

// A snapshot of the connections at the time of EnumConnections, holding a reference on each sink.
class ConnectionEnum final : public RefCounted<IEnumConnections> {
 public:
  // Each copied CONNECTDATA gets its own reference, which the destructor releases, so the snapshot
  // stays usable after Unadvise removes the sink from the point.
  explicit ConnectionEnum(std::vector<CONNECTDATA> items) : items_(std::move(items)) {
    for (CONNECTDATA& c : items_) c.pUnk->AddRef();
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumConnections) {
      *object = static_cast<IEnumConnections*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) override {
    // fetched may be null only when at most one item is asked for, since S_OK or S_FALSE then
    // tells the caller the count.
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    // Each item handed out carries a fresh reference for the caller to release. Example: three
    // items at position 2 with count 2 copies one item, sets fetched to 1 and returns S_FALSE.
    for (; n < count && position_ < items_.size(); ++n, ++position_) {
      out[n] = items_[position_];
      out[n].pUnk->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Skip clamps to the items left. Example: five items at position 3 with Skip(4) moves to 5 and
    // returns S_FALSE.
    size_t left = items_.size() - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** copy) override {
    if (copy == nullptr) return E_POINTER;
    // The constructor takes a second reference on every sink for the clone, and the clone starts
    // at the copy's current position.
    auto* e = new (std::nothrow) ConnectionEnum(items_);
    if (e == nullptr) return E_OUTOFMEMORY;
    e->position_ = position_;
    *copy = e;
    return S_OK;
  }

 private:
  ~ConnectionEnum() {
    for (CONNECTDATA& c : items_) c.pUnk->Release();
  }

  std::vector<CONNECTDATA> items_;
  size_t position_ = 0;
};

class PointEnum final : public RefCounted<IEnumConnectionPoints> {
 public:
  // The point pointers are held raw; owner_ is a ComPtr built from a raw pointer, so it takes its
  // own reference.
  PointEnum(IUnknown* owner, std::vector<IConnectionPoint*> points)
      : owner_(owner), points_(std::move(points)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumConnectionPoints) {
      *object = static_cast<IEnumConnectionPoints*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && position_ < points_.size(); ++n, ++position_) {
      out[n] = points_[position_];
      // For a ConnectionPoint this AddRef reaches the container.
      out[n]->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = points_.size() - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnectionPoints** copy) override {
    if (copy == nullptr) return E_POINTER;
    // The clone takes its own reference on the same owner and copies the pointer list.
    auto* e = new (std::nothrow) PointEnum(owner_.Get(), points_);
    if (e == nullptr) return E_OUTOFMEMORY;
    e->position_ = position_;
    *copy = e;
    return S_OK;
  }

 private:
  ~PointEnum() = default;

  ComPtr<IUnknown> owner_;  // keeps the points alive
  std::vector<IConnectionPoint*> points_;
  size_t position_ = 0;
};

}  // namespace

// container_ is kept raw, with no reference taken; admit_ is stored for Admit.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID iid,
                                 AdmitFn admit)
    : container_(container), iid_(iid), admit_(admit) {}

// Releases every sink still connected when the point is destroyed.
ConnectionPoint::~ConnectionPoint() { UnadviseAll(); }

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

// A reference on the point is a reference on the container, so the point lives as long as the
// container does.
ULONG ConnectionPoint::AddRef() { return container_->AddRef(); }
ULONG ConnectionPoint::Release() { return container_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (HRESULT hr = Admit(); hr != S_OK) return hr;
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (HRESULT hr = Admit(); hr != S_OK) return hr;
  if (container == nullptr) return E_POINTER;
  *container = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (HRESULT hr = Admit(); hr != S_OK) return hr;
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  IUnknown* typed = nullptr;
  // The pointer returned by QueryInterface, with the reference it took, is what the slot keeps. A
  // sink lacking the interface gets CONNECT_E_CANNOTCONNECT.
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&typed))) || typed == nullptr) {
    return CONNECT_E_CANNOTCONNECT;
  }
  // The cookie comes from a counter, so a reused slot gets a new cookie rather than its former
  // tenant's.
  Place place{typed, next_cookie_++};
  // An empty slot left by Unadvise is filled before the vector grows.
  for (Place& p : places_) {
    if (p.sink == nullptr) {
      p = place;
      *cookie = place.cookie;
      return S_OK;
    }
  }
  try {
    places_.push_back(place);
  } catch (const std::bad_alloc&) {
    typed->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = place.cookie;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  if (HRESULT hr = Admit(); hr != S_OK) return hr;
  for (Place& p : places_) {
    if (p.sink != nullptr && p.cookie == cookie) {
      IUnknown* sink = p.sink;
      // Clearing rather than erasing keeps the other slots in place for SinkAt indices and lets
      // Advise reuse this one.
      p = Place{};
      sink->Release();  // last: the sink's destructor may call back into this point
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (HRESULT hr = Admit(); hr != S_OK) return hr;
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  std::vector<CONNECTDATA> items;
  for (const Place& p : places_) {
    if (p.sink != nullptr) items.push_back(CONNECTDATA{p.sink, p.cookie});
  }
  *connections = new (std::nothrow) ConnectionEnum(std::move(items));
  return *connections == nullptr ? E_OUTOFMEMORY : S_OK;
}

ComPtr<IUnknown> ConnectionPoint::SinkAt(size_t place) const {
  if (place >= places_.size()) return nullptr;
  // place indexes slots, including empty ones. The result is a new reference, or null for an empty
  // slot or an index past the end.
  return ComPtr<IUnknown>(places_[place].sink);
}

size_t ConnectionPoint::SinkCount() const {
  size_t n = 0;
  for (const Place& p : places_) n += p.sink != nullptr ? 1 : 0;
  return n;
}

// Each Connection holds its own reference, so the list stays valid if sinks are later unadvised.
std::vector<ConnectionPoint::Connection> ConnectionPoint::Connections() const {
  std::vector<Connection> all;
  all.reserve(places_.size());
  for (const Place& p : places_) {
    if (p.sink != nullptr) all.push_back(Connection{ComPtr<IUnknown>(p.sink), p.cookie});
  }
  return all;
}

bool ConnectionPoint::Connected(DWORD cookie) const {
  for (const Place& p : places_) {
    if (p.sink != nullptr && p.cookie == cookie) return true;
  }
  return false;
}

void ConnectionPoint::UnadviseAll() {
  // Each slot is popped before its sink is released, so a release that calls back into this point
  // no longer finds that sink.
  while (!places_.empty()) {
    Place p = places_.back();
    places_.pop_back();
    if (p.sink != nullptr) p.sink->Release();
  }
}

HRESULT FindConnectionPointIn(std::span<ConnectionPoint* const> points, REFIID iid,
                              IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  for (ConnectionPoint* p : points) {
    // The first point whose connection interface equals iid is returned, with a reference that
    // reaches the container.
    IID candidate{};
    p->GetConnectionInterface(&candidate);
    if (candidate == iid) {
      *point = p;
      p->AddRef();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

HRESULT CreateConnectionPointEnum(IUnknown* owner, std::span<ConnectionPoint* const> points,
                                  IEnumConnectionPoints** out) {
  if (out == nullptr) return E_POINTER;
  // The raw pointers stay valid through the reference on owner that PointEnum keeps.
  std::vector<IConnectionPoint*> list(points.begin(), points.end());
  *out = new (std::nothrow) PointEnum(owner, std::move(list));
  return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

}  // namespace win
