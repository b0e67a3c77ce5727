/*
 * Reads a JSON Web Key text into a KeyPair. ReadJwk parses the text into a DOM and maps the kty
 * member to a key type through kKeyTypes. It then walks the top-level members, letting Member
 * decode key numbers into the slots kFields names and recording every member as a parameter.
 * Finish checks that the collected numbers make a usable key of that type. The caller's KeyPair is
 * written only after every check passes, so on any failure it is left as it was.
 */
#include "certs/jwk_key.h"

#include <cstring>
#include <string>

#include "formats/json_document.h"
#include "foundation/text_conversion.h"

namespace tw {

namespace {

constexpr const char* kKtyPath = "/json/kty";
constexpr const char* kMembersPath = "/json";
// Parameter names are "JWK_", the member's child count, "_" and the member name, e.g. "JWK_0_kid";
// the duplicate check in ReadJwk skips the four leading characters and the first underscore after
// them, so it depends on this layout.
constexpr const char* kParamFormat = "JWK_%d_%s";

struct KeyType {
  const char* kty;
  int type;
};
constexpr KeyType kKeyTypes[] = {{"RSA", kKeyRsa}, {"EC", kKeyEc}, {"OKP", kKeyEdwards}};

struct Curve {
  const char* crv;
  int type;
  int curve_id;
  int raw_bytes;  // the size of both keys of the Edwards and Montgomery curves
};
// Member only matches a curve of the key's own type, so an EC curve never reaches an Edwards key;
// the P curves carry 0 raw bytes.
constexpr Curve kCurves[] = {{"P-256", kKeyEc, kCurveP256, 0},          {"P-384", kKeyEc, kCurveP384, 0},
                             {"P-521", kKeyEc, kCurveP521, 0},          {"Ed25519", kKeyEdwards, kCurveEd25519, 32},
                             {"X25519", kKeyEdwards, kCurveX25519, 32}, {"Ed448", kKeyEdwards, kCurveEd448, 57},
                             {"X448", kKeyEdwards, kCurveX448, 56}};

// Members holding key numbers, by key type; other members (alg, use, kid) are kept only as
// parameters, whatever their text.
struct Field {
  int type;
  const char* name;
  // Returns the ByteString inside a KeyPair that receives the decoded member; the captureless
  // lambdas below convert to this pointer type. "d" appears under three types and is told apart by
  // the type column.
  ByteString* (*slot)(KeyPair*);
};
constexpr Field kFields[] = {
    {kKeyRsa, "n", [](KeyPair* k) { return &k->rsa.N; }},
    {kKeyRsa, "e", [](KeyPair* k) { return &k->rsa.E; }},
    {kKeyRsa, "d", [](KeyPair* k) { return &k->rsa.D; }},
    {kKeyRsa, "p", [](KeyPair* k) { return &k->rsa.P; }},
    {kKeyRsa, "q", [](KeyPair* k) { return &k->rsa.Q; }},
    {kKeyRsa, "dp", [](KeyPair* k) { return &k->rsa.DP; }},
    {kKeyRsa, "dq", [](KeyPair* k) { return &k->rsa.DQ; }},
    {kKeyRsa, "qi", [](KeyPair* k) { return &k->rsa.QInv; }},
    {kKeyEc, "x", [](KeyPair* k) { return &k->ec.X; }},
    {kKeyEc, "y", [](KeyPair* k) { return &k->ec.Y; }},
    {kKeyEc, "d", [](KeyPair* k) { return &k->ec.D; }},
    {kKeyEdwards, "x", [](KeyPair* k) { return &k->edwards.public_bytes; }},
    {kKeyEdwards, "d", [](KeyPair* k) { return &k->edwards.private_bytes; }},
};

int Member(KeyPair* fresh, const char* name, const char* value) {
  // For RSA, "crv" falls through to the field loop, finds no RSA entry and is kept only as a
  // parameter. An unknown curve name, or one of another key type (an EC key with "Ed25519"), is
  // refused.
  if (std::strcmp(name, "crv") == 0 && fresh->type != kKeyRsa) {
    for (const Curve& c : kCurves) {
      if (c.type == fresh->type && std::strcmp(value, c.crv) == 0) {
        (fresh->type == kKeyEc ? fresh->ec : fresh->edwards).curve_id = c.curve_id;
        return kOk;
      }
    }
    return kErrJwkKey;
  }
  for (const Field& f : kFields) {
    if (f.type != fresh->type || std::strcmp(name, f.name) != 0) continue;
    ByteString* slot = f.slot(fresh);
    // The text is stored, then decoded in place from base64; a decode failure becomes kErrJwkKey,
    // while a failure to store keeps its own code.
    int rc = slot->SetText(value);
    if (rc == kOk && DecodeBase64(*slot, true, true, false) != kOk) rc = kErrJwkKey;
    return rc;
  }
  // Members without a kFields entry, kty among them, are accepted unchanged.
  return kOk;
}

int RawBytes(int curve_id) {
  for (const Curve& c : kCurves) {
    // An id absent from the table, such as kCurveNone, gives 0, which Finish treats as no usable
    // curve.
    if (c.curve_id == curve_id) return c.raw_bytes;
  }
  return 0;
}

// What a key of its type needs beyond the members: numbers that make a key of its curve.
int Finish(KeyPair* fresh) {
  switch (fresh->type) {
    case kKeyRsa:
      // Only the modulus and the public exponent are required; the private members are optional.
      return fresh->rsa.N.empty() || fresh->rsa.E.empty() ? kErrJwkKey : kOk;
    case kKeyEc:
      return fresh->ec.curve_id == kCurveNone || !EcPublicPointValid(fresh->ec) ? kErrJwkKey : kOk;
    default: {
      EcKeyData& k = fresh->edwards;
      const int raw = RawBytes(k.curve_id);
      // For Ed25519, a 32-byte x with no d passes, while a 31-byte x, or neither x nor d, fails;
      // with only d present, the public bytes are derived and that result is returned.
      if (raw == 0 || (k.public_bytes.empty() && k.private_bytes.empty()) ||
          (!k.public_bytes.empty() && k.public_bytes.length() != raw) ||
          (!k.private_bytes.empty() && k.private_bytes.length() != raw)) {
        return kErrJwkKey;
      }
      return k.public_bytes.empty() ? k.DerivePublic() : kOk;
    }
  }
}

}  // namespace

int ReadJwk(KeyPair* key, const char* json) {
  if (json == nullptr) return kErrJwkKey;
  JsonDocument doc;
  doc.set_build_dom(true);
  // Quotes are stripped and escapes decoded so that values reach the comparisons and base64
  // decoding as plain text.
  doc.set_string_options(kJsonStripQuotes | kJsonDecodeEscapes);
  int rc = doc.ParseAll(json, static_cast<int>(std::strlen(json)));
  if (rc != kOk) return rc;
  // A text that ends before the document closes is refused as markup, even if what was parsed so
  // far is valid.
  if (!doc.complete()) return kErrJsonMarkup;
  if (doc.Select(kKtyPath) != kOk) return kErrJwkKey;
  const char* kty = doc.CurrentValue();
  KeyPair fresh;
  // The names differ, so at most one entry matches; a null or unknown kty leaves the type kKeyNone
  // and fails below.
  for (const KeyType& t : kKeyTypes) {
    if (kty != nullptr && std::strcmp(kty, t.kty) == 0) fresh.type = t.type;
  }
  if (fresh.type == kKeyNone) return kErrJwkKey;
  rc = doc.Select(kMembersPath);
  // Members are addressed by one-based position, hence the loop from 1 to count.
  const int count = rc == kOk ? doc.ChildCount() : 0;
  ByteString path, param;
  for (int i = 1; rc == kOk && i <= count; ++i) {
    rc = path.Format("/json/[%d]", i);
    if (rc == kOk) rc = doc.Select(path.c_str());
    if (rc != kOk) break;
    const char* name = doc.CurrentName();
    const char* value = doc.CurrentValue();
    const int children = doc.ChildCount();
    if (name == nullptr || value == nullptr) return kErrJwkKey;
    rc = param.Format(kParamFormat, children, name);
    // A member given twice would leave the key ambiguous.
    for (int j = 0; rc == kOk && j < fresh.paramNames.Count(); ++j) {
      // Example: "JWK_0_kid" + 4 is "0_kid", strchr finds "_kid", and "kid" is compared with the
      // new member's name.
      const char* seen = std::strchr(fresh.paramNames.Get(j) + 4, '_');
      if (seen != nullptr && std::strcmp(seen + 1, name) == 0) rc = kErrJwkKey;
    }
    // The duplicate check runs before Member, so a repeated member never overwrites a slot already
    // filled.
    if (rc == kOk) rc = Member(&fresh, name, value);
    if (rc == kOk) rc = fresh.AddParam(param.c_str(), value);
  }
  if (rc == kOk) rc = Finish(&fresh);
  // rc also carries a failed Select of the members path, in which case Finish is skipped.
  return rc == kOk ? key->CopyFrom(fresh) : rc;
}

}  // namespace tw
