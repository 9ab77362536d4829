/*
 * Runs Taproot key tweaking and script-tree hashing over the published BIP 341 wallet vectors,
 * then over hand-built inputs for the error and boundary cases. TreeRoot folds a script tree into
 * the merkle root that TapTweakPubKey commits to, and the outcome is compared with the expected
 * output key, script and control-block parity. The secret-key tests come from the other side: they
 * tweak a private key and derive from it the key that the spent script must hold. The two vector
 * tests skip when the JSON cannot be read; the others carry their inputs with them.
 */
#include "crypto/taproot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/scalar.h"
#include "util/hex.h"
#include "vector_file.h"

namespace dvnt::crypto {
namespace {

using dvnt::testing::Hex;

using util::FromHex;
using util::ToHex;

// A text of the wrong length leaves the hash all zero without recording a failure here, so pass
// exactly 64 hex digits.
Hash HashHex(std::string_view text) {
  Bytes b = Hex(text);
  Hash h{};
  if (b.size() == h.size()) std::copy(b.begin(), b.end(), h.begin());
  return h;
}

// The merkle root of a script tree as the vectors write it: a leaf object, or an array of two
// subtrees. Leaf hashes are stored by the leaf's id.
Hash TreeRoot(const nlohmann::json& node, std::vector<std::string>& leaf_hashes) {
  // A branch has exactly two children. The recursion goes down to the leaves first, and both
  // subtrees write into the same leaf_hashes.
  if (node.is_array()) {
    EXPECT_EQ(node.size(), 2u);
    Hash left = TreeRoot(node[0], leaf_hashes);
    return TapBranchHash(left, TreeRoot(node[1], leaf_hashes));
  }
  Hash leaf =
      TapLeafHash(node.at("leafVersion").get<uint8_t>(), Hex(node.at("script").get<std::string>()));
  size_t id = node.at("id").get<size_t>();
  // Ids need not arrive in rising order, so the list grows to fit the largest seen. If id 2 came
  // first, the size would become 3 with two empty strings, which later leaves fill; an id that
  // never came would stay empty and fail the comparison with the vectors.
  if (leaf_hashes.size() <= id) leaf_hashes.resize(id + 1);
  leaf_hashes[id] = ToHex(leaf);
  return leaf;
}

TEST(TaprootTest, PublishedScriptPubKeyVectors) {
  auto text = testing::ReadVectorFile("bip341-wallet.json");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  const auto doc = nlohmann::json::parse(*text);
  const auto& cases = doc.at("scriptPubKey");
  // Without this, an empty case list would let the loop below pass having checked nothing.
  ASSERT_FALSE(cases.empty());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("scriptPubKey case " + std::to_string(i));
    const auto& given = cases[i].at("given");
    const auto& inter = cases[i].at("intermediary");
    const auto& expected = cases[i].at("expected");
    const Bytes internal_key = Hex(given.at("internalPubkey").get<std::string>());

    // Stays unset for a null scriptTree. That is a key-path-only output, which is tweaked without
    // a root and not with a root of zeros.
    std::optional<Hash> root;
    if (!given.at("scriptTree").is_null()) {
      std::vector<std::string> leaf_hashes;
      root = TreeRoot(given.at("scriptTree"), leaf_hashes);
      EXPECT_EQ(leaf_hashes, inter.at("leafHashes").get<std::vector<std::string>>());
      EXPECT_EQ(ToHex(*root), inter.at("merkleRoot").get<std::string>());
    } else {
      EXPECT_TRUE(inter.at("merkleRoot").is_null());
    }

    // The view points into root, which outlives the call.
    auto tweaked = root ? TapTweakPubKey(internal_key, ByteView(*root))
                        : TapTweakPubKey(internal_key, std::nullopt);
    ASSERT_TRUE(tweaked.has_value()) << tweaked.error().message();
    EXPECT_EQ(ToHex(tweaked->OutputKey), inter.at("tweakedPubkey").get<std::string>());
    // 0x51 is OP_1, the witness version 1 opcode, and 0x20 pushes the 32 bytes of the output key.
    EXPECT_EQ("5120" + ToHex(tweaked->OutputKey), expected.at("scriptPubKey").get<std::string>());
    // Every control block of a tree starts with the leaf version ORed with the output key's parity.
    if (expected.contains("scriptPathControlBlocks")) {
      for (const auto& block : expected.at("scriptPathControlBlocks")) {
        Bytes control = Hex(block.get<std::string>());
        ASSERT_FALSE(control.empty());
        // Leaf versions are even, so the low bit is free for the parity: 0xc0 stands for leaf
        // version 0xc0 with parity 0, 0xc1 for the same version with parity 1.
        EXPECT_EQ(tweaked->Parity, control[0] & 1) << block;
      }
    }
  }
}

// An absent root is valid and gives the published output key, whereas a present root of zero bytes
// is an error. Code that turns "no root" into an empty view would break key-path-only outputs.
TEST(TaprootTest, AbsentAndEmptyMerkleRootsDiffer) {
  // Case 0 of the published vectors: a key-path-only output.
  const Bytes key = Hex("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
  auto key_path = TapTweakPubKey(key, std::nullopt);
  ASSERT_TRUE(key_path.has_value()) << key_path.error().message();
  EXPECT_EQ(ToHex(key_path->OutputKey),
            "53a1f6e454df1aa2776a2814a721372d6258050de330b3c6d10ee8f4e0dda343");

  auto empty = TapTweakPubKey(key, ByteView{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "TapTweakPubKey: merkleRoot must be 32 bytes, got 0");
}

TEST(TaprootTest, TapTweakPubKeyInputErrors) {
  const Bytes key = Hex("d6889cb081036e0faefa3a35157ad71086b123b2b144b649798b494c300a961d");
  // Some rows below are wrong in two ways at once. The error they expect pins the order of the
  // checks: key length, then root length, then lifting the key.
  const Bytes root31(31, 0x11), root33(33, 0x11);
  struct Case {
    const char* name;
    Bytes key;
    std::optional<Bytes> root;
    std::string error;
  } cases[] = {
      {"31-byte key", Bytes(31, 1), std::nullopt, "TapTweakPubKey: internalKey must be 32 bytes"},
      {"33-byte key", Bytes(33, 2), Bytes(32, 0), "TapTweakPubKey: internalKey must be 32 bytes"},
      {"key checked before root", Bytes(31, 1), root31,
       "TapTweakPubKey: internalKey must be 32 bytes"},
      {"31-byte root", key, root31, "TapTweakPubKey: merkleRoot must be 32 bytes, got 31"},
      {"33-byte root", key, root33, "TapTweakPubKey: merkleRoot must be 32 bytes, got 33"},
      // A root of the wrong length is refused before the key is lifted.
      {"root checked before lift_x", Bytes(32, 0xFF), root31,
       "TapTweakPubKey: merkleRoot must be 32 bytes, got 31"},
  };
  for (const auto& c : cases) {
    // The braces make an empty optional, meaning no root; an empty ByteView would be refused for
    // its length instead.
    auto got = c.root ? TapTweakPubKey(c.key, ByteView(*c.root)) : TapTweakPubKey(c.key, {});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }
}

// The x values have the right length, so they get past the size checks and fail only when the
// point is lifted.
TEST(TaprootTest, LiftXFailureWrapsTheReason) {
  const std::string prefix = "TapTweakPubKey: lift_x failed: ";
  for (std::string x : {
           // Not on the curve (index 5 of the BIP 340 verification vectors).
           "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34",
           // The field size itself, and a value above it.
           "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
           "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30",
       }) {
    auto got = TapTweakPubKey(Hex(x), std::nullopt);
    ASSERT_FALSE(got.has_value()) << x;
    // Only the prefix is fixed. The two checks after it require some reason to follow the prefix
    // and the underlying error to be reachable through Unwrap, without tying the test to that
    // error's wording.
    EXPECT_EQ(got.error().message().substr(0, prefix.size()), prefix) << got.error().message();
    EXPECT_GT(got.error().message().size(), prefix.size());
    EXPECT_NE(got.error().Unwrap(), nullptr);
  }
}

TEST(TaprootTest, TweakHashRange) {
  const std::string too_big = "taptweak: hash ≥ curve order (retry with different merkle root)";
  Hash n_minus_one = kGroupOrder;
  // The order ends in 0x41, so the last byte becomes 0x40 and no borrow is needed. This is the
  // largest usable tweak, and 1 is the smallest.
  n_minus_one[31] -= 1;
  Hash all_ones;
  all_ones.fill(0xFF);
  struct Case {
    Hash t;
    std::string error;  // empty when the tweak is usable
  } cases[] = {
      {kGroupOrder, too_big},
      {all_ones, too_big},
      {Hash{}, "taptweak: hash is zero"},
      {n_minus_one, ""},
      {HashHex("0000000000000000000000000000000000000000000000000000000000000001"), ""},
  };
  for (const auto& c : cases) {
    auto got = CheckTapTweak(c.t);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(got.has_value()) << ToHex(c.t) << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << ToHex(c.t);
      EXPECT_EQ(got.error().message(), c.error);
      // A range error starts here and wraps nothing, unlike the lift_x failure above.
      EXPECT_EQ(got.error().Unwrap(), nullptr);
    }
  }
}

// The two children are hashed in ascending byte order whichever way they are passed, which is why
// a control block need not say which side a sibling is on.
TEST(TaprootTest, BranchHashIgnoresOrder) {
  const Hash a = HashHex("2645a02e0aac1fe69d69755733a9b7621b694bb5b5cde2bbfc94066ed62b9817");
  const Hash b = HashHex("ba982a91d4fc552163cb1c0da03676102d5b7a014304c01f0c77b2b8e888de1c");
  EXPECT_EQ(TapBranchHash(a, b), TapBranchHash(b, a));
  // a starts with 0x26 and b with 0xba, so a followed by b is already the sorted order that both
  // calls must hash.
  Bytes ab(a.begin(), a.end());
  Append(ab, b);
  EXPECT_EQ(TapBranchHash(b, a), TaggedHash("TapBranch", ab));

  // Bytes compare unsigned: 0x80 sorts after 0x7f.
  Hash lo{}, hi{};
  lo[0] = 0x7F;
  hi[0] = 0x80;
  Bytes lo_hi(lo.begin(), lo.end());
  Append(lo_hi, hi);
  EXPECT_EQ(TapBranchHash(hi, lo), TaggedHash("TapBranch", lo_hi));

  // Equal children are both hashed; the pair does not collapse into one.
  Bytes aa(a.begin(), a.end());
  Append(aa, a);
  EXPECT_EQ(TapBranchHash(a, a), TaggedHash("TapBranch", aa));
}

TEST(TaprootTest, LeafHashUsesCompactSizeLength) {
  // Above 252 bytes the length takes the three-byte form 0xfd, little-endian 16 bits.
  const Bytes script(300, 0xAC);
  // Leaf version, then the length: 300 is 0x012c, stored low byte first as 2c 01 behind the 0xfd
  // marker.
  Bytes msg = {0xC0, 0xFD, 0x2C, 0x01};
  Append(msg, script);
  EXPECT_EQ(TapLeafHash(0xC0, script), TaggedHash("TapLeaf", msg));
  // An empty script still contributes its length, as the single byte 0x00.
  EXPECT_EQ(TapLeafHash(0xC0, {}), TaggedHash("TapLeaf", Bytes{0xC0, 0x00}));
}

// The key-path spends of the published vectors: the tweaked secret key of each internal key and
// merkle root, whose x-only public key is the output key of the script being spent.
TEST(TaprootTest, TapTweakPrivKeyPublishedVectors) {
  auto text = testing::ReadVectorFile("bip341-wallet.json");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  const auto doc = nlohmann::json::parse(*text);
  for (const auto& spending : doc.at("keyPathSpending")) {
    // All outputs spent by the transaction; txinIndex picks the one that belongs to an input.
    const auto& utxos = spending.at("given").at("utxosSpent");
    for (const auto& input : spending.at("inputSpending")) {
      const auto& given = input.at("given");
      SCOPED_TRACE("input " + std::to_string(given.at("txinIndex").get<int>()));
      const Bytes priv = Hex(given.at("internalPrivkey").get<std::string>());
      std::optional<Bytes> root;
      // A null merkleRoot leaves root unset, so the key is tweaked as for an output with no script
      // tree.
      if (!given.at("merkleRoot").is_null()) root = Hex(given.at("merkleRoot").get<std::string>());
      auto tweaked = root ? TapTweakPrivKey(priv, ByteView(*root)) : TapTweakPrivKey(priv, {});
      ASSERT_TRUE(tweaked.has_value()) << tweaked.error().message();
      EXPECT_EQ(ToHex(*tweaked), input.at("intermediary").at("tweakedPrivkey").get<std::string>());
      auto pub = PubKeyFromPrivKey(*tweaked);
      ASSERT_TRUE(pub.has_value());
      const std::string script =
          utxos.at(given.at("txinIndex").get<size_t>()).at("scriptPubKey").get<std::string>();
      // The derived key is in compressed form. Dropping its first byte, which carries the parity,
      // leaves the 32-byte x coordinate that the script holds.
      EXPECT_EQ("5120" + ToHex(ByteView(*pub).subspan(1)), script);
    }
  }
}

// The first row is wrong in both key and root and reports the key, so the key length is checked
// first. A bad root gives the same text as in TapTweakPubKey, prefix included, so callers see one
// message for both functions.
TEST(TaprootTest, TapTweakPrivKeyErrors) {
  const Bytes root31(31, 0x11);
  struct Case {
    Bytes key;
    std::optional<Bytes> root;
    std::string want;
  } cases[] = {
      {Bytes(31, 1), root31, "private key must be 32 bytes"},
      {Bytes(32, 1), root31, "TapTweakPubKey: merkleRoot must be 32 bytes, got 31"},
      {Bytes(32, 0), std::nullopt, "private key is zero modulo the curve order"},
  };
  for (const auto& c : cases) {
    auto got = c.root ? TapTweakPrivKey(c.key, ByteView(*c.root)) : TapTweakPrivKey(c.key, {});
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace dvnt::crypto
