/*
 * Checks that script spends are accepted or refused with the exact message expected, and that the
 * hashes to be signed match messages built by hand. The fixture holds one three-input transaction,
 * signs it for a chosen network and runs single inputs through ExecuteScript. The refusal tables
 * call the P2PKH and P2WPKH checks directly, often breaking later checks too, to pin down their
 * order. Plain tests cover the push reader, both hash functions and the shared cache. Signing must
 * follow the last change to whatever a signature commits to, and a view must be renewed when its
 * spent script is replaced.
 */
#include "chain/script.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/sighash.h"
#include "common/test_util.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "primitives/script.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using testing::Hex;

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;

// The network number leads the legacy and version 0 messages as four little-endian bytes, so
// 0x44564E54 appears as 54 4e 56 44 in the hand-built messages below. This ties a signature to one
// network.
constexpr uint32_t kMainnetNet = 0x44564E54;
constexpr uint32_t kTestnetNet = 0x44566E74;

Bytes Cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) Append(out, p);
  return out;
}

// A hash of one repeated byte reads the same forwards and backwards, so expected messages built
// from it do not depend on the display order of transaction ids.
Hash Filled(uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// The shortest push of data, as a signer would write it.
Bytes Push(ByteView data) {
  Bytes out;
  // Up to 75 bytes (0x4B) the length itself is the opcode. Empty data therefore becomes a lone
  // 0x00, which readDataPush refuses as OP_0; cases that need an empty push spell out 0x4C 0x00
  // instead.
  if (data.size() <= 0x4B) {
    out.push_back(static_cast<uint8_t>(data.size()));
  } else if (data.size() <= 0xFF) {
    out = {0x4C, static_cast<uint8_t>(data.size())};
  } else {
    // The length is written low byte first: 300 bytes give 0x4D 0x2C 0x01. Two length bytes hold
    // at most 65535, so callers must stay within that.
    out = {0x4D, static_cast<uint8_t>(data.size()), static_cast<uint8_t>(data.size() >> 8)};
  }
  Append(out, data);
  return out;
}

// The result is 22 bytes: version 0, a push of 20 (0x14), then the key hash.
Bytes P2WPKHScript(const Hash20& program) { return Cat({Bytes{0x00, 0x14}, program}); }

// Turning success into "ok" lets accepted and refused runs be compared with the same string check,
// and a mismatch prints the actual message.
std::string Message(const Status& st) { return st ? std::string("ok") : st.error().message(); }

// A three-input transaction: input 0 spends a P2PKH output of key A, input 1 a P2WPKH output of
// key B, input 2 a non-template output. Sign() fills in input 0's scriptSig and input 1's witness.
class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = crypto::GenerateKeyPair();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a missing
    // key.
    ASSERT_TRUE(a.has_value()) << a.error().message();
    keyA_ = *a;
    // Key B comes from a fixed private key while key A is freshly generated, so tests must not
    // rely on particular bytes of key A or its signatures.
    privB_.fill(0x11);
    auto pubB = crypto::PubKeyFromPrivKey(privB_);
    ASSERT_TRUE(pubB.has_value()) << pubB.error().message();
    pubB_ = *pubB;

    tx_.Version = 2;
    // The three inputs differ in outpoint and sequence, so mixing up inputs while hashing would
    // change the result.
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA1), 0}, {}, 0xFFFFFFFE, {}});
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA2), 7}, {}, 0xFFFFFFFF, {}});
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA3), 1}, {}, 5, {}});
    tx_.Outputs.push_back(TxOutput{11000, primitives::P2PKHScript(Filled20(0x33))});
    tx_.Outputs.push_back(TxOutput{900, Bytes{0x6A, 0x01, 0x02}});
    tx_.LockTime = 99;

    spentScripts_ = {primitives::P2PKHScript(crypto::Hash160(keyA_.PubKey)),
                     P2WPKHScript(crypto::Hash160(pubB_)), Bytes{0x51}};
    spentValues_ = {5000, 7000, 1};
    // The views point into the strings held by spentScripts_, so they are taken only once that
    // vector is complete. Growing it or replacing an element later leaves the matching views
    // stale.
    for (const Bytes& s : spentScripts_) spentViews_.push_back(s);
  }

  static Hash20 Filled20(uint8_t byte) {
    Hash20 h;
    h.fill(byte);
    return h;
  }

  // The DER signature of hash by priv, followed by SIGHASH_ALL.
  static Bytes SignAll(ByteView priv, const Hash& hash) {
    auto sig = crypto::Sign(priv, hash);
    // EXPECT is used because ASSERT cannot return from a function with a result. If signing fails,
    // the failure is recorded and the caller gets just the hash type byte.
    EXPECT_TRUE(sig.has_value()) << sig.error().message();
    Bytes out = sig.value_or(Bytes{});
    out.push_back(0x01);
    return out;
  }

  Bytes P2PKHSig(uint32_t net) const {
    return SignAll(keyA_.PrivKey, CalcSigHash(tx_, 0, spentScripts_[0], net));
  }
  Bytes P2WPKHSig(uint32_t net) const {
    // The version 0 hash takes the P2PKH script of the key hash as its script code, not the
    // 22-byte output script. It also commits to the spent value, here 7000.
    Bytes code = primitives::P2PKHScript(crypto::Hash160(pubB_));
    return SignAll(privB_, CalcSigHashWitnessV0(tx_, 1, code, spentValues_[1], net));
  }

  void Sign(uint32_t net) {
    // Neither hash covers any scriptSig or witness already in the transaction, so the order of
    // these two lines does not matter and Sign can be called again for another network.
    tx_.Inputs[0].ScriptSig = Cat({Push(P2PKHSig(net)), Push(keyA_.PubKey)});
    tx_.Inputs[1].Witness = {P2WPKHSig(net), Bytes(pubB_.begin(), pubB_.end())};
  }

  // Passes input k together with its own spent script and value, plus the lists for all inputs.
  // Without a cache argument the sub-hashes are computed without sharing.
  Status Run(size_t k, uint32_t net, SigHashCache* cache = nullptr) const {
    return ExecuteScript(tx_.Inputs[k].ScriptSig, spentScripts_[k], tx_, k, spentValues_[k],
                         spentViews_, spentValues_, net, cache);
  }

  crypto::KeyPair keyA_;
  crypto::PrivateKey privB_;
  crypto::PublicKey pubB_;
  Transaction tx_;
  std::vector<Bytes> spentScripts_;
  std::vector<ByteView> spentViews_;
  std::vector<int64_t> spentValues_;
};

// Signs for each network in turn and checks against both. Input 2 carries no signature: its spent
// script matches no template and is accepted as it is.
TEST_F(ScriptTest, SignedInputsVerifyOnlyOnTheirOwnNetwork) {
  for (uint32_t net : {kMainnetNet, kTestnetNet}) {
    SCOPED_TRACE(fmt::format("signed for {:08x}", net));
    const uint32_t other = net == kMainnetNet ? kTestnetNet : kMainnetNet;
    Sign(net);
    EXPECT_EQ(Message(Run(0, net)), "ok");
    EXPECT_EQ(Message(Run(1, net)), "ok");
    EXPECT_EQ(Message(Run(2, net)), "ok");
    EXPECT_EQ(Message(Run(0, other)), "invalid signature");
    EXPECT_EQ(Message(Run(1, other)), "invalid P2WPKH signature");

    // One cache shared by all inputs of the transaction gives the same answers.
    SigHashCache cache(tx_);
    // Input 0 uses the legacy hash and input 1 the version 0 hash, so this also shows that passing
    // a cache does not disturb the input kinds that have no use for it.
    for (size_t k = 0; k < tx_.Inputs.size(); ++k) EXPECT_EQ(Message(Run(k, net, &cache)), "ok");
    // The cache was just used for the right network. Refusal here shows that it carries nothing
    // network-specific from one run to the next.
    EXPECT_EQ(Message(Run(1, other, &cache)), "invalid P2WPKH signature");
  }
}

// The order fixed by the table is: parse both pushes, pubkey length, output template, key hash,
// signature length, hash type, and last the signature itself. Moving a check changes the message
// of at least one case.
TEST_F(ScriptTest, P2PKHRefusalsInCheckOrder) {
  Sign(kMainnetNet);
  const Bytes sig = P2PKHSig(kMainnetNet);
  const Bytes pubA(keyA_.PubKey.begin(), keyA_.PubKey.end());
  const Bytes pubB(pubB_.begin(), pubB_.end());
  Bytes sig81 = sig;
  // Only the trailing hash type byte changes; the DER part stays valid, so the refusal can come
  // only from the type check.
  sig81.back() = 0x81;
  // A sound signature over the right hash but by key B. Paired with key A's pubkey it passes the
  // key hash check and fails only at verification.
  Bytes sigByB = SignAll(privB_, CalcSigHash(tx_, 0, spentScripts_[0], kMainnetNet));

  struct Case {
    std::string name;
    Bytes scriptSig;
    Bytes scriptPubKey;
    // When set, the transaction changes after signing, which would make the final signature check
    // fail too. An earlier message then proves that the earlier check ran first.
    bool tamperTx;
    std::string want;
  };
  const Bytes& p2pkh = spentScripts_[0];
  const Bytes& p2wpkh = spentScripts_[1];
  // Each case breaks one check; where it can, it also breaks every later one, so the message shows
  // which check ran first.
  const std::vector<Case> cases = {
      {"empty scriptSig",
       {},
       p2wpkh,
       true,
       "invalid P2PKH scriptSig: sig push: script: unexpected end of data"},
      {"starts with OP_0", Cat({Bytes{0x00}, Push(sig), Push(pubA)}), p2pkh, false,
       "invalid P2PKH scriptSig: sig push: script: unsupported opcode 0x00 at offset 0"},
      {"OP_PUSHDATA1 without length",
       {0x4C},
       p2pkh,
       false,
       "invalid P2PKH scriptSig: sig push: OP_PUSHDATA1: missing length byte"},
      {"OP_PUSHDATA2 with one length byte",
       {0x4D, 0x01},
       p2pkh,
       false,
       "invalid P2PKH scriptSig: sig push: OP_PUSHDATA2: missing length bytes"},
      {"signature push past the end",
       {0x4C, 0x50, 0x01, 0x02},
       p2pkh,
       false,
       "invalid P2PKH scriptSig: sig push: script: push overflows script boundary (need 80 "
       "bytes)"},
      {"no pubkey push", Push(sig), p2pkh, false,
       "invalid P2PKH scriptSig: pubkey push: script: unexpected end of data"},
      {"pubkey pushed with OP_PUSHDATA4", Cat({Push(sig), Bytes{0x4E, 33, 0, 0, 0}, pubA}), p2pkh,
       false,
       fmt::format("invalid P2PKH scriptSig: pubkey push: script: unsupported opcode 0x4e at "
                   "offset {}",
                   Push(sig).size())},
      {"65-byte pubkey", Cat({Push(sig), Push(Bytes(65, 0x04))}), p2wpkh, true,
       "invalid P2PKH scriptSig: expected 33-byte compressed pubkey, got 65 bytes"},
      {"output is not P2PKH", Cat({Push(Bytes{0x01}), Push(pubB)}), p2wpkh, true,
       "malformed P2PKH scriptPubKey"},
      {"pubkey of another key", Cat({Push(Bytes{0x01}), Push(pubB)}), p2pkh, true,
       "pubkey hash mismatch"},
      {"one-byte signature", Cat({Push(Bytes{0x01}), Push(pubA)}), p2pkh, false,
       "signature too short"},
      {"empty signature", Cat({Bytes{0x4C, 0x00}, Push(pubA)}), p2pkh, false,
       "signature too short"},
      {"hash type 0x81", Cat({Push(sig81), Push(pubA)}), p2pkh, true,
       "unsupported sighash type 0x81"},
      {"hash type 0x00",
       Cat({Push(Cat({ByteView(sig).first(sig.size() - 1), Bytes{0x00}})), Push(pubA)}), p2pkh,
       false, "unsupported sighash type 0x00"},
      {"transaction changed after signing", Cat({Push(sig), Push(pubA)}), p2pkh, true,
       "invalid signature"},
      {"signed by another key", Cat({Push(sigByB), Push(pubA)}), p2pkh, false, "invalid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy, so a changed output does not leak into the next one.
    Transaction tx = tx_;
    // SIGHASH_ALL covers the outputs, so raising 11000 to 11001 is enough to invalidate the
    // signature.
    if (c.tamperTx) tx.Outputs[0].Value += 1;
    // The call bypasses ExecuteScript on purpose: dispatch would not send a P2WPKH output here,
    // and the malformed scriptPubKey case could not be reached.
    EXPECT_EQ(Message(executeP2PKH(c.scriptSig, c.scriptPubKey, tx, 0, kMainnetNet)), c.want);
  }
}

// The order fixed here is: empty scriptSig, output template, witness count, pubkey length, key
// hash, signature length, hash type, signature. The pubkey is judged before the signature,
// although it comes second in the witness.
TEST_F(ScriptTest, P2WPKHRefusalsInCheckOrder) {
  Sign(kMainnetNet);
  const Bytes sig = P2WPKHSig(kMainnetNet);
  const Bytes pubA(keyA_.PubKey.begin(), keyA_.PubKey.end());
  const Bytes pubB(pubB_.begin(), pubB_.end());
  Bytes sig81 = sig;
  sig81.back() = 0x81;

  struct Case {
    std::string name;
    Bytes scriptSig;
    Bytes scriptPubKey;
    std::vector<Bytes> witness;
    int64_t valueDelta;  // added to the spent value the check is given
    bool tamperTx;
    std::string want;
  };
  const Bytes& p2wpkh = spentScripts_[1];
  // The right 22 bytes plus one more, so only the total length can give it away.
  const Bytes p2wpkh23 = Cat({p2wpkh, Bytes{0x00}});
  const std::vector<Case> cases = {
      {"non-empty scriptSig, no witness",
       {0x51},
       spentScripts_[0],
       {},
       0,
       true,
       "P2WPKH input must have empty scriptSig"},
      {"output is not P2WPKH",
       {},
       p2wpkh23,
       {{0x01}, {}, {}},
       0,
       true,
       "malformed P2WPKH scriptPubKey"},
      {"empty witness", {}, p2wpkh, {}, 0, true, "P2WPKH witness must have 2 items, got 0"},
      {"one item", {}, p2wpkh, {sig}, 0, false, "P2WPKH witness must have 2 items, got 1"},
      {"three items",
       {},
       p2wpkh,
       {sig, pubB, {}},
       0,
       false,
       "P2WPKH witness must have 2 items, got 3"},
      {"65-byte pubkey",
       {},
       p2wpkh,
       {{0x01}, Bytes(65, 0x04)},
       0,
       true,
       "P2WPKH pubkey must be 33-byte compressed, got 65 bytes"},
      {"empty pubkey",
       {},
       p2wpkh,
       {sig, {}},
       0,
       false,
       "P2WPKH pubkey must be 33-byte compressed, got 0 bytes"},
      {"pubkey of another key", {}, p2wpkh, {{0x01}, pubA}, 0, true, "P2WPKH pubkey hash mismatch"},
      {"one-byte signature", {}, p2wpkh, {{0x01}, pubB}, 0, false, "P2WPKH signature too short"},
      {"empty signature", {}, p2wpkh, {{}, pubB}, 0, false, "P2WPKH signature too short"},
      {"hash type 0x81",
       {},
       p2wpkh,
       {sig81, pubB},
       0,
       true,
       "P2WPKH unsupported sighash type 0x81"},
      {"transaction changed after signing",
       {},
       p2wpkh,
       {sig, pubB},
       0,
       true,
       "invalid P2WPKH signature"},
      {"another spent value", {}, p2wpkh, {sig, pubB}, 1, false, "invalid P2WPKH signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = tx_;
    // The witness is read from the transaction, while scriptSig and scriptPubKey are passed as
    // arguments; hence it has to be set on the copy.
    tx.Inputs[1].Witness = c.witness;
    if (c.tamperTx) tx.Outputs[1].Value += 1;
    // A delta of 1 claims 7001 where 7000 was signed. The transaction is unchanged in that case,
    // so the refusal shows that the version 0 hash commits to the value.
    EXPECT_EQ(Message(executeP2WPKH(c.scriptSig, c.scriptPubKey, tx, 1,
                                    spentValues_[1] + c.valueDelta, kMainnetNet)),
              c.want);
  }
}

// A push is read from a given position, and its form need not be the shortest. OP_0, OP_1 and
// OP_PUSHDATA4 are refused, and error offsets count from the start of the script.
TEST(ReadDataPush, ReadsEachPushFormAndRefusesTheRest) {
  struct Case {
    std::string name;
    Bytes script;
    size_t position;
    Bytes wantData;
    // Counts opcode, length bytes and data from the position, not from the start of the script:
    // 300 bytes behind OP_PUSHDATA2 give 1 + 2 + 300 = 303. Rows that expect an error leave it at
    // 0, and it is not compared.
    size_t wantConsumed;
    std::string wantError;  // empty: success expected
  };
  const Bytes data300(300, 0x5A);
  const std::vector<Case> cases = {
      {"direct push", {0x02, 0xAA, 0xBB, 0xCC}, 0, {0xAA, 0xBB}, 3, ""},
      {"largest direct push", Cat({Bytes{0x4B}, Bytes(0x4B, 0x01)}), 0, Bytes(0x4B, 0x01), 0x4C,
       ""},
      {"direct push at a later position", {0xFF, 0x01, 0xEE}, 1, {0xEE}, 2, ""},
      {"OP_PUSHDATA1", {0x4C, 0x03, 0x01, 0x02, 0x03, 0x99}, 0, {0x01, 0x02, 0x03}, 5, ""},
      {"OP_PUSHDATA1 of nothing", {0x4C, 0x00}, 0, {}, 2, ""},
      {"non-minimal OP_PUSHDATA2", {0x4D, 0x01, 0x00, 0x77}, 0, {0x77}, 4, ""},
      {"OP_PUSHDATA2 little-endian length", Cat({Bytes{0x4D, 0x2C, 0x01}, data300}), 0, data300,
       303, ""},
      {"empty script", {}, 0, {}, 0, "script: unexpected end of data"},
      {"position past the end", {0x01, 0x01}, 2, {}, 0, "script: unexpected end of data"},
      {"OP_0", {0x00}, 0, {}, 0, "script: unsupported opcode 0x00 at offset 0"},
      {"OP_PUSHDATA4",
       {0x01, 0x01, 0x4E, 0x01, 0, 0, 0, 0x01},
       2,
       {},
       0,
       "script: unsupported opcode 0x4e at offset 2"},
      {"OP_1", {0x51}, 0, {}, 0, "script: unsupported opcode 0x51 at offset 0"},
      {"OP_PUSHDATA1 at the end",
       {0x01, 0x01, 0x4C},
       2,
       {},
       0,
       "OP_PUSHDATA1: missing length byte"},
      {"OP_PUSHDATA2 with one length byte",
       {0x4D, 0x05},
       0,
       {},
       0,
       "OP_PUSHDATA2: missing length bytes"},
      {"direct push one byte short",
       {0x03, 0x01, 0x02},
       0,
       {},
       0,
       "script: push overflows script boundary (need 3 bytes)"},
      {"OP_PUSHDATA1 one byte short",
       {0x4C, 0x02, 0x01},
       0,
       {},
       0,
       "script: push overflows script boundary (need 2 bytes)"},
      {"OP_PUSHDATA2 far short",
       {0x4D, 0xFF, 0xFF, 0x01},
       0,
       {},
       0,
       "script: push overflows script boundary (need 65535 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readDataPush(c.script, c.position);
    if (!c.wantError.empty()) {
      // ASSERT stops the test here, because error() may be read only from a failed result.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(Bytes(got->Data.begin(), got->Data.end()), c.wantData);
    EXPECT_EQ(got->Consumed, c.wantConsumed);
  }
}

// A script that misses a template by one byte or by its length is accepted without looking at the
// input. The junk scriptSig and the three-item witness are there to make any mistaken dispatch
// show up as a refusal.
TEST_F(ScriptTest, DispatchNeedsAnExactTemplate) {
  Sign(kMainnetNet);
  const Bytes junk = {0x00, 0xFF};  // would fail every template check
  tx_.Inputs[2].Witness = {Bytes{0x01}, Bytes{0x02}, Bytes{0x03}};

  std::vector<Bytes> nonTemplates;
  for (size_t pos : {0, 1, 2, 23, 24}) {  // every fixed byte of the P2PKH template
    Bytes s = spentScripts_[0];
    // Flipping the lowest bit spoils one fixed byte, for instance the push length 0x14 becomes
    // 0x15. Positions 3 to 22 are left out because they hold the key hash, where any value still
    // matches.
    s[pos] ^= 0x01;
    nonTemplates.push_back(s);
  }
  nonTemplates.push_back(Cat({spentScripts_[1], Bytes{0x00}}));  // 23-byte P2WPKH look-alike
  // One byte short: 21 bytes, with a push of 20 that has only 19 behind it.
  nonTemplates.push_back(Bytes(spentScripts_[1].begin(), spentScripts_[1].end() - 1));
  nonTemplates.push_back(Cat({Bytes{0x51, 0x20}, Filled(0x07), Bytes{0x00}}));  // 35 bytes
  // This push is complete, 0x21 being 33 bytes, so the script is refused as a template for its
  // program length and not for being cut off.
  nonTemplates.push_back(Cat({Bytes{0x51, 0x21}, Filled(0x07), Bytes{0x00}}));  // wrong push
  nonTemplates.push_back({});
  for (const Bytes& script : nonTemplates) {
    SCOPED_TRACE(util::ToHex(script));
    EXPECT_EQ(
        Message(ExecuteScript(junk, script, tx_, 2, 1, spentViews_, spentValues_, kMainnetNet)),
        "ok");
  }

  // The exact templates do look at the input.
  EXPECT_EQ(Message(ExecuteScript(junk, spentScripts_[0], tx_, 2, 1, spentViews_, spentValues_,
                                  kMainnetNet)),
            "invalid P2PKH scriptSig: sig push: script: unsupported opcode 0x00 at offset 0");
  // The same junk is now refused, which shows that the passes above came from the dispatch and not
  // from checks that tolerate it.
  EXPECT_EQ(Message(ExecuteScript(junk, spentScripts_[1], tx_, 2, 1, spentViews_, spentValues_,
                                  kMainnetNet)),
            "P2WPKH input must have empty scriptSig");
}

// A P2TR output sends the input to the taproot checks: by witness shape to the key path or the
// script path, after the scriptSig; nothing is accepted unchecked.
TEST_F(ScriptTest, P2TRSpendsGoToTheTaprootChecks) {
  const Bytes p2tr = Cat({Bytes{0x51, 0x20}, Filled(0x07)});
  ASSERT_TRUE(primitives::IsP2TRScript(p2tr));
  spentScripts_[2] = p2tr;
  // Assigning the longer script may move its storage, and the old view still has the old length of
  // one byte. It must be taken again before Run passes the views on.
  spentViews_[2] = spentScripts_[2];
  struct Case {
    std::string name;
    Bytes scriptSig;
    std::vector<Bytes> witness;
    std::string want;
  };
  // Each witness is wrong in its size, so the message tells which path was taken: 63 bytes is one
  // short of a signature, and 32 bytes one short of the smallest control block. The first case has
  // a 64-byte item, so only its scriptSig is refused.
  const std::vector<Case> cases = {
      {"scriptSig before anything",
       {0x51},
       {Bytes(64, 0x01)},
       "P2TR input must have empty scriptSig"},
      {"empty witness", {}, {}, "P2TR input has empty witness"},
      {"one item: key path",
       {},
       {Bytes(63, 0x01)},
       "P2TR signature must be 64 or 65 bytes, got 63"},
      {"two items: script path",
       {},
       {Bytes{0x51}, Bytes(32, 0xC0)},
       "tapscript: control block length 32 < min 33"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are overwritten in every round, so the shared transaction keeps nothing from the
    // previous case.
    tx_.Inputs[2].ScriptSig = c.scriptSig;
    tx_.Inputs[2].Witness = c.witness;
    EXPECT_EQ(Message(Run(2, kMainnetNet)), c.want);
  }
}

TEST_F(ScriptTest, P2PKHScriptSigForms) {
  Sign(kMainnetNet);
  const Bytes sig = P2PKHSig(kMainnetNet);
  const Bytes pubPush = Push(keyA_.PubKey);

  // The signature pushed with OP_PUSHDATA2 (or OP_PUSHDATA1): no minimal-push rule.
  Bytes pd2 = {0x4D, static_cast<uint8_t>(sig.size()), 0x00};
  // A DER signature with its type byte is well under 256 bytes, so the high length byte written
  // above can be a plain 0x00.
  Append(pd2, sig);
  Bytes pd1 = {0x4C, static_cast<uint8_t>(sig.size())};
  Append(pd1, sig);
  for (const Bytes& sigPush : {pd2, pd1}) {
    tx_.Inputs[0].ScriptSig = Cat({sigPush, pubPush});
    EXPECT_EQ(Message(Run(0, kMainnetNet)), "ok") << util::ToHex(sigPush);
  }

  // Bytes after the pubkey push are ignored, even ones that do not parse; so is a witness.
  tx_.Inputs[0].ScriptSig = Cat({Push(sig), pubPush, Bytes{0x00, 0x4E, 0xFF}});
  tx_.Inputs[0].Witness = {Bytes{0xDE, 0xAD}};
  EXPECT_EQ(Message(Run(0, kMainnetNet)), "ok");

  auto parsed = parseP2PKHScriptSig(tx_.Inputs[0].ScriptSig);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The parsed signature still includes the trailing hash type byte, since sig was built with it.
  EXPECT_EQ(Bytes(parsed->Signature.begin(), parsed->Signature.end()), sig);
  EXPECT_EQ(Bytes(parsed->PubKey.begin(), parsed->PubKey.end()),
            Bytes(keyA_.PubKey.begin(), keyA_.PubKey.end()));
}

TEST_F(ScriptTest, InputIndexOutOfRangeIsRefused) {
  // Index 3 is the first one past the three inputs. The script 0x51 would otherwise be accepted
  // unchecked, so the index has to be tested before the template dispatch.
  EXPECT_EQ(
      Message(ExecuteScript({}, Bytes{0x51}, tx_, 3, 0, spentViews_, spentValues_, kMainnetNet)),
      "input index 3 out of range (3 inputs)");
  // The P2WPKH check is called directly here and has to guard the index by itself, before it reads
  // the input's witness.
  EXPECT_EQ(Message(executeP2WPKH({}, spentScripts_[1], tx_, 9, 0, kMainnetNet)),
            "input index 9 out of range (3 inputs)");
}

// The legacy message written out byte by byte: the signed input carries the whole spent script,
// every other input its outpoint, a single 0x00 and its sequence.
TEST(CalcSigHash, LegacyPreimageByteForByte) {
  Transaction tx;
  tx.Version = 2;
  // Input 0 has a scriptSig and input 1 a witness, and neither may show up in the message. The
  // sequence 0x01020304 of input 1 exposes a wrong byte order.
  tx.Inputs.push_back(TxInput{OutPoint{Filled(0xA1), 0}, Bytes{0x01, 0x02}, 0xFFFFFFFE, {}});
  tx.Inputs.push_back(TxInput{OutPoint{Filled(0xA2), 7}, {}, 0x01020304, {Bytes{0x09}}});
  tx.Outputs.push_back(TxOutput{0x0102030405, Bytes{0x6A, 0x01, 0x02}});
  tx.LockTime = 0x00000063;

  Hash20 keyHash;
  keyHash.fill(0x33);
  const Bytes p2pkh = primitives::P2PKHScript(keyHash);
  const std::string txidA1 = util::ToHex(Filled(0xA1));
  const std::string txidA2 = util::ToHex(Filled(0xA2));
  // One output: the count, the value 0x0102030405 as eight little-endian bytes, the script length
  // 3 and the script.
  const std::string outputs =
      "01"
      "0504030201000000"
      "03"
      "6a0102";
  // The lock time 0x63, then the hash type SIGHASH_ALL widened to four bytes, although the
  // signature carries it as one.
  const std::string tail =
      "63000000"
      "01000000";

  // Input 0 signed, mainnet.
  Bytes pre0 =
      Hex("544e5644"
          "02000000"
          "02" +
          txidA1 + "00000000" + "19" + util::ToHex(p2pkh) + "feffffff" + txidA2 + "07000000" +
          "00" + "04030201" + outputs + tail);
  // Both spellings of the function are held to the same hash. In the message 0x19 is the length of
  // the P2PKH script, 25 bytes.
  EXPECT_EQ(calcSigHash(tx, 0, p2pkh, kMainnetNet), crypto::Hash256(pre0));
  EXPECT_EQ(CalcSigHash(tx, 0, p2pkh, kMainnetNet), crypto::Hash256(pre0));

  // Input 1 signed, testnet, with a script the signer placed whole (nothing is stripped from it).
  const Bytes odd = {0xAB, 0x76, 0xAB, 0xAC};
  // The signed position has moved: input 0 now has the 0x00 and input 1 the four-byte script, with
  // both 0xAB bytes kept.
  Bytes pre1 =
      Hex("746e5644"
          "02000000"
          "02" +
          txidA1 + "00000000" + "00" + "feffffff" + txidA2 + "07000000" + "04" + "ab76abac" +
          "04030201" + outputs + tail);
  EXPECT_EQ(calcSigHash(tx, 1, odd, kTestnetNet), crypto::Hash256(pre1));
}

// The version 0 message written out by hand, with its three sub-hashes.
TEST(CalcSigHashWitnessV0, MatchesHandBuiltPreimage) {
  Transaction tx;
  tx.Version = 1;
  tx.Inputs.push_back(TxInput{OutPoint{Filled(0x10), 1}, {}, 0xFFFFFFFF, {}});
  // Output index 0x0100 is written 00 01 00 00, which would differ if the bytes were taken in the
  // wrong order.
  tx.Inputs.push_back(TxInput{OutPoint{Filled(0x20), 0x0100}, {}, 0xFFFFFFFE, {}});
  tx.Inputs.push_back(TxInput{OutPoint{Filled(0x30), 2}, Bytes{0x51}, 0, {}});
  tx.Outputs.push_back(TxOutput{1000, Bytes{0x00, 0x14, 0x01}});
  tx.Outputs.push_back(TxOutput{2000, Bytes(253, 0x6A)});  // 3-byte CompactSize length
  tx.LockTime = 0x11223344;

  Bytes prevouts = Cat({Filled(0x10), Hex("01000000"), Filled(0x20), Hex("00010000"), Filled(0x30),
                        Hex("02000000")});
  Bytes sequences =
      Hex("ffffffff"
          "feffffff"
          "00000000");
  // Values are eight little-endian bytes, 1000 giving e8 03 and 2000 giving d0 07. The 253-byte
  // script is the shortest that needs the fd prefix, with its length as fd 00.
  Bytes outputs = Cat({Hex("e803000000000000"
                           "03"
                           "001401"),
                       Hex("d007000000000000"
                           "fdfd00"),
                       Bytes(253, 0x6A)});

  Hash20 keyHash;
  keyHash.fill(0x44);
  const Bytes code = primitives::P2PKHScript(keyHash);
  // The order is network, version, hashes of all outpoints and sequences, then the signed input's
  // outpoint, script code, value and sequence, then the outputs hash, lock time and hash type. The
  // scriptSig of input 2 does not appear.
  const Bytes pre = Cat({Hex("544e5644"
                             "01000000"),
                         crypto::Hash256(prevouts), crypto::Hash256(sequences), Filled(0x20),
                         Hex("00010000"), Hex("19"), code,
                         Hex("0100000000000001"),  // 2^56 + 1 atoms
                         Hex("feffffff"), crypto::Hash256(outputs),
                         Hex("44332211"
                             "01000000")});
  // A value with both its lowest and its highest byte set shows at once if the amount is cut to 32
  // bits or written in the wrong order.
  const int64_t value = (int64_t{1} << 56) + 1;
  EXPECT_EQ(CalcSigHashWitnessV0(tx, 1, code, value, kMainnetNet), crypto::Hash256(pre));

  // The cache holds the same sub-hashes: single SHA-256 for taproot, Hash256 for version 0.
  SigHashCache cache(tx);
  EXPECT_EQ(cache.ShaPrevouts(), crypto::SHA256(prevouts));
  EXPECT_EQ(cache.ShaSequences(), crypto::SHA256(sequences));
  EXPECT_EQ(cache.ShaOutputs(), crypto::SHA256(outputs));
  EXPECT_EQ(cache.HashPrevouts(), crypto::Hash256(prevouts));
  EXPECT_EQ(cache.HashSequence(), crypto::Hash256(sequences));
  EXPECT_EQ(cache.HashOutputs(), crypto::Hash256(outputs));

  // Shared across inputs, the cache changes no result; a cache of another transaction is ignored.
  Transaction other = tx;
  // Only one output value differs, so of the cached hashes just those over the outputs change;
  // using the wrong cache would still give a wrong result.
  other.Outputs[0].Value += 1;
  SigHashCache otherCache(other);
  for (size_t k = 0; k < tx.Inputs.size(); ++k) {
    SCOPED_TRACE(k);
    // The reference is computed without a cache, so both cached calls are measured against a fresh
    // calculation.
    const Hash want = CalcSigHashWitnessV0(tx, k, code, value, kTestnetNet);
    EXPECT_EQ(CalcSigHashWitnessV0(tx, k, code, value, kTestnetNet, &cache), want);
    EXPECT_EQ(CalcSigHashWitnessV0(tx, k, code, value, kTestnetNet, &otherCache), want);
  }
  // Confirms that the two transactions really hash differently. Otherwise the loop above could
  // pass even if the foreign cache had been used.
  EXPECT_NE(CalcSigHashWitnessV0(other, 1, code, value, kTestnetNet, &otherCache),
            CalcSigHashWitnessV0(tx, 1, code, value, kTestnetNet, &cache));
}

}  // namespace
}  // namespace dvnt::chain
