/*
 * Builds key-exchange state for TLS handshakes and the wire values that go with it.
 * MakeGroupKeyExchange covers the elliptic-curve groups and the RFC 7919 finite-field groups,
 * MakeDhKeyExchange covers peer-sent p and g, and MakeServerDhKeyExchange covers a server-chosen
 * prime. ServerKeyExchangeParams and OwnPublicValue serialize the own side, SetPeerValue loads the
 * peer's share, and SharedSecret then derives the secret. The RSA helpers build a client
 * pre-master secret, run the private operation to a fixed-length block, and pick the pre-master
 * from that block or a fallback without branching on its bytes.
 */
#include "tls/tls_key_exchange.h"

#include <cstring>
#include <mutex>

#include "crypto/pubkey/curve25519.h"
#include "crypto/pubkey/ec_key_data.h"
#include "crypto/pubkey/montgomery.h"
#include "crypto/pubkey/rsa_engine.h"
#include "foundation/span_writer.h"
#include "crypto/symmetric/random_source.h"
#include "tls/record_protection.h"

namespace tw {
namespace {

// Length of the RSA pre-master secret and of its fallback.
constexpr int kMasterBytes = 48;

// Maps each TLS named-group codepoint to the matching curve id.
struct GroupCurve {
  uint16_t group;
  int curve;
};
constexpr GroupCurve kGroupCurves[] = {
    {23, kCurveP256}, {24, kCurveP384}, {25, kCurveP521}, {29, kCurveX25519}, {30, kCurveX448},
};

// The RFC 7919 groups with the exponent length their security level needs (RFC 7919 5.2: at
// least twice the strength): a full-size exponent would cost ten times as much for nothing.
struct FfdheGroup {
  uint16_t group;
  int bits;
  int exponent_bits;
};
// The exponent_bits column is used by MakeNamedDhPair and by its fallback through MakeOwnDhPair.
constexpr FfdheGroup kFfdheGroups[] = {
    {256, 2048, 225}, {257, 3072, 275}, {258, 4096, 325}, {259, 6144, 375}, {260, 8192, 400}};

// x random of exponent_bits (0: the prime's size, below it), own public g^x mod p.
int MakeOwnDhPair(KeyExchange& kx, int exponent_bits = 0) {
  RandomSource random;
  // With no exponent size given, one bit below the prime's length keeps x under p; a 2048-bit p
  // gives 2047 bits.
  const int bits = exponent_bits > 0 ? exponent_bits : kx.p.BitLength() - 1;
  // Draws again while x is 0 or 1, for at most 64 tries.
  for (int tries = 0; tries < 64; ++tries) {
    if (int rc = kx.x.SetRandomBits(bits, random)) return rc;
    if (kx.x.Compare(BigNumber::One()) > 0) break;
  }
  BigNumber own;
  // The exponent length rounded up to whole 64-bit words, so a 225-bit x gives 256.
  const int walk = (kx.x.BitLength() + 63) / 64 * 64;
  if (int rc = BigNumber::ModExpSecret(kx.g, kx.x, kx.p, own, walk)) return rc;
  return kx.SetOwnPublic(own);
}

// A named group's prime with its context and the comb of g = 2, made once per process: a key share
// then costs a fresh exponent and about exponent_bits / 5 products.
struct FixedGroup {
  // Makes the setup below run once even when threads race.
  std::once_flag once;
  // Keeps the setup result, so a failed group stays failed and FixedFor returns null on every
  // later call.
  int rc = 0;
  BigNumber p;
  MontgomeryContext ctx;
  MontComb comb;
};

const FixedGroup* FixedFor(size_t index) {
  // One slot per kFfdheGroups entry; index must be below that table's count.
  static FixedGroup groups[sizeof(kFfdheGroups) / sizeof(kFfdheGroups[0])];
  FixedGroup& f = groups[index];
  std::call_once(f.once, [&f, index] {
    KeyExchange named(1);
    f.rc = named.ChoosePrime(false, kFfdheGroups[index].bits, true);
    if (f.rc == kOk) f.p = named.p;
    if (f.rc == kOk) f.rc = f.ctx.Init(f.p);
    // The comb is built for g from the named prime and for the group's exponent size, which
    // MakeNamedDhPair relies on.
    if (f.rc == kOk) f.rc = f.ctx.MakeComb(named.g, kFfdheGroups[index].exponent_bits, &f.comb);
  });
  return f.rc == kOk ? &f : nullptr;
}

// A fresh pair of a named group: x of exponent_bits, g^x mod p from the group's comb.
int MakeNamedDhPair(KeyExchange& kx, size_t index) {
  const FixedGroup* f = FixedFor(index);
  // Without a cached group, the prime is chosen again and the slower generic exponentiation is
  // used.
  if (f == nullptr) {
    if (int rc = kx.ChoosePrime(false, kFfdheGroups[index].bits, true)) return rc;
    return MakeOwnDhPair(kx, kFfdheGroups[index].exponent_bits);
  }
  // Set to 2 to match the generator the comb was built from.
  kx.g.SetInt64(2);
  kx.p = f->p;
  kx.prime_bits = kFfdheGroups[index].bits;
  RandomSource random;
  for (int tries = 0; tries < 64; ++tries) {
    if (int rc = kx.x.SetRandomBits(kFfdheGroups[index].exponent_bits, random)) return rc;
    if (kx.x.Compare(BigNumber::One()) > 0) break;
  }
  // ExpComb writes ctx.limbs() words of result into this buffer.
  LimbVector r(f->ctx.limbs());
  f->ctx.ExpComb(f->comb, kx.x, r.data());
  BigNumber own;
  own.SetLimbs(r.data(), r.size(), 1);
  return kx.SetOwnPublic(own);
}

}  // namespace

// Linear search; returns kCurveNone for a group not in the table, such as an FFDHE group.
int GroupCurveId(uint16_t group) {
  for (const GroupCurve& g : kGroupCurves) {
    if (g.group == group) return g.curve;
  }
  return kCurveNone;
}

uint16_t CurveGroup(int curve_id) {
  // The Edwards curves report the X25519 and X448 codepoints.
  if (curve_id == kCurveEd25519) return 29;
  if (curve_id == kCurveEd448) return 30;
  for (const GroupCurve& g : kGroupCurves) {
    if (g.curve == curve_id) return g.group;
  }
  return 0;
}

// Returns 0 for a size with no named group, such as 1024.
uint16_t FfdheGroupOfBits(int bits) {
  for (const FfdheGroup& g : kFfdheGroups) {
    if (g.bits == bits) return g.group;
  }
  return 0;
}

// Curve groups are tried first, then the FFDHE table; -1 means an unknown group, and out is set
// only on success.
int MakeGroupKeyExchange(uint16_t group, std::unique_ptr<KeyExchange>* out) {
  auto kx = std::make_unique<KeyExchange>(1);
  const int curve = GroupCurveId(group);
  if (curve != kCurveNone) {
    kx->ec_mode = 1;
    if (int rc = EcGenerateKey(curve, kx->own_ec)) return rc;
    // Eight times the curve's key size in bytes.
    kx->prime_bits = 8 * CurveKeySize(curve);
    *out = std::move(kx);
    return kOk;
  }
  for (size_t i = 0; i < sizeof(kFfdheGroups) / sizeof(kFfdheGroups[0]); ++i) {
    if (kFfdheGroups[i].group != group) continue;
    if (int rc = MakeNamedDhPair(*kx, i)) return rc;
    *out = std::move(kx);
    return kOk;
  }
  return -1;
}

int MakeDhKeyExchange(const uint8_t* p, size_t p_length, const uint8_t* g, size_t g_length,
                      std::unique_ptr<KeyExchange>* out) {
  auto kx = std::make_unique<KeyExchange>(1);
  ByteString bytes;
  if (int rc = bytes.Set(p, static_cast<int>(p_length))) return rc;
  kx->SetPrime(bytes);
  // The prime's size is its real bit length, whatever zero bytes led it.
  kx->prime_bits = kx->p.BitLength();
  if (int rc = bytes.Set(g, static_cast<int>(g_length))) return rc;
  kx->SetGenerator(bytes);
  BigNumber limit;
  BigNumber::Sub(kx->p, BigNumber::One(), limit);
  // Rejects an even or too-short p and any g outside 2 to p-2; for p = 23, g must be in 2..21.
  if (kx->p.BitLength() < 2 || kx->p.IsEven() || kx->g.Compare(BigNumber::One()) <= 0 ||
      kx->g.Compare(limit) >= 0) {
    return kErrTlsPeerKey;
  }
  if (int rc = MakeOwnDhPair(*kx)) return rc;
  *out = std::move(kx);
  return kOk;
}

// Uses the generic path with a full-size exponent, since the default exponent_bits is 0.
int MakeServerDhKeyExchange(bool export_grade, int bits, std::unique_ptr<KeyExchange>* out) {
  auto kx = std::make_unique<KeyExchange>(1);
  if (int rc = kx->ChoosePrime(export_grade, bits, false)) return rc;
  if (int rc = MakeOwnDhPair(*kx)) return rc;
  *out = std::move(kx);
  return kOk;
}

// A temporary RSA key takes precedence over kx. Each value goes into a field whose length prefix
// has the width passed to Open and is filled in by Close; any write error surfaces in w.rc().
int ServerKeyExchangeParams(const KeyExchange* kx, const RsaKeyData* temp_rsa, ByteString* out) {
  SpanWriter w(*out);
  ByteString values[3];
  int count = 0;
  if (temp_rsa != nullptr) {
    // Unsigned magnitudes, as RFC 2246 7.4.3 sends them.
    BigNumber n;
    BigNumber e;
    n.SetBytes(temp_rsa->N);
    e.SetBytes(temp_rsa->E);
    n.ToMagnitude(values[0]);
    e.ToMagnitude(values[1]);
    count = 2;
  } else if (kx == nullptr) {
    return -1;
  } else if (kx->ec_mode) {
    ByteString own;
    if (int rc = OwnPublicValue(*kx, &own)) return rc;
    // The curve type, then the 2-byte group, then the point with a 1-byte length.
    w.U8(3);  // named_curve
    w.U16(CurveGroup(kx->own_ec.curve_id));
    SpanWriter::Field f = w.Open(1);
    w.Bytes(own);
    w.Close(f);
    return w.rc();
  } else {
    // p, g and the own value, each with a 2-byte length.
    kx->p.ToMagnitude(values[0]);
    kx->g.ToMagnitude(values[1]);
    if (int rc = OwnPublicValue(*kx, &values[2])) return rc;
    count = 3;
  }
  for (int i = 0; i < count; ++i) {
    SpanWriter::Field f = w.Open(2);
    w.Bytes(values[i]);
    w.Close(f);
  }
  return w.rc();
}

// out is reset first. A short result is left-padded with zeros, so with a 256-byte modulus a
// 255-byte result gains one leading zero.
int RsaPrivateOpPadded(RsaEngine& rsa, const uint8_t* data, size_t n, ByteString* out) {
  out->Reset();
  ByteString in;
  int rc = in.Set(data, static_cast<int>(n));
  if (rc == kOk) rc = rsa.RsaPrivateOp(in, *out);
  if (rc == kOk && out->length() < rsa.modulus_bytes()) {
    // Left-padded to the modulus length, so the block's layout does not depend on its value.
    ByteString padded;
    rc = padded.SetData(rsa.modulus_bytes() - out->length(), nullptr);
    if (rc == kOk) {
      std::memset(padded.bytes(), 0, static_cast<size_t>(padded.length()));
      rc = padded.AppendString(*out);
    }
    if (rc == kOk) rc = out->Assign(padded);
    // Clears the temporary copy, which held the whole result.
    WipeBytes(padded.bytes(), static_cast<size_t>(padded.length()));
  }
  return rc;
}

// Builds an engine from the key on each call; a SetKey failure is returned as is.
int RsaPrivateOpPadded(const RsaKeyData& key, const uint8_t* data, size_t n, ByteString* out) {
  out->Reset();
  RsaEngine rsa;
  const int rc = rsa.SetKey(key);
  return rc == kOk ? RsaPrivateOpPadded(rsa, data, n, out) : rc;
}

int OwnPublicValue(const KeyExchange& kx, ByteString* out) {
  if (kx.ec_mode) return kx.GetPublicValue(*out);
  // Padded to p's byte length, so a 2048-bit p always gives 256 bytes.
  return kx.a.ToMagnitude(*out, (kx.p.BitLength() + 7) / 8);
}

int SetPeerValue(KeyExchange& kx, const uint8_t* value, size_t n) {
  // Rejecting empty input also makes reading value[0] below valid.
  if (n == 0) return kErrTlsPeerKey;
  if (!kx.ec_mode) {
    BigNumber y;
    ByteString bytes;
    if (int rc = bytes.Set(value, static_cast<int>(n))) return rc;
    y.SetBytes(bytes);
    return kx.SetPeerPublic(y);
  }
  const int curve = kx.own_ec.curve_id;
  // The peer's key is reset and tied to the own curve, so a share on another curve cannot be
  // decoded.
  kx.peer_ec.Clear();
  kx.peer_ec.curve_id = curve;
  ByteString bytes;
  if (int rc = bytes.Set(value, static_cast<int>(n))) return rc;
  if (curve == kCurveX25519 || curve == kCurveX448) {
    if (static_cast<int>(n) != CurveKeySize(curve)) return kErrTlsPeerKey;
    return kx.peer_ec.public_bytes.Assign(bytes);
  }
  // Only the uncompressed form is negotiated.
  if (value[0] != 4 || kx.peer_ec.DecodePoint(bytes) != kOk || !EcPublicPointValid(kx.peer_ec)) {
    return kErrTlsPeerKey;
  }
  return kOk;
}

// For TLS 1.3 the result is padded to p's byte length; otherwise leading zeros are dropped. Every
// failure other than out-of-memory becomes kErrTlsPeerKey.
int SharedSecret(KeyExchange& kx, bool tls13, ByteString* out) {
  int rc = kOk;
  if (kx.ec_mode) {
    rc = kx.GetSharedSecret(*out);
  } else {
    rc = kx.ComputeShared();
    if (rc == kOk) rc = kx.z.ToMagnitude(*out, tls13 ? (kx.p.BitLength() + 7) / 8 : 0);
  }
  if (rc != kOk) return rc == kErrOutOfMemory ? rc : kErrTlsPeerKey;
  // A small-order X25519/X448 value gives the all-zero output: no secret at all.
  if (kx.ec_mode && CurveBytesAllZero(out->bytes(), out->length())) {
    WipeString(*out);
    return kErrTlsPeerKey;
  }
  return kOk;
}

// 48 random bytes whose first two are replaced by the version, high byte first: 0x0303 gives 03
// 03.
int MakeRsaPreMaster(uint16_t hello_version, ByteString* out) {
  if (int rc = out->SetData(kMasterBytes, nullptr)) return rc;
  if (int rc = FillHelloRandom(out->bytes(), kMasterBytes)) return rc;
  out->bytes()[0] = static_cast<uint8_t>(hello_version >> 8);
  out->bytes()[1] = static_cast<uint8_t>(hello_version);
  return kOk;
}

// Expects the block to read 00 02, nonzero padding, 00, then 48 bytes starting with
// client_version. Returns true when the block's pre-master is used, and false when fallback is
// copied instead.
bool SelectRsaPreMaster(const ByteString& block, uint16_t client_version, const ByteString& fallback,
                        ByteString* out) {
  const int k = block.length();
  const uint8_t* b = block.bytes();
  // good stays 0xFF while every check holds.
  uint32_t bad = static_cast<uint32_t>(k < kMasterBytes + 11 || fallback.length() != kMasterBytes);
  if (bad != 0 || out->SetData(kMasterBytes, nullptr) != kOk) {
    out->Assign(fallback);
    return false;
  }
  bad |= b[0];
  bad |= b[1] ^ 2u;
  // For k = 256 the padding is bytes 2..206, the zero separator is byte 207, and the secret is
  // bytes 208..255.
  for (int i = 2; i < k - kMasterBytes - 1; ++i) bad |= static_cast<uint32_t>(b[i] == 0);
  bad |= b[k - kMasterBytes - 1];
  bad |= b[k - kMasterBytes] ^ static_cast<uint32_t>(client_version >> 8);
  bad |= b[k - kMasterBytes + 1] ^ static_cast<uint32_t>(client_version & 0xFF);
  // mask is 0xFF when good, 0 otherwise.
  const uint8_t mask = static_cast<uint8_t>(((bad | (0u - bad)) >> 31) - 1u);
  // Each byte is taken from the block or the fallback by masking rather than by a branch.
  for (int i = 0; i < kMasterBytes; ++i) {
    out->bytes()[i] = static_cast<uint8_t>((b[k - kMasterBytes + i] & mask) | (fallback.bytes()[i] & ~mask));
  }
  return mask != 0;
}

}  // namespace tw
