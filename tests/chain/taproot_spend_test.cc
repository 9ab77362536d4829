// Spending P2TR outputs through ExecuteScript: the choice between key path and script path, the
// key-path signature forms, the control block and commitment checks of the script path, and blocks
// with taproot spends through ProcessBlock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/script.h"
#include "chain/taproot_sighash.h"
#include "chain/tapscript.h"
#include "crypto/taproot.h"
#include "primitives/script.h"
#include "taproot_helpers.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using testing::Cat;
using testing::PushData;
using testing::XOnlyKey;

constexpr uint32_t kMainnetNet = 0x44564E54;
constexpr uint32_t kTestnetNet = 0x44566E74;
constexpr uint8_t OP_1 = 0x51, OP_CHECKSIG = 0xAC;

// Success becomes "ok", which lets the case tables hold good and bad outcomes in one column.
std::string Message(const Status& st) { return st ? std::string("ok") : st.error().message(); }

Hash Filled(uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// <key> OP_CHECKSIG
Bytes CheckSigLeaf(const Hash& key) { return Cat({PushData(key), Bytes{OP_CHECKSIG}}); }

// Input 0 spends a key-path output (internal key K, committed to a merkle root), input 1 a
// script-path output of internal key I whose tree has two leaves: "<A> CHECKSIG" and "OP_1".
class TaprootSpendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyK_ = testing::MakeXOnlyKey(0x31);
    keyI_ = testing::MakeXOnlyKey(0x32);
    keyA_ = testing::MakeXOnlyKey(0x33);
    sigLeaf_ = CheckSigLeaf(keyA_.pub);
    trueLeaf_ = {OP_1};
    const Hash sigLeafHash = crypto::TapLeafHash(kTapLeafVersion, sigLeaf_);
    const Hash trueLeafHash = crypto::TapLeafHash(kTapLeafVersion, trueLeaf_);
    // In a tree of two leaves, each leaf's path is the hash of the other one.
    viaSig_ = testing::CommitLeaf(keyI_.pub, sigLeaf_, {trueLeafHash});
    viaTrue_ = testing::CommitLeaf(keyI_.pub, trueLeaf_, {sigLeafHash});
    // Holds because a branch hash sorts its two children, so both leaves arrive at the same root.
    // Input 1 has one script, and this is what lets the tests spend it through either leaf.
    ASSERT_EQ(viaSig_.outputKey, viaTrue_.outputKey);

    // No tree stands behind this root. A key-path spend never reveals it; it only has to be the
    // same in the output key here and in the signing key in KeySig.
    keyRoot_ = Filled(0x44);
    auto q = crypto::TapTweakPubKey(keyK_.pub, ByteView(keyRoot_));
    ASSERT_TRUE(q.has_value());

    tx_.Version = 2;
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xC1), 0}, {}, 0xFFFFFFFF, {}});
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xC2), 1}, {}, 0xFFFFFFFD, {}});
    tx_.Outputs.push_back(TxOutput{9000, testing::P2TRScript(Filled(0x0A))});
    // Scripts and values are in input order, and views_ points into scripts_. A test that replaces
    // a script must also renew its view.
    scripts_ = {testing::P2TRScript(q->OutputKey), testing::P2TRScript(viaSig_.outputKey)};
    for (const Bytes& s : scripts_) views_.push_back(s);
    values_ = {6000, 4000};
  }

  // Signs the transaction and the spent values as they are at the time of the call. Scriptsigs and
  // witnesses are not covered, so tests can set them afterwards without spoiling the signature.
  // Without a type the result is the 64-byte form, with one the 65-byte form.
  Bytes KeySig(std::optional<uint8_t> type = {}, uint32_t net = kMainnetNet) const {
    return testing::SignKeyPath(tx_, 0, views_, values_, keyK_.priv, keyRoot_, net, type);
  }
  // An empty leaf stands for sigLeaf_. Another leaf changes only what is signed, not the key,
  // which yields a proper signature by A that commits to the wrong leaf.
  Bytes LeafSig(const Bytes& leaf = {}, uint32_t net = kMainnetNet) const {
    return testing::SignScriptPath(tx_, 1, views_, values_, leaf.empty() ? sigLeaf_ : leaf,
                                   keyA_.priv, net);
  }

  // Goes through the same ExecuteScript entry as other script types, so the choice of path is
  // tested as well. The spent scripts and values of all inputs are passed, because the signature
  // hash needs them.
  Status Run(size_t k, uint32_t net = kMainnetNet) const {
    return ExecuteScript(tx_.Inputs[k].ScriptSig, scripts_[k], tx_, k, values_[k], views_, values_,
                         net);
  }

  XOnlyKey keyK_, keyI_, keyA_;
  Bytes sigLeaf_, trueLeaf_;
  testing::LeafCommitment viaSig_, viaTrue_;
  Hash keyRoot_{};
  Transaction tx_;
  std::vector<Bytes> scripts_;
  std::vector<ByteView> views_;
  std::vector<int64_t> values_;
};

TEST_F(TaprootSpendTest, KeyPath) {
  const Bytes sig = KeySig();
  const Bytes sig01 = KeySig(0x01);
  // Takes a copy, so the signatures the cases share stay unchanged.
  auto withLast = [](Bytes s, uint8_t b) {
    s.push_back(b);
    return s;
  };
  // Signed by the internal key itself: the output key is used as it stands, never tweaked here.
  const Hash hash = CalcTaprootKeySpendSigHash(tx_, 0, views_, values_, 0x00, kMainnetNet).value();
  // The output script holds K tweaked by the root, not K itself, so a signature that is valid
  // under K must fail.
  const Bytes untweaked = testing::SchnorrSig(keyK_.priv, hash);
  struct Case {
    std::string name;
    Bytes scriptSig;
    std::vector<Bytes> witness;
    std::string want;
  };
  // The type byte is part of the signed message, so adding or removing it invalidates a signature
  // even though its first 64 bytes are untouched. In the last case the second 64-byte item is read
  // as a control block: 64 - 33 leaves 31 bytes of path.
  const std::vector<Case> cases = {
      {"64-byte signature", {}, {sig}, "ok"},
      {"65-byte signature of type 0x01", {}, {sig01}, "ok"},
      {"type 0x00 signature sent as type 0x01",
       {},
       {withLast(sig, 0x01)},
       "invalid P2TR signature"},
      {"type 0x01 signature sent as type 0x00",
       {},
       {Bytes(sig01.begin(), sig01.end() - 1)},
       "invalid P2TR signature"},
      {"65 bytes ending 0x00",
       {},
       {withLast(sig, 0x00)},
       "P2TR: explicit sighash type must not be 0x00 (use 64-byte form)"},
      {"65 bytes ending 0x02",
       {},
       {withLast(sig, 0x02)},
       "P2TR sighash: taproot sighash: unsupported hash type 0x02"},
      {"63 bytes",
       {},
       {Bytes(sig.begin(), sig.end() - 1)},
       "P2TR signature must be 64 or 65 bytes, got 63"},
      {"66 bytes", {}, {withLast(sig01, 0x01)}, "P2TR signature must be 64 or 65 bytes, got 66"},
      {"one empty item", {}, {{}}, "P2TR signature must be 64 or 65 bytes, got 0"},
      {"signed for the other network", {}, {KeySig({}, kTestnetNet)}, "invalid P2TR signature"},
      {"signed by the untweaked internal key", {}, {untweaked}, "invalid P2TR signature"},
      {"scriptSig present", {0x00}, {sig}, "P2TR input must have empty scriptSig"},
      {"empty witness", {}, {}, "P2TR input has empty witness"},
      // Two items go to the script path even when the first is a valid key-path signature.
      {"valid signature and a second item",
       {},
       {sig, sig},
       "tapscript: control block path 31 not a multiple of 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both fields are set anew for each case, so nothing carries over from the one before.
    tx_.Inputs[0].ScriptSig = c.scriptSig;
    tx_.Inputs[0].Witness = c.witness;
    EXPECT_EQ(Message(Run(0)), c.want);
  }

  // The signature commits to every input's spent value, not only its own.
  tx_.Inputs[0].ScriptSig.clear();
  tx_.Inputs[0].Witness = {sig};
  // Only input 1's value changes, while input 0 is the one checked.
  values_[1] += 1;
  EXPECT_EQ(Message(Run(0)), "invalid P2TR signature");

  // The key-path check on its own refuses what dispatch never sends it.
  values_[1] -= 1;
  // The values are back to those that were signed, so this call succeeds and shows that the
  // failures after it come from the one thing each changes.
  EXPECT_EQ(Message(executeP2TRKeyPath({}, views_[0], tx_, 0, kMainnetNet, views_, values_)), "ok");
  EXPECT_EQ(
      Message(executeP2TRKeyPath({}, Bytes{0x51, 0x20}, tx_, 0, kMainnetNet, views_, values_)),
      "malformed P2TR scriptPubKey");
  // Through Run, two items would lead to the script path; called directly, the key path has to
  // refuse them itself.
  tx_.Inputs[0].Witness = {sig, {}};
  EXPECT_EQ(Message(executeP2TRKeyPath({}, views_[0], tx_, 0, kMainnetNet, views_, values_)),
            "P2TR key-path witness must have 1 item, got 2");
  // The transaction has inputs 0 and 1, so index 2 must be caught before any input is read.
  EXPECT_EQ(Message(executeP2TRKeyPath({}, views_[0], tx_, 2, kMainnetNet, views_, values_)),
            "input index 2 out of range (2 inputs)");
}

TEST_F(TaprootSpendTest, ScriptPath) {
  const Bytes sigA = LeafSig();
  // 33 bytes of head and key plus one sibling hash: 65 bytes.
  const Bytes& cb = viaSig_.controlBlock;
  Bytes flippedParity = cb;
  // Bit 0 of the first byte is the parity of the output key; the upper bits, the leaf version,
  // stay as they are.
  flippedParity[0] ^= 0x01;
  Bytes version = cb;
  // Keeps the right parity bit, so the leaf version is the only thing wrong.
  version[0] = static_cast<uint8_t>(0xC2 | (cb[0] & 1));
  Bytes offCurve = cb;  // an internal key at or above the field size has no point
  // Bytes 1 to 32 are the internal key; the path behind them is left intact.
  std::fill(offCurve.begin() + 1, offCurve.begin() + 33, 0xFF);
  // The same tree under another internal key, with the parity of the key it would give, so that
  // the parity check passes and the keys are compared.
  const XOnlyKey other = testing::MakeXOnlyKey(0x34);
  // Leaf and sibling are unchanged, so the root is the same and only the internal key differs.
  const testing::LeafCommitment otherTree =
      testing::CommitLeaf(other.pub, sigLeaf_, {crypto::TapLeafHash(kTapLeafVersion, trueLeaf_)});
  Bytes annexAsControl = cb;
  // A last item starting with 0x50 is an annex when there are at least two items. The remaining 64
  // bytes still have the shape of a control block, so the annex test must come before parsing.
  annexAsControl[0] = 0x50;

  struct Case {
    std::string name;
    std::vector<Bytes> witness;
    std::string want;
  };
  // A witness lists the initial stack, then the leaf script, then the control block. One extra
  // item under OP_1 therefore leaves two on the stack where one is wanted. An empty or wrong
  // signature makes the leaf end on a false value, which is reported as the final stack top. A
  // 34-byte control block leaves 34 - 33 = 1 byte of path.
  const std::vector<Case> cases = {
      {"signature leaf", {sigA, sigLeaf_, cb}, "ok"},
      {"OP_1 leaf with two items: the stack starts empty",
       {trueLeaf_, viaTrue_.controlBlock},
       "ok"},
      {"OP_1 leaf with an extra stack item",
       {{0x01}, trueLeaf_, viaTrue_.controlBlock},
       "tapscript: stack size after execution = 2, want 1"},
      {"empty signature", {{}, sigLeaf_, cb}, "tapscript: final stack top not truthy"},
      {"signature for another leaf",
       {LeafSig(trueLeaf_), sigLeaf_, cb},
       "tapscript: final stack top not truthy"},
      {"annex", {sigA, sigLeaf_, cb, {0x50, 0x01}}, "P2TR: annex is not supported"},
      {"annex that would parse as a control block",
       {trueLeaf_, annexAsControl},
       "P2TR: annex is not supported"},
      {"empty last item", {trueLeaf_, {}}, "tapscript: control block length 0 < min 33"},
      {"32-byte control block",
       {trueLeaf_, Bytes(cb.begin(), cb.begin() + 32)},
       "tapscript: control block length 32 < min 33"},
      {"34-byte control block",
       {trueLeaf_, Bytes(cb.begin(), cb.begin() + 34)},
       "tapscript: control block path 1 not a multiple of 32"},
      {"path of 129 hashes",
       {trueLeaf_, Cat({ByteView(cb).first(33), Bytes(129 * 32, 0x01)})},
       "tapscript: merkle path depth 129 exceeds max 128"},
      {"leaf version 0xc2", {sigA, sigLeaf_, version}, "P2TR: unsupported leaf version 0xc2"},
      {"parity flipped", {sigA, sigLeaf_, flippedParity}, "tapscript: output-key parity mismatch"},
      {"internal key off the curve",
       {sigA, sigLeaf_, offCurve},
       "tapscript: tweak failed: TapTweakPubKey: lift_x failed: no curve point has this x "
       "coordinate"},
      {"another internal key",
       {sigA, sigLeaf_, otherTree.controlBlock},
       "tapscript: tweaked internal key does not match output key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tx_.Inputs[1].Witness = c.witness;
    EXPECT_EQ(Message(Run(1)), c.want);
  }

  // A changed leaf gives another root: the tweaked key differs, and so, half the time, does its
  // parity; the check that fails first depends on which.
  const Bytes changed = Cat({sigLeaf_, Bytes{0x75}});
  // The root the verifier will compute from the changed leaf and the unchanged path in cb.
  const Hash changedRoot = crypto::TapBranchHash(crypto::TapLeafHash(kTapLeafVersion, changed),
                                                 crypto::TapLeafHash(kTapLeafVersion, trueLeaf_));
  auto q = crypto::TapTweakPubKey(keyI_.pub, ByteView(changedRoot));
  ASSERT_TRUE(q.has_value());
  // An empty signature is enough, since the commitment is checked before the leaf script runs.
  tx_.Inputs[1].Witness = {{}, changed, cb};
  // The parity is compared before the key. The expected text is worked out from the real parity,
  // so the test holds for either outcome.
  EXPECT_EQ(Message(Run(1)), q->Parity == (cb[0] & 1)
                                 ? "tapscript: tweaked internal key does not match output key"
                                 : "tapscript: output-key parity mismatch");

  // The script path on its own, for a script that is not P2TR and a witness dispatch never sends.
  tx_.Inputs[1].Witness = {sigA, sigLeaf_, cb};
  // The witness is a good one, which leaves the script as the only possible cause.
  EXPECT_EQ(Message(executeP2TRScriptPath(Bytes{0x51}, tx_, 1, views_, values_, kMainnetNet)),
            "P2TR: malformed scriptPubKey");
  // Leaf script and control block are both required, so a single item cannot be a script-path
  // witness.
  tx_.Inputs[1].Witness = {cb};
  EXPECT_EQ(Message(executeP2TRScriptPath(views_[1], tx_, 1, views_, values_, kMainnetNet)),
            "P2TR script-path witness must have at least 2 items, got 1");
}

// Control blocks at both ends of the allowed depth: none (33 bytes, the leaf is the root) and 128
// path hashes.
TEST_F(TaprootSpendTest, ControlBlockDepths) {
  for (size_t depth : {size_t{0}, size_t{1}, size_t{128}}) {
    SCOPED_TRACE(depth);
    std::vector<Hash> path;
    // The hashes need no leaves behind them: the verifier only folds them into the root. Their
    // fill bytes run from 0 to 127 and do not wrap.
    for (size_t i = 0; i < depth; ++i) path.push_back(Filled(static_cast<uint8_t>(i)));
    const testing::LeafCommitment c = testing::CommitLeaf(keyI_.pub, trueLeaf_, path);
    // 33, 65 and 33 + 32 * 128 = 4129 bytes.
    ASSERT_EQ(c.controlBlock.size(), 33 + 32 * depth);
    scripts_[1] = testing::P2TRScript(c.outputKey);
    // The assignment above may have released the bytes the old view pointed to, and Run passes
    // views_ as the list of spent scripts.
    views_[1] = scripts_[1];
    tx_.Inputs[1].Witness = {trueLeaf_, c.controlBlock};
    EXPECT_EQ(Message(Run(1)), "ok");
    if (depth == 0) {
      EXPECT_EQ(c.merkleRoot, crypto::TapLeafHash(kTapLeafVersion, trueLeaf_));
    }
  }
}

// A block holding key-path and script-path spends connects; the same block with a bad signature in
// the last input of the transaction is refused, naming that input, and changes nothing.
TEST(TaprootBlockTest, SpendsConnectThroughProcessBlock) {
  testing::TestChain tc;
  const primitives::Block first = tc.AddBlock();
  // The first block is at height 1 and the tip now at 100, so the funding block at height 101
  // spends a coinbase that is 100 blocks old.
  tc.AddBlocks(99);
  const testing::Coin coin = testing::TestChain::CoinbaseCoin(first);
  // Signatures commit to the network value, so it must be the one of the chain that checks the
  // block.
  const uint32_t net = tc.params().Net;

  const XOnlyKey key0 = testing::MakeXOnlyKey(0x41), key2 = testing::MakeXOnlyKey(0x42);
  const XOnlyKey internal = testing::MakeXOnlyKey(0x43), signer = testing::MakeXOnlyKey(0x44);
  const Bytes leaf = CheckSigLeaf(signer.pub);
  // The sibling is a bare hash with no leaf behind it; spending through the other leaf only needs
  // the hash.
  const testing::LeafCommitment tree = testing::CommitLeaf(internal.pub, leaf, {Filled(0x99)});
  // Outputs 0 and 2 have no script tree, so their keys are tweaked without a root. Signing below
  // must pass nullopt as well, or it would produce a key for another output.
  auto out0 = crypto::TapTweakPubKey(key0.pub, std::nullopt);
  auto out2 = crypto::TapTweakPubKey(key2.pub, std::nullopt);
  ASSERT_TRUE(out0 && out2);
  const std::vector<Bytes> p2tr = {testing::P2TRScript(out0->OutputKey),
                                   testing::P2TRScript(tree.outputKey),
                                   testing::P2TRScript(out2->OutputKey)};
  // The three outputs take three quarters of the coin at most, which leaves at least a quarter
  // outside them.
  const int64_t share = coin.output.Value / 4;
  auto funding = tc.Spend({coin}, {{share, p2tr[0]}, {share, p2tr[1]}, {share, p2tr[2]}});
  tc.AddBlock({funding});

  Transaction spend;
  spend.Version = 2;
  for (uint32_t k = 0; k < 3; ++k) {
    // Input k spends output k of the funding transaction, so p2tr, views and values must keep the
    // same order.
    spend.Inputs.push_back(TxInput{OutPoint{funding->TxID(), k}, {}, 0xFFFFFFFF, {}});
  }
  // Holds back 1000. An admin output added below has to fit into that, or the outputs would exceed
  // the inputs.
  spend.Outputs.push_back(TxOutput{3 * share - 1000, p2tr[0]});
  const Bytes admin = tc.params().AdminScript();
  // Added before signing, because the signatures cover all outputs.
  if (!admin.empty()) spend.Outputs.push_back(TxOutput{tc.params().AdminFeeAtoms, admin});
  const std::vector<ByteView> views(p2tr.begin(), p2tr.end());
  const std::vector<int64_t> values(3, share);
  const Bytes sig0 = testing::SignKeyPath(spend, 0, views, values, key0.priv, std::nullopt, net);
  const Bytes sig1 = testing::SignScriptPath(spend, 1, views, values, leaf, signer.priv, net);
  // Signed with explicit type 0x01, so the block contains a 65-byte signature next to the 64-byte
  // ones.
  const Bytes sig2 = testing::SignKeyPath(spend, 2, views, values, key2.priv, std::nullopt, net, 1);
  spend.Inputs[0].Witness = {sig0};
  spend.Inputs[1].Witness = {sig1, leaf, tree.controlBlock};
  spend.Inputs[2].Witness = {sig2};

  auto flipped = [](Bytes sig) {
    // Byte 10 lies in the first half of the signature, so its length and any type byte stay valid
    // and only verification can fail.
    sig[10] ^= 0x01;
    return sig;
  };
  Transaction badLast = spend;
  // Inputs 0 and 1 keep their good witnesses, so the refusal has to name input 2.
  badLast.Inputs[2].Witness = {flipped(sig2)};
  Transaction badLeaf = spend;
  badLeaf.Inputs[1].Witness = {flipped(sig1), leaf, tree.controlBlock};
  // One prefix fits both bad transactions, since the txid does not cover witnesses and they differ
  // from spend in nothing else.
  const std::string prefix = "invalid transaction " + util::ToHex(spend.TxID());
  for (const auto& [bad, want] :
       {std::pair{badLast, prefix + ": input 2 script failure: invalid P2TR signature"},
        std::pair{badLeaf,
                  prefix + ": input 1 script failure: tapscript: final stack top not truthy"}}) {
    SCOPED_TRACE(want);
    const Hash tip = tc.chain().BestHash();
    // Building a block leaves the chain alone; ProcessBlock below is what submits it. The tip is
    // taken beforehand to show that a refused block does not move it.
    primitives::Block block = tc.BuildBlock({std::make_shared<const Transaction>(bad)});
    auto st = tc.chain().ProcessBlock(block);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "block validation failed: " + want);
    EXPECT_EQ(tc.chain().BestHash(), tip);
  }

  // Spends the same three outputs the refused blocks tried to, so it also proves that those
  // attempts left them unspent.
  const primitives::Block good = tc.AddBlock({std::make_shared<const Transaction>(spend)});
  EXPECT_EQ(tc.chain().BestHash(), good.Header.Hash());
  for (uint32_t k = 0; k < 3; ++k) {
    // All three spent outputs must be gone from the set, while the new one checked below is there.
    EXPECT_FALSE(tc.chain().utxoSet().Get(OutPoint{funding->TxID(), k}).has_value()) << k;
  }
  EXPECT_TRUE(tc.chain().utxoSet().Get(OutPoint{spend.TxID(), 0}).has_value());
}

}  // namespace
}  // namespace dvnt::chain
