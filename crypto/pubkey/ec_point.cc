/*
 * Implements prime-field elliptic-curve arithmetic behind EcGroup. MakeGroup returns MakeP256Group
 * when IsP256Params matches, and otherwise a Group<N> with 4, 6 or 9 64-bit limbs. EcGroupFor
 * hands out a shared group for named curves, or a freshly built one that the caller owns. Group<N>
 * keeps Montgomery contexts for the field (f_) and the scalars (s_), the curve constants and the
 * base point. Arbitrary points are multiplied by VarMul with fixed 4-bit windows, and the base
 * point by BaseMul with signed 5-bit digits over a lazily built affine table, both on complete
 * projective formulas that SignCore and VerifyCore build on. The second part offers WideInt
 * helpers: scalar multiplication routed through the same group code, affine addition, modular
 * square roots and point decompression.
 */
#include "crypto/pubkey/ec_point.h"

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "crypto/pubkey/mont_field.h"
#include "crypto/pubkey/p256.h"
#include "crypto/pubkey/prime_field.h"
#include "foundation/byte_string.h"

namespace tw {
namespace {

// Bits per VarMul window; its kTableSize = 16 entries hold the multiples 0..15 of the point, one
// per digit value.
constexpr int kWindow = 4;
constexpr int kTableSize = 1 << kWindow;

// Projective point whose coordinates are in Montgomery form of f_.
template <int N>
struct Pt {
  uint64_t X[N], Y[N], Z[N];
};

template <int N>
void Wipe(void* p, size_t n) {
  explicit_bzero(p, n);
}

// Init must succeed before any other member is used. After Init, the only member state written is
// the base table, guarded by table_once_; the const operations otherwise write only locals and
// outputs.
template <int N>
class Group final : public EcGroup {
 public:
  using F = MontField<N>;

  // Returns false when p or n does not fit N limbs or is even (Montgomery reduction needs an odd
  // modulus), or when a, b, gx or gy is not below p. b3_ = 3b serves the generic formulas.
  // a_minus3_ is set when a + 3 is zero in the field, that is a = p - 3, and selects the
  // AddM3/DblM3 path.
  bool Init(const EcCurveParams& c) {
    uint64_t p[N], n[N], t[N];
    if (!LimbsFromBytes<N>(p, c.p.bytes(), c.p.length()) || !(p[0] & 1)) return false;
    if (!LimbsFromBytes<N>(n, c.n.bytes(), c.n.length()) || !(n[0] & 1)) return false;
    f_.Init(p);
    s_.Init(n);
    field_bytes_ = (f_.bits + 7) / 8;
    order_bits_ = s_.bits;
    order_bytes_ = (s_.bits + 7) / 8;
    // The order's bit length in 4-bit windows, rounded up: a 256-bit order gives 64, a 521-bit one
    // 131.
    windows_ = (order_bits_ + kWindow - 1) / kWindow;
    if (!FieldFrom(a_, c.a.bytes(), c.a.length())) return false;
    if (!FieldFrom(b_, c.b.bytes(), c.b.length())) return false;
    f_.Add(t, b_, b_);
    f_.Add(b3_, t, b_);
    uint64_t three[N] = {3}, m3[N];
    f_.ToMont(m3, three);
    f_.Add(t, a_, m3);
    a_minus3_ = F::IsZeroMask(t) != 0;
    if (!FieldFrom(g_.X, c.gx.bytes(), c.gx.length()) || !FieldFrom(g_.Y, c.gy.bytes(), c.gy.length())) return false;
    std::memcpy(g_.Z, f_.one, sizeof(g_.Z));
    return true;
  }

  // Each coordinate is field_bytes_ big-endian bytes; a value at or above p fails before the curve
  // equation is tried.
  bool OnCurve(const uint8_t* x, const uint8_t* y) const override {
    uint64_t X[N], Y[N];
    if (!FieldFrom(X, x, field_bytes_) || !FieldFrom(Y, y, field_bytes_)) return false;
    return OnCurveMont(X, Y);
  }

  // With px null this computes k times the base point through BaseMul; otherwise k times (px, py),
  // which is not checked against the curve. out receives x then y, field_bytes_ each. kk and r are
  // wiped before returning.
  int MulSecret(const uint8_t* k, int klen, const uint8_t* px, const uint8_t* py, uint8_t* out,
                bool* infinity) const override {
    uint64_t kk[N];
    if (!LimbsFromBytes<N>(kk, k, klen)) return kErrEcPoint;
    Pt<N> r;
    if (!px) {
      BaseMul(r, kk, windows_);
    } else {
      Pt<N> p;
      if (!FieldFrom(p.X, px, field_bytes_) || !FieldFrom(p.Y, py, field_bytes_)) return kErrEcPoint;
      std::memcpy(p.Z, f_.one, sizeof(p.Z));
      // A scalar whose length allows more bits than the order has is walked over all of them:
      // the walk follows the length, never the value.
      const int kbits = 8 * klen < 64 * N ? 8 * klen : 64 * N;
      // Example: an order of 160 bits gives windows_ = 40, yet a 32-byte scalar is walked over 64
      // windows.
      VarMul(r, p, kk, kbits > order_bits_ ? (kbits + kWindow - 1) / kWindow : windows_);
    }
    *infinity = ToAffine(r, out, out + field_bytes_);
    explicit_bzero(kk, sizeof(kk));
    explicit_bzero(&r, sizeof(r));
    return 0;
  }

  // v may be up to 2N limbs; out receives v mod n as order_bytes_ big-endian bytes.
  int ReduceScalar(const uint8_t* v, int vlen, uint8_t* out) const override {
    uint64_t wide[2 * N];
    if (!LimbsFromBytes<2 * N>(wide, v, vlen)) return kErrEcPoint;
    uint64_t r[N];
    ReduceWide(r, wide);
    LimbsToBytes<N>(out, order_bytes_, r);
    explicit_bzero(wide, sizeof(wide));
    explicit_bzero(r, sizeof(r));
    return 0;
  }

  // Computes r = x(kG) mod n and s = k^-1 (e + d r) mod n, after reducing k, d and e mod n from
  // inputs of up to 2N limbs. Products run in the scalar Montgomery domain: ToMont converts each
  // input, Mul and Inv keep that form, and FromMont converts s back. r and s are written even when
  // *zero is set.
  int SignCore(const uint8_t* k, int klen, const uint8_t* d, int dlen, const uint8_t* e, int elen, uint8_t* r,
               uint8_t* s, bool* zero) const override {
    uint64_t kk[N], dd[N], ee[N], rr[N], km[N], kinv[N], dm[N], em[N], rm[N], t[N], sm[N], ss[N];
    uint64_t wide[2 * N];
    if (!LimbsFromBytes<2 * N>(wide, k, klen)) return kErrEcPoint;
    ReduceWide(kk, wide);
    if (!LimbsFromBytes<2 * N>(wide, d, dlen)) return kErrEcPoint;
    ReduceWide(dd, wide);
    if (!LimbsFromBytes<2 * N>(wide, e, elen)) return kErrEcPoint;
    ReduceWide(ee, wide);
    Pt<N> R;
    BaseMul(R, kk, windows_);
    std::vector<uint8_t> xy(2 * static_cast<size_t>(field_bytes_));
    const bool inf = ToAffine(R, xy.data(), xy.data() + field_bytes_);
    if (!LimbsFromBytes<2 * N>(wide, xy.data(), field_bytes_)) return kErrEcPoint;
    ReduceWide(rr, wide);
    s_.ToMont(km, kk);
    s_.Inv(kinv, km);
    s_.ToMont(dm, dd);
    s_.ToMont(em, ee);
    s_.ToMont(rm, rr);
    s_.Mul(t, dm, rm);
    s_.Add(t, t, em);
    s_.Mul(sm, kinv, t);
    s_.FromMont(ss, sm);
    // One verdict from all three without a branch between them: r and the infinity follow the nonce.
    *zero = ((static_cast<uint64_t>(inf) | F::IsZeroMask(rr) | F::IsZeroMask(ss)) != 0);
    LimbsToBytes<N>(r, order_bytes_, rr);
    LimbsToBytes<N>(s, order_bytes_, ss);
    for (auto* v : {kk, dd, km, kinv, dm, t, sm}) explicit_bzero(v, sizeof(kk));
    explicit_bzero(&R, sizeof(R));
    return 0;
  }

  // Rejects r or s outside 1..n-1, and a public point not below p or off the curve. It then forms
  // w = s^-1, u1 = e w, u2 = r w and the sum u1 G + u2 Q. The complete Add handles u1 G = u2 Q and
  // opposite points alike. An identity sum fails; otherwise x mod n must equal r.
  bool VerifyCore(const uint8_t* e, int elen, const uint8_t* r, int rlen, const uint8_t* s, int slen,
                  const uint8_t* qx, const uint8_t* qy) const override {
    uint64_t rr[N], ss[N], ee[N], wide[2 * N], w[N], sm[N], u1[N], u2[N], t[N];
    if (!LimbsFromBytes<N>(rr, r, rlen) || !LimbsFromBytes<N>(ss, s, slen)) return false;
    if (F::IsZeroMask(rr) || F::IsZeroMask(ss) || !s_.Below(rr) || !s_.Below(ss)) return false;
    if (!LimbsFromBytes<2 * N>(wide, e, elen)) return false;
    ReduceWide(ee, wide);
    Pt<N> q;
    if (!FieldFrom(q.X, qx, field_bytes_) || !FieldFrom(q.Y, qy, field_bytes_) || !OnCurveMont(q.X, q.Y))
      return false;
    std::memcpy(q.Z, f_.one, sizeof(q.Z));
    s_.ToMont(sm, ss);
    s_.Inv(w, sm);
    s_.ToMont(t, ee);
    s_.Mul(u1, t, w);
    s_.FromMont(u1, u1);
    s_.ToMont(t, rr);
    s_.Mul(u2, t, w);
    s_.FromMont(u2, u2);
    Pt<N> a, b, sum;
    BaseMul(a, u1, windows_);
    VarMul(b, q, u2, windows_);
    Add(sum, a, b);
    std::vector<uint8_t> xy(2 * static_cast<size_t>(field_bytes_));
    if (ToAffine(sum, xy.data(), xy.data() + field_bytes_)) return false;
    uint64_t x[N];
    LimbsFromBytes<2 * N>(wide, xy.data(), field_bytes_);
    ReduceWide(x, wide);
    // Folds all limbs into one word instead of returning at the first differing limb.
    uint64_t diff = 0;
    for (int i = 0; i < N; ++i) diff |= x[i] ^ rr[i];
    return diff == 0;
  }

 private:
  // Big-endian bytes into Montgomery form; false unless the value is below p.
  bool FieldFrom(uint64_t* out, const uint8_t* b, int n) const {
    uint64_t v[N];
    if (!LimbsFromBytes<N>(v, b, n) || !f_.Below(v)) return false;
    f_.ToMont(out, v);
    return true;
  }
  // Inputs are in Montgomery form; checks Y^2 = (X^2 + a) X + b, the Horner form of X^3 + a X + b.
  bool OnCurveMont(const uint64_t* X, const uint64_t* Y) const {
    uint64_t l[N], r[N], t[N];
    f_.Sqr(l, Y);
    f_.Sqr(t, X);
    f_.Add(t, t, a_);
    f_.Mul(r, t, X);
    f_.Add(r, r, b_);
    f_.Sub(t, l, r);
    return F::IsZeroMask(t) != 0;
  }
  // v mod n for v below R^2: v = hi R + lo, so v mod n = (hi R mod n) + (lo mod n).
  void ReduceWide(uint64_t* out, const uint64_t* wide) const {
    uint64_t lo[N], hi[N];
    s_.ToMont(hi, wide + N);
    s_.ToMont(lo, wide);
    s_.FromMont(lo, lo);
    s_.Add(out, hi, lo);
  }
  // Affine big-endian coordinates; true (and zeros) for the identity.
  bool ToAffine(const Pt<N>& p, uint8_t* x, uint8_t* y) const {
    uint64_t zi[N], ax[N], ay[N];
    f_.Inv(zi, p.Z);
    f_.Mul(ax, p.X, zi);
    f_.Mul(ay, p.Y, zi);
    f_.FromMont(ax, ax);
    f_.FromMont(ay, ay);
    LimbsToBytes<N>(x, field_bytes_, ax);
    LimbsToBytes<N>(y, field_bytes_, ay);
    return F::IsZeroMask(p.Z) != 0;
  }
  // (0 : 1 : 0) is the identity in these coordinates; VarMul and BaseMul start from it, and the
  // complete formulas accept it as input.
  void SetInfinity(Pt<N>& r) const {
    std::memset(r.X, 0, sizeof(r.X));
    std::memcpy(r.Y, f_.one, sizeof(r.Y));
    std::memset(r.Z, 0, sizeof(r.Z));
  }

  // Complete addition and doubling in projective coordinates (x = X/Z, y = Y/Z), valid for every
  // pair of points of an odd-order group, the identity included.
  void Add(Pt<N>& out, const Pt<N>& p, const Pt<N>& q) const {
    if (a_minus3_) return AddM3(out, p, q);
    // Generic-a formula. X3 doubles as a temporary before it gets its final value, and out is
    // written only after the last read of p and q, so out may alias an input, as in VarMul's
    // Add(r, r, t).
    uint64_t t0[N], t1[N], t2[N], t3[N], t4[N], t5[N], X3[N], Y3[N], Z3[N];
    const F& f = f_;
    f.Mul(t0, p.X, q.X);
    f.Mul(t1, p.Y, q.Y);
    f.Mul(t2, p.Z, q.Z);
    f.Add(t3, p.X, p.Y);
    f.Add(t4, q.X, q.Y);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Add(t4, p.X, p.Z);
    f.Add(t5, q.X, q.Z);
    f.Mul(t4, t4, t5);
    f.Add(t5, t0, t2);
    f.Sub(t4, t4, t5);
    f.Add(t5, p.Y, p.Z);
    f.Add(X3, q.Y, q.Z);
    f.Mul(t5, t5, X3);
    f.Add(X3, t1, t2);
    f.Sub(t5, t5, X3);
    f.Mul(Z3, a_, t4);
    f.Mul(X3, b3_, t2);
    f.Add(Z3, X3, Z3);
    f.Sub(X3, t1, Z3);
    f.Add(Z3, t1, Z3);
    f.Mul(Y3, X3, Z3);
    f.Add(t1, t0, t0);
    f.Add(t1, t1, t0);
    f.Mul(t2, a_, t2);
    f.Mul(t4, b3_, t4);
    f.Add(t1, t1, t2);
    f.Sub(t2, t0, t2);
    f.Mul(t2, a_, t2);
    f.Add(t4, t4, t2);
    f.Mul(t0, t1, t4);
    f.Add(Y3, Y3, t0);
    f.Mul(t0, t5, t4);
    f.Mul(X3, t3, X3);
    f.Sub(X3, X3, t0);
    f.Mul(t0, t3, t1);
    f.Mul(Z3, t5, Z3);
    f.Add(Z3, Z3, t0);
    std::memcpy(out.X, X3, sizeof(X3));
    std::memcpy(out.Y, Y3, sizeof(Y3));
    std::memcpy(out.Z, Z3, sizeof(Z3));
  }
  // Doubling for generic a with b3_ = 3b. Like Add, it writes out only after the last read of p,
  // so Dbl(r, r) works in place.
  void Dbl(Pt<N>& out, const Pt<N>& p) const {
    if (a_minus3_) return DblM3(out, p);
    uint64_t t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
    const F& f = f_;
    f.Sqr(t0, p.X);
    f.Sqr(t1, p.Y);
    f.Sqr(t2, p.Z);
    f.Mul(t3, p.X, p.Y);
    f.Add(t3, t3, t3);
    f.Mul(Z3, p.X, p.Z);
    f.Add(Z3, Z3, Z3);
    f.Mul(X3, a_, Z3);
    f.Mul(Y3, b3_, t2);
    f.Add(Y3, X3, Y3);
    f.Sub(X3, t1, Y3);
    f.Add(Y3, t1, Y3);
    f.Mul(Y3, X3, Y3);
    f.Mul(X3, t3, X3);
    f.Mul(Z3, b3_, Z3);
    f.Mul(t2, a_, t2);
    f.Sub(t3, t0, t2);
    f.Mul(t3, a_, t3);
    f.Add(t3, t3, Z3);
    f.Add(Z3, t0, t0);
    f.Add(t0, Z3, t0);
    f.Add(t0, t0, t2);
    f.Mul(t0, t0, t3);
    f.Add(Y3, Y3, t0);
    f.Mul(t2, p.Y, p.Z);
    f.Add(t2, t2, t2);
    f.Mul(t0, t2, t3);
    f.Sub(X3, X3, t0);
    f.Mul(Z3, t2, t1);
    f.Add(Z3, Z3, Z3);
    f.Add(Z3, Z3, Z3);
    std::memcpy(out.X, X3, sizeof(X3));
    std::memcpy(out.Y, Y3, sizeof(Y3));
    std::memcpy(out.Z, Z3, sizeof(Z3));
  }

  // The same for a = -3, which saves the multiplications by a.
  void AddM3(Pt<N>& out, const Pt<N>& p, const Pt<N>& q) const { AddM3(out, p, q.X, q.Y, q.Z); }
  // qz null: q is affine (Z2 = 1), a product fewer. Which form runs is never secret.
  void AddM3(Pt<N>& out, const Pt<N>& p, const uint64_t* qx, const uint64_t* qy, const uint64_t* qz) const {
    uint64_t t0[N], t1[N], t2[N], t3[N], t4[N], X3[N], Y3[N], Z3[N];
    const F& f = f_;
    // z2 stands for Z2 in the sums qy + Z2 and qx + Z2. With qz null it is Montgomery one, and t2
    // = Z1 Z2 becomes a copy of Z1.
    const uint64_t* z2 = qz != nullptr ? qz : f.one;
    f.Mul(t0, p.X, qx);
    f.Mul(t1, p.Y, qy);
    if (qz != nullptr) {
      f.Mul(t2, p.Z, qz);
    } else {
      std::memcpy(t2, p.Z, sizeof(t2));
    }
    f.Add(t3, p.X, p.Y);
    f.Add(t4, qx, qy);
    f.Mul(t3, t3, t4);
    f.Add(t4, t0, t1);
    f.Sub(t3, t3, t4);
    f.Add(t4, p.Y, p.Z);
    f.Add(X3, qy, z2);
    f.Mul(t4, t4, X3);
    f.Add(X3, t1, t2);
    f.Sub(t4, t4, X3);
    f.Add(X3, p.X, p.Z);
    f.Add(Y3, qx, z2);
    f.Mul(X3, X3, Y3);
    f.Add(Y3, t0, t2);
    f.Sub(Y3, X3, Y3);
    // This form multiplies by b_ rather than b3_ and forms the factor 3 with two additions.
    f.Mul(Z3, b_, t2);
    f.Sub(X3, Y3, Z3);
    f.Add(Z3, X3, X3);
    f.Add(X3, X3, Z3);
    f.Sub(Z3, t1, X3);
    f.Add(X3, t1, X3);
    f.Mul(Y3, b_, Y3);
    f.Add(t1, t2, t2);
    f.Add(t2, t1, t2);
    f.Sub(Y3, Y3, t2);
    f.Sub(Y3, Y3, t0);
    f.Add(t1, Y3, Y3);
    f.Add(Y3, t1, Y3);
    f.Add(t1, t0, t0);
    f.Add(t0, t1, t0);
    f.Sub(t0, t0, t2);
    f.Mul(t1, t4, Y3);
    f.Mul(t2, t0, Y3);
    f.Mul(Y3, X3, Z3);
    f.Add(Y3, Y3, t2);
    f.Mul(X3, t3, X3);
    f.Sub(X3, X3, t1);
    f.Mul(Z3, t4, Z3);
    f.Mul(t1, t3, t0);
    f.Add(Z3, Z3, t1);
    std::memcpy(out.X, X3, sizeof(X3));
    std::memcpy(out.Y, Y3, sizeof(Y3));
    std::memcpy(out.Z, Z3, sizeof(Z3));
  }
  // Doubling for a = -3; out is written last, so in-place use as in VarMul's Dbl(r, r) works.
  void DblM3(Pt<N>& out, const Pt<N>& p) const {
    uint64_t t0[N], t1[N], t2[N], t3[N], X3[N], Y3[N], Z3[N];
    const F& f = f_;
    f.Sqr(t0, p.X);
    f.Sqr(t1, p.Y);
    f.Sqr(t2, p.Z);
    f.Mul(t3, p.X, p.Y);
    f.Add(t3, t3, t3);
    f.Mul(Z3, p.X, p.Z);
    f.Add(Z3, Z3, Z3);
    f.Mul(Y3, b_, t2);
    f.Sub(Y3, Y3, Z3);
    f.Add(X3, Y3, Y3);
    f.Add(Y3, X3, Y3);
    f.Sub(X3, t1, Y3);
    f.Add(Y3, t1, Y3);
    f.Mul(Y3, X3, Y3);
    f.Mul(X3, X3, t3);
    f.Add(t3, t2, t2);
    f.Add(t2, t2, t3);
    f.Mul(Z3, b_, Z3);
    f.Sub(Z3, Z3, t2);
    f.Sub(Z3, Z3, t0);
    f.Add(t3, Z3, Z3);
    f.Add(Z3, Z3, t3);
    f.Add(t3, t0, t0);
    f.Add(t0, t3, t0);
    f.Sub(t0, t0, t2);
    f.Mul(t0, t0, Z3);
    f.Add(Y3, Y3, t0);
    f.Mul(t0, p.Y, p.Z);
    f.Add(t0, t0, t0);
    f.Mul(Z3, t0, Z3);
    f.Sub(X3, X3, Z3);
    f.Mul(Z3, t0, t1);
    f.Add(Z3, Z3, Z3);
    f.Add(Z3, Z3, Z3);
    std::memcpy(out.X, X3, sizeof(X3));
    std::memcpy(out.Y, Y3, sizeof(Y3));
    std::memcpy(out.Z, Z3, sizeof(Z3));
  }

  // Reads entry idx of a 16-entry table touching every entry.
  static void Lookup(Pt<N>& out, const Pt<N>* table, unsigned idx) {
    std::memset(&out, 0, sizeof(out));
    for (unsigned j = 0; j < kTableSize; ++j) {
      const uint64_t x = j ^ idx;
      const uint64_t mask = static_cast<uint64_t>(0) - static_cast<uint64_t>(((x | (0 - x)) >> 63) ^ 1);
      F::Select(out.X, table[j].X, mask);
      F::Select(out.Y, table[j].Y, mask);
      F::Select(out.Z, table[j].Z, mask);
    }
  }
  // Window w is bits 4w..4w+3. Since 64 is a multiple of 4, a window never spans two limbs: w = 17
  // reads limb 1 from bit 4.
  static unsigned Digit(const uint64_t* k, int w) {
    const int bit = w * kWindow;
    return static_cast<unsigned>((k[bit / 64] >> (bit % 64)) & (kTableSize - 1));
  }

  // table[i] = i p for i in 0..15: even entries come from doubling table[i/2] (table[6] = 2
  // table[3]), odd ones from adding p to the previous entry. Each window, from the top, then takes
  // four doublings, a full-table lookup and one addition. A zero digit adds the identity, so the
  // sequence of operations depends only on windows.
  void VarMul(Pt<N>& r, const Pt<N>& p, const uint64_t* k, int windows) const {
    Pt<N> table[kTableSize];
    SetInfinity(table[0]);
    table[1] = p;
    for (int i = 2; i < kTableSize; ++i) {
      if (i % 2 == 0)
        Dbl(table[i], table[i / 2]);
      else
        Add(table[i], table[i - 1], p);
    }
    Pt<N> t;
    SetInfinity(r);
    for (int w = windows - 1; w >= 0; --w) {
      for (int i = 0; i < kWindow; ++i) Dbl(r, r);
      Lookup(t, table, Digit(k, w));
      Add(r, r, t);
    }
    explicit_bzero(table, sizeof(table));
    explicit_bzero(&t, sizeof(t));
  }

  // The sum of p and the affine point (qx, qy) (not the identity): the complete addition with
  // Z2 = 1, a product fewer.
  void AddAffine(Pt<N>& out, const Pt<N>& p, const uint64_t* qx, const uint64_t* qy) const {
    if (!a_minus3_) {
      Pt<N> q;
      std::memcpy(q.X, qx, sizeof(q.X));
      std::memcpy(q.Y, qy, sizeof(q.Y));
      std::memcpy(q.Z, f_.one, sizeof(q.Z));
      return Add(out, p, q);
    }
    AddM3(out, p, qx, qy, nullptr);
  }

  // The base-point table for signed 5-bit digits: entry (w, j) = (j + 1) 32^w G in affine form,
  // one row more than the digits for the last carry. Made once, whatever thread comes first; the
  // rows go to affine form with one inverse for all of them.
  struct Affine {
    uint64_t X[N], Y[N];
  };
  static constexpr int kBaseDigitBits = 5;
  static constexpr int kBaseEntries = 16;
  static int BaseDigits(int walk_bits) { return (walk_bits + kBaseDigitBits - 1) / kBaseDigitBits; }
  // Size example: windows_ = 64 walks 256 bits, BaseDigits gives 52 five-bit digits, and with the
  // carry row count = 53 * 16 = 848 entries. Row w starts at step = 32^w G and fills the multiples
  // j + 1 by repeated addition; step is then doubled five times for the next row.
  const Affine* BaseTable() const {
    std::call_once(table_once_, [this] {
      const size_t count = static_cast<size_t>(BaseDigits(windows_ * kWindow) + 1) * kBaseEntries;
      std::vector<Pt<N>> points(count);
      Pt<N> step = g_;
      for (size_t w = 0; w * kBaseEntries < count; ++w) {
        Pt<N>* row = &points[w * kBaseEntries];
        row[0] = step;
        for (int j = 1; j < kBaseEntries; ++j) Add(row[j], row[j - 1], step);
        for (int i = 0; i < kBaseDigitBits; ++i) Dbl(step, step);
      }
      // No entry is the identity: the prime order divides no (j + 1) 2^(5 w).
      std::vector<std::array<uint64_t, N>> prefix(count);
      // prefix[i] is the product Z_0 ... Z_i of all Z up to entry i.
      for (size_t i = 0; i < count; ++i) {
        if (i == 0) {
          std::memcpy(prefix[i].data(), points[i].Z, sizeof(points[i].Z));
        } else {
          f_.Mul(prefix[i].data(), prefix[i - 1].data(), points[i].Z);
        }
      }
      uint64_t inv[N], zi[N];
      f_.Inv(inv, prefix[count - 1].data());
      base_table_.resize(count);
      // Walking back, inv holds 1 / prefix[i]. Multiplied by prefix[i-1] it gives 1 / Z_i, and
      // multiplied by Z_i it becomes 1 / prefix[i-1] for the next step, so one Inv serves all
      // count entries. The affine coordinates stay in Montgomery form.
      for (size_t i = count; i-- > 0;) {
        if (i > 0) {
          f_.Mul(zi, inv, prefix[i - 1].data());
          f_.Mul(inv, inv, points[i].Z);
        } else {
          std::memcpy(zi, inv, sizeof(zi));
        }
        f_.Mul(base_table_[i].X, points[i].X, zi);
        f_.Mul(base_table_[i].Y, points[i].Y, zi);
      }
    });
    // base_table_ is written only inside call_once, so every caller that gets here sees it
    // complete.
    return base_table_.data();
  }
  // Reads entry magnitude - 1 of a row touching every entry; magnitude 0 reads zeros.
  static void LookupAffine(Affine& out, const Affine* row, uint64_t magnitude) {
    std::memset(&out, 0, sizeof(out));
    for (uint64_t j = 0; j < kBaseEntries; ++j) {
      const uint64_t x = (j + 1) ^ magnitude;
      const uint64_t mask = static_cast<uint64_t>(0) - static_cast<uint64_t>(((x | (0 - x)) >> 63) ^ 1);
      F::Select(out.X, row[j].X, mask);
      F::Select(out.Y, row[j].Y, mask);
    }
  }
  // 5 bits of k from bit pos, none at or above walk_bits.
  static uint64_t BaseBits(const uint64_t* k, int pos, int walk_bits) {
    const int limb = pos / 64, off = pos % 64;
    uint64_t v = k[limb] >> off;
    if (off > 64 - kBaseDigitBits && limb + 1 < N) v |= k[limb + 1] << (64 - off);
    const int keep = walk_bits - pos < kBaseDigitBits ? walk_bits - pos : kBaseDigitBits;
    return v & ((static_cast<uint64_t>(1) << keep) - 1);
  }
  // k G over the low windows * 4 bits of k: signed digits in -15..16, one affine addition each,
  // the digit's sign applied by a masked negation and a zero digit by a masked keep.
  void BaseMul(Pt<N>& r, const uint64_t* k, int windows) const {
    const Affine* table = BaseTable();
    const int walk = windows * kWindow;
    const int digits = BaseDigits(walk);
    Affine t;
    Pt<N> sum;
    uint64_t neg_y[N];
    SetInfinity(r);
    uint64_t carry = 0;
    for (int w = 0; w <= digits; ++w) {
      // v is a 5-bit value plus the incoming carry, so 0..32. A v above 16 becomes v - 32 and
      // carries 1 into the next digit. Example: v = 21 gives carry 1 and d = -11, making negative
      // all ones and magnitude 11. Row w entry 11 is read with its y negated, and the carried
      // 32^(w+1) restores 21 * 32^w. The last pass, w = digits, reads no bits and adds only the
      // final carry, d being 0 or 1.
      const uint64_t v = carry + (w < digits ? BaseBits(k, w * kBaseDigitBits, walk) : 0);
      carry = (static_cast<uint64_t>(kBaseEntries) - v) >> 63;  // v above 16
      const int64_t d = static_cast<int64_t>(v) - static_cast<int64_t>(carry << kBaseDigitBits);
      const uint64_t negative = static_cast<uint64_t>(d >> 63);
      const uint64_t magnitude = (static_cast<uint64_t>(d) ^ negative) - negative;
      LookupAffine(t, table + static_cast<size_t>(w) * kBaseEntries, magnitude);
      f_.Neg(neg_y, t.Y);
      F::Select(t.Y, neg_y, negative);
      // The addition runs even for a zero digit, where t is all zeros, so every pass does the same
      // work; keep is then all ones and puts r's old value back into sum. r may be the identity
      // here, but a used t never is, as AddAffine requires.
      AddAffine(sum, r, t.X, t.Y);
      const uint64_t keep = static_cast<uint64_t>(0) - static_cast<uint64_t>(((magnitude | (0 - magnitude)) >> 63) ^ 1);
      F::Select(sum.X, r.X, keep);
      F::Select(sum.Y, r.Y, keep);
      F::Select(sum.Z, r.Z, keep);
      r = sum;
    }
    explicit_bzero(&t, sizeof(t));
    explicit_bzero(&sum, sizeof(sum));
    explicit_bzero(neg_y, sizeof(neg_y));
  }

  // f_ works modulo p and s_ modulo the order n; a_, b_ and b3_ hold curve constants in f_'s
  // Montgomery form.
  F f_, s_;
  uint64_t a_[N], b_[N], b3_[N];
  bool a_minus3_ = false;
  // Base point, projective with Z equal to Montgomery one.
  Pt<N> g_;
  int windows_ = 0;
  // Mutable so the const BaseMul can build the table on first use.
  mutable std::once_flag table_once_;
  mutable std::vector<Affine> base_table_;
};

// Returns nullptr when Init rejects the parameters, for example when p or n does not fit N limbs
// or is even.
template <int N>
std::unique_ptr<EcGroup> MakeGroupN(const EcCurveParams& c) {
  auto g = std::make_unique<Group<N>>();
  if (!g->Init(c)) return nullptr;
  return g;
}

// Only prime-field sets with all six strings non-empty get a group. The limb count follows the
// larger of the field and order bit lengths: a 384-bit p picks 6 limbs, a 521-bit p picks 9, and
// anything above 576 bits gets nullptr.
std::unique_ptr<EcGroup> MakeGroup(const EcCurveParams& c) {
  if (c.field_kind != kFieldKindPrime || !c.p.length() || !c.a.length() || !c.b.length() || !c.n.length() ||
      !c.gx.length() || !c.gy.length())
    return nullptr;
  if (IsP256Params(c)) return MakeP256Group();  // its own field code and tables, whoever names it
  const int bits = c.FieldBits();
  int nbits = 0;
  for (int i = 0; i < c.n.length() && !nbits; ++i)
    if (c.n.bytes()[i]) nbits = 8 * (c.n.length() - i) - __builtin_clz(c.n.bytes()[i]) + 24;
  const int need = bits > nbits ? bits : nbits;
  if (need <= 256) return MakeGroupN<4>(c);
  if (need <= 384) return MakeGroupN<6>(c);
  if (need <= 576) return MakeGroupN<9>(c);
  return nullptr;
}

// One prebuilt group per named id 0..4 that has a table entry; an id with no entry, or a set that
// MakeGroup rejects, leaves its slot null.
struct NamedGroups {
  std::unique_ptr<EcGroup> slot[5];
  NamedGroups() {
    for (int i = 0; i < 5; ++i)
      if (const EcCurveParams* c = NamedCurveParams(i)) slot[i] = MakeGroup(*c);
  }
};

}  // namespace

// A named_id in 0..4 uses the shared group if params is the table entry itself, or matches it on p
// and gx; that group lasts for the whole process and holder is left alone. Anything else builds a
// group into holder, and the returned pointer lasts only while holder keeps it. An empty shared
// slot returns nullptr without building.
const EcGroup* EcGroupFor(const EcCurveParams& params, std::unique_ptr<EcGroup>& holder) {
  if (params.named_id >= 0 && params.named_id < 5) {
    static const NamedGroups groups;  // made once, safely across threads
    if (const EcCurveParams* c = NamedCurveParams(params.named_id); c == &params || (c && c->p.Equals(params.p) &&
                                                                                      c->gx.Equals(params.gx)))
      return groups.slot[params.named_id].get();
  }
  holder = MakeGroup(params);
  return holder.get();
}

}  // namespace tw

namespace tw {
namespace {

int ToBytesOf(const WideInt& v, int width, ByteString& out) { return WideIntToBytes(v, width, out); }

// x^3 + a x + b mod p.
int CurveRhs(const WideInt& x, const WideInt& a, const WideInt& b, const WideInt& p, int field_id, WideInt& out) {
  // Horner form (x^2 + a) x + b, reduced after each addition.
  WideInt t;
  if (int rc = MulModField(x, x, p, field_id, t)) return rc;
  if (int rc = WideAdd(t, a, t)) return rc;
  if (int rc = WideMod(t, p, t)) return rc;
  if (int rc = MulModField(t, x, p, field_id, t)) return rc;
  if (int rc = WideAdd(t, b, t)) return rc;
  return WideMod(t, p, out);
}

}  // namespace

// Computes k (px, py) on the curve with the given a and p, by building a throwaway EcCurveParams
// and running the group code. Because b is derived from the point, (px, py) lies on that curve by
// construction. px and py must be below p, since Init rejects a gx or gy that is not; a is reduced
// first. An identity result comes back as x = y = 0.
int EcScalarMulPrime(const WideInt& px, const WideInt& py, const WideInt& p, const WideInt& a, const WideInt& k,
                     int field_id, WideInt& x, WideInt& y) {
  // b follows from the point: y^2 - x^3 - a x.
  WideInt b, rhs0, y2, zero;
  if (int rc = CurveRhs(px, a, zero, p, field_id, rhs0)) return rc;
  if (int rc = MulModField(py, py, p, field_id, y2)) return rc;
  if (int rc = FieldSub(y2, rhs0, p, b)) return rc;
  const int width = (p.BitLength() + 7) / 8;
  EcCurveParams c;
  c.field_kind = kFieldKindPrime;
  c.field_id = kFieldGenericPrime;
  if (int rc = ToBytesOf(p, width, c.p)) return rc;
  WideInt am;
  if (int rc = WideMod(a, p, am)) return rc;
  if (ToBytesOf(am, width, c.a) || ToBytesOf(b, width, c.b) || ToBytesOf(px, width, c.gx) ||
      ToBytesOf(py, width, c.gy))
    return kErrEcPoint;
  c.n.Assign(c.p);  // no order is known here: the scalar is walked over its full width
  std::unique_ptr<EcGroup> holder;
  const EcGroup* g = EcGroupFor(c, holder);
  if (!g) return kErrEcPoint;
  ByteString kb;
  // Four bytes per word of k, so the scalar width, and with it the window count MulSecret walks,
  // follows k's word count rather than its value.
  if (int rc = WideIntToBytes(k, 4 * k.count(), kb)) return rc;
  std::vector<uint8_t> out(2 * static_cast<size_t>(width));
  bool inf = false;
  if (int rc = g->MulSecret(kb.bytes(), kb.length(), c.gx.bytes(), c.gy.bytes(), out.data(), &inf)) return rc;
  WipeBytes(kb.data(), static_cast<size_t>(kb.length()));
  if (int rc = WideIntFromBytes(x, out.data(), width)) return rc;
  return WideIntFromBytes(y, out.data() + width, width);
}

// Affine addition with explicit identity flags. If either input is the identity the other is
// returned, and two identities give the identity with zero coordinates. Equal x means doubling
// unless y1 + y2 = 0; all other cases use the chord slope (y2 - y1) / (x2 - x1). Both points are
// taken to lie on the curve, which is what makes equal x with y1 + y2 nonzero a doubling.
int EcAffineAdd(const WideInt& x1, const WideInt& y1, bool inf1, const WideInt& x2, const WideInt& y2, bool inf2,
                const WideInt& p, const WideInt& a, int field_id, WideInt& x3, WideInt& y3, bool* inf3) {
  *inf3 = false;
  if (inf1 || inf2) {
    *inf3 = inf1 && inf2;
    x3 = inf1 ? x2 : x1;
    y3 = inf1 ? y2 : y1;
    if (*inf3) x3.SetZero(), y3.SetZero();
    return 0;
  }
  WideInt lambda, num, den, t;
  if (x1.Equals(x2)) {
    WideInt sum;
    if (int rc = FieldAdd(y1, y2, p, sum)) return rc;
    if (sum.IsZero()) {  // P + (-P), and the doubling of a point with y = 0
      x3.SetZero();
      y3.SetZero();
      *inf3 = true;
      return 0;
    }
    // Tangent slope (3 x1^2 + a) / (2 y1), with the numerator built by additions.
    if (int rc = MulModField(x1, x1, p, field_id, t)) return rc;
    if (int rc = FieldAdd(t, t, p, num)) return rc;
    if (int rc = FieldAdd(num, t, p, num)) return rc;
    if (int rc = FieldAdd(num, a, p, num)) return rc;
    if (int rc = FieldAdd(y1, y1, p, den)) return rc;
  } else {
    if (int rc = FieldSub(y2, y1, p, num)) return rc;
    if (int rc = FieldSub(x2, x1, p, den)) return rc;
  }
  if (int rc = FieldInverse(den, p, t)) return rc;
  if (int rc = MulModField(num, t, p, field_id, lambda)) return rc;
  // x3 = lambda^2 - x1 - x2 and y3 = lambda (x1 - x3) - y1. x3 is held in a temporary and assigned
  // last, so x3 may alias x1 or x2.
  WideInt x;
  if (int rc = MulModField(lambda, lambda, p, field_id, x)) return rc;
  if (int rc = FieldSub(x, x1, p, x)) return rc;
  if (int rc = FieldSub(x, x2, p, x)) return rc;
  if (int rc = FieldSub(x1, x, p, t)) return rc;
  if (int rc = MulModField(lambda, t, p, field_id, t)) return rc;
  if (int rc = FieldSub(t, y1, p, y3)) return rc;
  x3 = x;
  return 0;
}

// Returns in r a square root of v mod p, choosing the method by p's low bits, with p taken to be
// an odd prime. Every branch ends with the check r^2 = v, so a non-residue gives false rather than
// a wrong root. A v divisible by p gives r = 0.
bool EcModSqrt(const WideInt& v, const WideInt& p, WideInt& r) {
  WideInt e, one, t, check;
  one.SetZero();
  one.AddWord(1);
  WideInt vv;
  if (WideMod(v, p, vv)) return false;
  if (vv.IsZero()) {
    r.SetZero();
    return true;
  }
  const uint32_t low = p.word(0);
  // Example: p = 7, v = 2 gives e = (7 + 1) / 4 = 2 and r = 4, and 4^2 = 16 = 2 mod 7.
  if ((low & 3) == 3) {
    e = p;
    e.AddWord(1);
    e.ShiftRight(2);
    if (WideModPow(vv, e, p, r)) return false;
  } else if ((low & 7) == 5) {
    // Atkin: t = (2v)^((p-5)/8), i = 2 v t^2, r = v t (i - 1).
    WideInt two_v, i;
    if (FieldAdd(vv, vv, p, two_v)) return false;
    // For p = 5 mod 8, p >> 3 equals (p - 5) / 8. Example: p = 13, v = 3 gives t = 6, i = 8 and r
    // = 3 * 6 * 7 mod 13 = 9, and 81 = 3 mod 13.
    e = p;
    e.ShiftRight(3);
    if (WideModPow(two_v, e, p, t)) return false;
    if (MulModField(t, t, p, 0x6100, i) || MulModField(i, two_v, p, 0x6100, i)) return false;
    if (FieldSub(i, one, p, i) || MulModField(vv, t, p, 0x6100, r) || MulModField(r, i, p, 0x6100, r)) return false;
  } else {
    // Tonelli-Shanks: p - 1 = q 2^s.
    WideInt q = p, z, c, x, b, tt;
    q.ClearBit(0);
    int s = 0;
    while (!q.TestBit(0)) {
      q.ShiftRight(1);
      ++s;
    }
    WideInt half = p;
    half.ShiftRight(1);
    z.SetZero();
    z.AddWord(2);
    // Tries z = 2, 3, ... until z^((p-1)/2) is not 1, that is until z is a non-residue.
    for (;;) {
      if (WideModPow(z, half, p, t)) return false;
      if (!t.Equals(one)) break;
      z.AddWord(1);
    }
    if (WideModPow(z, q, p, c)) return false;
    WideInt q1 = q;
    q1.AddWord(1);
    q1.ShiftRight(1);
    if (WideModPow(vv, q1, p, x) || WideModPow(vv, q, p, tt)) return false;
    int m = s;
    // Example: p = 17, v = 2 gives s = 4, q = 1, z = 3, so c = 3 and x = tt = 2. tt needs i = 3
    // squarings to reach 1, so b = 3, x = 6, c = 9 and tt = 1. Check: 6^2 = 36 = 2 mod 17.
    while (!tt.Equals(one)) {
      int i = 0;
      WideInt t2 = tt;
      while (!t2.Equals(one) && i < m) {
        if (MulModField(t2, t2, p, 0x6100, t2)) return false;
        ++i;
      }
      // When no i below m brings tt to 1, v is not a square.
      if (i >= m) return false;
      b = c;
      for (int j = 0; j < m - i - 1; ++j)
        if (MulModField(b, b, p, 0x6100, b)) return false;
      if (MulModField(x, b, p, 0x6100, x) || MulModField(b, b, p, 0x6100, c) || MulModField(tt, c, p, 0x6100, tt))
        return false;
      m = i;
    }
    r = x;
  }
  if (MulModField(r, r, p, 0x6100, check)) return false;
  return check.Equals(vv);
}

// Picks the square root of x^3 + a x + b whose low bit equals bit & 1, taking the other root as p
// - r. Example: p = 7 with root r = 4 and bit 1 gives y = 3. A zero root is returned whatever bit
// is, since p - 0 would not be below p. An x at or above p, or a right-hand side with no root,
// gives false.
bool EcDecompressY(int bit, const WideInt& x, const WideInt& a, const WideInt& b, const WideInt& p, int field_id,
                   WideInt& y) {
  WideInt rhs, r;
  if (x.CompareMagnitude(p) >= 0) return false;
  if (CurveRhs(x, a, b, p, field_id, rhs)) return false;
  if (!EcModSqrt(rhs, p, r)) return false;
  if (static_cast<int>(r.word(0) & 1) == (bit & 1) || r.IsZero()) {
    y = r;
    return true;
  }
  return WideSub(p, r, y) == 0;
}

}  // namespace tw
