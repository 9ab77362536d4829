#include "crypto/ellswift.h"

#include <gmpxx.h>
#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include <array>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/secp256k1_context.h"

namespace dvnt::crypto {
namespace {

// Arithmetic in GF(p), p = 2^256 - 2^32 - 977. Values are kept reduced to [0, p).
struct Field {
  mpz_class p{"fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f", 16};
  mpz_class sqrt_exp = (p + 1) / 4;  // p = 3 mod 4: a^((p+1)/4) is a square root of a square a
  mpz_class half = (p + 1) / 2;      // the inverse of 2
  // c0 = sqrt(-3), the root BIP 324's maps are defined with (the other root swaps the decoder's
  // second and third candidates); the inverse map's cases select between (1 - c0)/2 and
  // (1 + c0)/2.
  mpz_class c0{"0a2d2ba93507f1df233770c2a797962cc61f6d15da14ecd47d8d27ae1cd5f852", 16};
  mpz_class one_minus_c0_half = Mod((p + 1 - c0) * half);
  mpz_class one_plus_c0_half = Mod((1 + c0) * half);

  mpz_class Mod(const mpz_class& a) const {
    mpz_class r;
    mpz_mod(r.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());
    return r;
  }
  mpz_class Neg(const mpz_class& a) const { return a == 0 ? mpz_class(0) : mpz_class(p - a); }
  // The inverse of a non-zero a.
  mpz_class Inv(const mpz_class& a) const {
    mpz_class r;
    mpz_invert(r.get_mpz_t(), a.get_mpz_t(), p.get_mpz_t());
    return r;
  }
  bool IsSquare(const mpz_class& a) const {
    return mpz_legendre(a.get_mpz_t(), p.get_mpz_t()) >= 0;  // 0 is a square
  }
  std::optional<mpz_class> Sqrt(const mpz_class& a) const {
    mpz_class r;
    mpz_powm(r.get_mpz_t(), a.get_mpz_t(), sqrt_exp.get_mpz_t(), p.get_mpz_t());
    if (Mod(r * r) != a) return std::nullopt;
    return r;
  }
  // x is the x coordinate of a curve point when x^3 + 7 is a square.
  bool IsValidX(const mpz_class& x) const { return IsSquare(Mod(x * x * x + 7)); }
};

const Field& F() {
  static const Field field;
  return field;
}

mpz_class FromBytes(const uint8_t* bytes) {
  mpz_class r;
  mpz_import(r.get_mpz_t(), 32, 1, 1, 1, 0, bytes);
  return r;
}

FieldBytes ToBytes(const mpz_class& a) {
  FieldBytes out{};
  size_t count = 0;
  std::array<uint8_t, 32> tmp{};
  mpz_export(tmp.data(), &count, 1, 1, 1, 0, a.get_mpz_t());
  std::memcpy(out.data() + (32 - count), tmp.data(), count);
  return out;
}

mpz_class XSwiftECField(mpz_class u, mpz_class t) {
  const Field& f = F();
  u = f.Mod(u);
  t = f.Mod(t);
  if (u == 0) u = 1;
  if (t == 0) t = 1;
  const mpz_class g = f.Mod(u * u * u + 7);
  if (f.Mod(g + t * t) == 0) t = f.Mod(2 * t);
  // X = (u^3 + 7 - t^2) / (2t); Y = (X + t) / (c0 u). Y is never zero: X + t = (g + t^2) / (2t)
  // and g + t^2 is non-zero after the doubling above.
  const mpz_class X = f.Mod((g - t * t + f.p) * f.Inv(f.Mod(2 * t)));
  const mpz_class Y = f.Mod((X + t) * f.Inv(f.Mod(f.c0 * u)));
  mpz_class x1 = f.Mod(u + 4 * Y * Y);
  if (f.IsValidX(x1)) return x1;
  const mpz_class x_over_y = f.Mod(X * f.Inv(Y));
  mpz_class x2 = f.Mod((f.Neg(x_over_y) + f.Neg(u)) * f.half);
  if (f.IsValidX(x2)) return x2;
  // One of the three is always valid (BIP 324); this is it.
  return f.Mod((x_over_y + f.Neg(u)) * f.half);
}

std::optional<mpz_class> XSwiftECInvField(const mpz_class& x, mpz_class u, int c) {
  const Field& f = F();
  u = f.Mod(u);
  const mpz_class g = f.Mod(u * u * u + 7);
  mpz_class s;
  mpz_class v;
  if ((c & 2) == 0) {
    // Look for t under the second or third formula; fail when -x-u is a valid x coordinate,
    // since the decoder would then answer with the first formula instead.
    if (f.IsValidX(f.Neg(f.Mod(x + u)))) return std::nullopt;
    const mpz_class den = f.Mod(u * u + u * x + x * x);
    if (den == 0) return std::nullopt;  // impossible for a valid x (BIP 324); kept as a guard
    s = f.Mod(f.Neg(g) * f.Inv(den));
    v = x;
  } else {
    // Look for t under the first formula.
    s = f.Mod(x + f.Neg(u));
    if (s == 0) return std::nullopt;
    const auto r = f.Sqrt(f.Mod(f.Neg(s) * (4 * g + 3 * s * u * u)));
    if (!r) return std::nullopt;
    if ((c & 1) != 0 && *r == 0) return std::nullopt;
    v = f.Mod((*r * f.Inv(s) + f.Neg(u)) * f.half);
  }
  const auto w = f.Sqrt(s);
  if (!w) return std::nullopt;
  // Bit 0 picks the cube root, bit 2 the sign of the square root.
  switch (c & 5) {
    case 0:
      return f.Neg(f.Mod(*w * (f.one_minus_c0_half * u + v)));
    case 1:
      return f.Mod(*w * (f.one_plus_c0_half * u + v));
    case 4:
      return f.Mod(*w * (f.one_minus_c0_half * u + v));
    default:  // 5
      return f.Neg(f.Mod(*w * (f.one_plus_c0_half * u + v)));
  }
}

// The secp256k1 hash hook that hands back the shared point's x coordinate unhashed.
int CopyX(unsigned char* output, const unsigned char* x32, const unsigned char* /*y32*/,
          void* /*data*/) {
  std::memcpy(output, x32, 32);
  return 1;
}

}  // namespace

FieldBytes XSwiftEC(const FieldBytes& u, const FieldBytes& t) {
  return ToBytes(XSwiftECField(FromBytes(u.data()), FromBytes(t.data())));
}

std::optional<FieldBytes> XSwiftECInv(const FieldBytes& x, const FieldBytes& u, int c) {
  auto t = XSwiftECInvField(F().Mod(FromBytes(x.data())), FromBytes(u.data()), c & 7);
  if (!t) return std::nullopt;
  return ToBytes(*t);
}

FieldBytes EllSwiftDecode(const EllSwiftPubKey& encoding) {
  return ToBytes(XSwiftECField(FromBytes(encoding.data()), FromBytes(encoding.data() + 32)));
}

Result<EllSwiftPubKey> EllSwiftEncode(const PrivateKey& priv) {
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_create(ctx, &point, priv.data()) != 1) {
    return Failf("ellswift encode: invalid private key");
  }
  PublicKey compressed;
  size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(ctx, compressed.data(), &len, &point, SECP256K1_EC_COMPRESSED);
  const mpz_class x = FromBytes(compressed.data() + 1);
  const Field& f = F();

  // Each try draws a u and a case; about one try in four or five succeeds.
  std::array<uint8_t, 33> draw;
  for (;;) {
    if (auto ok = RandomBytes(draw); !ok) return Fail(Error::Wrap("ellswift encode", ok.error()));
    const mpz_class u = FromBytes(draw.data());
    if (u == 0 || u >= f.p) continue;  // rejection keeps u uniform over 1..p-1
    auto t = XSwiftECInvField(x, u, draw[32] & 7);
    if (!t) continue;
    // The decoder changes t = 0 and a t with u^3 + t^2 + 7 = 0 before mapping, so such a t would
    // not decode to x; for every other t the inverse is exact. Neither occurs in practice.
    if (*t == 0 || f.Mod(u * u * u + *t * *t + 7) == 0) continue;
    EllSwiftPubKey out;
    const FieldBytes ub = ToBytes(u);
    const FieldBytes tb = ToBytes(*t);
    std::memcpy(out.data(), ub.data(), 32);
    std::memcpy(out.data() + 32, tb.data(), 32);
    return out;
  }
}

Result<EllSwiftKey> EllSwiftCreate() {
  auto pair = GenerateKeyPair();
  if (!pair) return Fail(Error::Wrap("ellswift create", pair.error()));
  EllSwiftKey key;
  key.PrivKey = pair->PrivKey;
  OPENSSL_cleanse(pair->PrivKey.data(), pair->PrivKey.size());
  auto encoding = EllSwiftEncode(key.PrivKey);
  if (!encoding) {
    OPENSSL_cleanse(key.PrivKey.data(), key.PrivKey.size());
    return Fail(Error::Wrap("ellswift create", encoding.error()));
  }
  key.PubKey = *encoding;
  return key;
}

Result<Hash> EllSwiftXOnlyECDH(const PrivateKey& priv, const EllSwiftPubKey& ours,
                               const EllSwiftPubKey& theirs, bool initiating) {
  // Either point with the decoded x gives the same x coordinate of the product, so lift to the
  // even one.
  const FieldBytes their_x = EllSwiftDecode(theirs);
  std::array<uint8_t, 33> compressed;
  compressed[0] = 0x02;
  std::memcpy(compressed.data() + 1, their_x.data(), 32);
  const secp256k1_context* ctx = Secp256k1Context();
  secp256k1_pubkey point;
  // Cannot fail: XSwiftEC always answers with the x coordinate of a curve point.
  if (secp256k1_ec_pubkey_parse(ctx, &point, compressed.data(), compressed.size()) != 1) {
    return Failf("ellswift ecdh: decoded x is not on the curve");
  }
  std::array<uint8_t, 32> shared_x;
  if (secp256k1_ecdh(ctx, shared_x.data(), &point, priv.data(), CopyX, nullptr) != 1) {
    return Failf("ellswift ecdh: invalid private key");
  }
  std::array<uint8_t, 2 * kEllSwiftSize + 32> msg;
  const EllSwiftPubKey& first = initiating ? ours : theirs;
  const EllSwiftPubKey& second = initiating ? theirs : ours;
  std::memcpy(msg.data(), first.data(), kEllSwiftSize);
  std::memcpy(msg.data() + kEllSwiftSize, second.data(), kEllSwiftSize);
  std::memcpy(msg.data() + 2 * kEllSwiftSize, shared_x.data(), 32);
  Hash secret = TaggedHash("bip324_ellswift_xonly_ecdh", msg);
  OPENSSL_cleanse(shared_x.data(), shared_x.size());
  OPENSSL_cleanse(msg.data(), msg.size());
  return secret;
}

}  // namespace dvnt::crypto
