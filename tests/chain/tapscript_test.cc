/*
 * Runs small hand-built scripts through the tapscript interpreter and compares the exact status
 * text, so a wrong reason for failing is caught as well as a wrong result. The fixture holds one
 * transaction with the output it spends; each run wraps that state in a fresh context, so changes
 * to the transaction must come before the run and before any signature over it. Tables of cases
 * drive the opcode, signature, timelock and template tests, while the number codec, truth rule and
 * template hash are also called directly. Later tests push long scripts against the hashing, stack
 * memory and signature check limits, working out the expected figures from the same sizes the
 * interpreter counts.
 */
#include "chain/tapscript.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "chain/taproot_sighash.h"
#include "common/test_util.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/vector_file.h"
#include "taproot_helpers.h"
#include "util/compact_size.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using testing::Cat;
using testing::Hex;
using testing::PushData;
using util::ToHex;

// Goes into both the run's context and the signature hash made in Sign. The two must agree, or the
// signatures meant to be valid would fail.
constexpr uint32_t kNet = 0x44566E74;

constexpr uint8_t OP_0 = 0x00, OP_1 = 0x51, OP_2 = 0x52, OP_16 = 0x60, OP_1NEGATE = 0x4F,
                  OP_NOP = 0x61, OP_VERIFY = 0x69, OP_DROP = 0x75, OP_DUP = 0x76, OP_SWAP = 0x7C,
                  OP_EQUAL = 0x87, OP_EQUALVERIFY = 0x88, OP_SHA256 = 0xA8, OP_HASH160 = 0xA9,
                  OP_HASH256 = 0xAA, OP_CHECKSIG = 0xAC, OP_CHECKSIGVERIFY = 0xAD, OP_CLTV = 0xB1,
                  OP_CSV = 0xB2, OP_CTV = 0xB3, OP_CHECKSIGADD = 0xBA;

// Turns success into "ok" and failure into its message, so one string comparison covers both
// outcomes. The wording of the interpreter's errors is therefore fixed by these tests: changing a
// message means changing the tables.
std::string Message(const Status& st) { return st ? std::string("ok") : st.error().message(); }

// A push of the script number n.
Bytes Num(int64_t n) { return PushData(tapIntToScriptNum(n)); }

// Gives each hash its own fill byte, which keeps the previous txid, output keys and leaf hash of
// the fixture distinct from one another.
Hash Filled(uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// One script run and its expected outcome. In the tables a stack of {} is empty, while {{}} holds
// one empty item; the signature cases depend on that difference, because an empty signature is an
// item that must be present.
struct ScriptCase {
  std::string name;
  Bytes script;
  std::vector<Bytes> stack;  // initial stack, bottom first
  std::string want;          // "ok" or the error message
};

// One input spending a P2TR output, one output; the run's leaf hash is fixed, so signatures for
// it can be made without a real commitment (executeTapScript does not check one).
class TapScriptTest : public ::testing::Test {
 protected:
  // Builds the state the signature hash covers. Version 2 and a sequence of 0xFFFFFFFE are
  // ordinary non-final settings; the timelock test replaces them case by case. The scripts and
  // amounts of the spent outputs are set here too, one for the single input.
  void SetUp() override {
    tx_.Version = 2;
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xB1), 3}, {}, 0xFFFFFFFE, {}});
    tx_.Outputs.push_back(TxOutput{4000, testing::P2TRScript(Filled(0x09))});
    tx_.LockTime = 1000;
    scripts_ = {testing::P2TRScript(Filled(0x08))};
    // The view borrows the bytes of scripts_[0], so it is taken after scripts_ is filled, and
    // scripts_ must not be changed or resized while views_ is in use.
    views_ = {scripts_[0]};
    values_ = {5000};
    keyA_ = testing::MakeXOnlyKey(0x21);
    keyB_ = testing::MakeXOnlyKey(0x22);
    keyC_ = testing::MakeXOnlyKey(0x23);
  }

  // Called anew for each run, so it picks up the current tx_. A context from here sets no budget
  // of signature checks; the budget test adds one to its own copy.
  TapScriptContext Ctx() const { return {tx_, 0, kNet, views_, values_, leaf_, nullptr}; }

  Status Run(ByteView script, const std::vector<Bytes>& stack = {}) const {
    return executeTapScript(script, stack, Ctx());
  }

  void RunCases(const std::vector<ScriptCase>& cases) const;

  // Signs the hash of the same transaction, leaf and network that Ctx() hands to the interpreter.
  // With no hashType the message is hashed as type 0x00 and the signature stays at 64 bytes; with
  // 0x01 the type is hashed and also appended, giving 65. A signature made before a change to tx_
  // no longer fits it.
  Bytes Sign(const testing::XOnlyKey& key, std::optional<uint8_t> hashType = {}) const {
    auto hash = CalcTapScriptSigHash(tx_, 0, views_, values_, hashType.value_or(0x00), leaf_, kNet);
    EXPECT_TRUE(hash.has_value());
    // If the hash could not be made, the expectation above has already failed the test; the zero
    // hash only lets the helper return.
    return testing::SchnorrSig(key.priv, hash.value_or(Hash{}), hashType);
  }

  Transaction tx_;
  std::vector<Bytes> scripts_;
  std::vector<ByteView> views_;
  std::vector<int64_t> values_;
  Hash leaf_ = Filled(0x5C);
  testing::XOnlyKey keyA_, keyB_, keyC_;
};

// Uses EXPECT, so one bad case does not hide the others. The trace carries the case name and the
// script in hex, which is enough to replay a failure by hand.
void TapScriptTest::RunCases(const std::vector<ScriptCase>& cases) const {
  for (const ScriptCase& c : cases) {
    SCOPED_TRACE(c.name + ": " + ToHex(c.script));
    EXPECT_EQ(Message(Run(c.script, c.stack)), c.want);
  }
}

// A run succeeds only with exactly one item left, and that item true. The count is checked first:
// two true items give the size message, not a complaint about truth.
TEST_F(TapScriptTest, StackAndDataOpcodes) {
  const Bytes abc = {'a', 'b', 'c'};
  // Hashed once more below to get the expected OP_HASH256 result, since that opcode is SHA-256
  // applied twice.
  const Hash shaAbc = crypto::SHA256(abc);
  // The order of the initial stack shows in the OP_SWAP OP_DROP pair: from {empty, 0x01} the swap
  // brings the empty item to the top, the drop removes it and 0x01 remains, which is true. For
  // pushes, 0x4D 0x01 0x00 0x07 reads length 1 from the low byte first and pushes 0x07. The length
  // of 0xFFFFFFFF with one byte behind it must be reported as truncated, so the bounds check may
  // not wrap around.
  const std::vector<ScriptCase> cases = {
      {"OP_1 alone", {OP_1}, {}, "ok"},
      {"nothing at all", {}, {}, "tapscript: stack size after execution = 0, want 1"},
      {"two true items", {OP_1, OP_1}, {}, "tapscript: stack size after execution = 2, want 1"},
      {"0x00 0x80 is false",
       PushData(Bytes{0x00, 0x80}),
       {},
       "tapscript: final stack top not truthy"},
      {"0x80 0x00 is true", PushData(Bytes{0x80, 0x00}), {}, "ok"},
      {"0x80 is false", PushData(Bytes{0x80}), {}, "tapscript: final stack top not truthy"},
      {"zeros then 0x01 is true", PushData(Bytes{0x00, 0x00, 0x01}), {}, "ok"},
      {"OP_0 pushes an empty item", {OP_0}, {}, "tapscript: final stack top not truthy"},
      {"initial stack is bottom first", {OP_SWAP, OP_DROP}, {{}, {0x01}}, "ok"},
      {"initial stack, other order",
       {OP_SWAP, OP_DROP},
       {{0x01}, {}},
       "tapscript: final stack top not truthy"},
      {"a lone initial item", {}, {{0x07}}, "ok"},
      {"OP_EQUAL on two empty items", {OP_0, OP_0, OP_EQUAL}, {}, "ok"},
      {"OP_EQUAL: empty and 0x00 differ",
       Cat({Bytes{OP_0}, PushData(Bytes{0x00}), Bytes{OP_EQUAL}}),
       {},
       "tapscript: final stack top not truthy"},
      {"OP_EQUAL: 1 and OP_1", Cat({PushData(Bytes{0x01}), Bytes{OP_1, OP_EQUAL}}), {}, "ok"},
      {"OP_EQUALVERIFY passes", {OP_1, OP_1, OP_EQUALVERIFY, OP_1}, {}, "ok"},
      {"OP_EQUALVERIFY fails",
       {OP_1, OP_2, OP_EQUALVERIFY, OP_1},
       {},
       "tapscript: OP_EQUALVERIFY failed"},
      {"OP_EQUAL with one item", {OP_1, OP_EQUAL}, {}, "tapscript: pop from empty stack"},
      {"OP_VERIFY of true", {OP_1, OP_VERIFY, OP_1}, {}, "ok"},
      {"OP_VERIFY of negative zero",
       Cat({PushData(Bytes{0x00, 0x80}), Bytes{OP_VERIFY, OP_1}}),
       {},
       "tapscript: OP_VERIFY failed"},
      {"OP_VERIFY on empty stack", {OP_VERIFY}, {}, "tapscript: pop from empty stack"},
      {"OP_DROP on empty stack", {OP_DROP}, {}, "tapscript: pop from empty stack"},
      {"OP_DUP copies", {OP_2, OP_DUP, OP_EQUAL}, {}, "ok"},
      {"OP_DUP on empty stack", {OP_DUP}, {}, "tapscript: OP_DUP on empty stack"},
      {"OP_SWAP with one item", {OP_1, OP_SWAP}, {}, "tapscript: OP_SWAP needs 2 items"},
      {"OP_NOP", {OP_1, OP_NOP}, {}, "ok"},
      {"OP_1NEGATE is 0x81",
       Cat({Bytes{OP_1NEGATE}, PushData(Bytes{0x81}), Bytes{OP_EQUAL}}),
       {},
       "ok"},
      {"OP_16 is 0x10", Cat({Bytes{OP_16}, PushData(Bytes{0x10}), Bytes{OP_EQUAL}}), {}, "ok"},
      {"OP_PUSHDATA1", {0x4C, 0x01, 0x07}, {}, "ok"},
      {"OP_PUSHDATA2, little-endian length", Cat({Bytes{0x4D, 0x01, 0x00, 0x07}}), {}, "ok"},
      {"OP_PUSHDATA4", {0x4E, 0x01, 0x00, 0x00, 0x00, 0x07}, {}, "ok"},
      {"OP_PUSHDATA4 of nothing",
       {0x4E, 0x00, 0x00, 0x00, 0x00},
       {},
       "tapscript: final stack top not truthy"},
      {"direct push past the end", {0x02, 0x01}, {}, "tapscript: truncated direct push"},
      {"OP_PUSHDATA1 without length", {0x4C}, {}, "tapscript: truncated PUSHDATA1 length"},
      {"OP_PUSHDATA1 past the end", {0x4C, 0x02, 0x01}, {}, "tapscript: truncated PUSHDATA1"},
      {"OP_PUSHDATA2 with one length byte",
       {0x4D, 0x01},
       {},
       "tapscript: truncated PUSHDATA2 length"},
      {"OP_PUSHDATA2 past the end", {0x4D, 0x02, 0x00, 0x01}, {}, "tapscript: truncated PUSHDATA2"},
      {"OP_PUSHDATA4 with three length bytes",
       {0x4E, 0x01, 0x00, 0x00},
       {},
       "tapscript: truncated PUSHDATA4 length"},
      {"OP_PUSHDATA4 of 4 GiB - 1",
       {0x4E, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       {},
       "tapscript: truncated PUSHDATA4"},
      {"OP_SHA256 of abc",
       Cat({PushData(abc), Bytes{OP_SHA256},
            PushData(Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")),
            Bytes{OP_EQUAL}}),
       {},
       "ok"},
      {"OP_HASH160 of abc",
       Cat({PushData(abc), Bytes{OP_HASH160}, PushData(crypto::Hash160(abc)), Bytes{OP_EQUAL}}),
       {},
       "ok"},
      {"OP_HASH256 of abc",
       Cat({PushData(abc), Bytes{OP_HASH256}, PushData(crypto::SHA256(shaAbc)), Bytes{OP_EQUAL}}),
       {},
       "ok"},
      {"OP_SHA256 on empty stack", {OP_SHA256}, {}, "tapscript: pop from empty stack"},
      {"OP_CHECKMULTISIG",
       {OP_1, 0xAE},
       {},
       "tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript"},
      {"OP_CHECKMULTISIGVERIFY",
       {OP_1, 0xAF},
       {},
       "tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript"},
      {"execution stops at the first error",
       {OP_DROP, 0xFF},
       {},
       "tapscript: pop from empty stack"},
  };
  RunCases(cases);
}

// Every byte outside the interpreter's table is refused wherever it stands, and no byte of the
// table is.
TEST_F(TapScriptTest, EveryOtherOpcodeIsRefused) {
  // Written out by hand rather than taken from the interpreter, so adding or dropping an opcode
  // there fails this test until the set is changed too.
  std::set<int> known;
  // Covers the empty push, the direct pushes, the three PUSHDATA forms and OP_1NEGATE. 0x50 falls
  // between this range and the next and must be refused.
  for (int op = 0x00; op <= 0x4F; ++op) known.insert(op);
  for (int op = 0x51; op <= 0x61; ++op) known.insert(op);
  // 0xAE and 0xAF count as known although they always fail: the multisig opcodes have their own
  // "disabled" message instead of the unsupported one.
  for (int op : {0x69, 0x75, 0x76, 0x7C, 0x87, 0x88, 0xA8, 0xA9, 0xAA, 0xAC, 0xAD, 0xAE, 0xAF, 0xB1,
                 0xB2, 0xB3, 0xBA}) {
    known.insert(op);
  }
  // The counter is an int because a uint8_t could never exceed 0xFF, and the loop would not end.
  for (int op = 0; op <= 0xFF; ++op) {
    SCOPED_TRACE(fmt::format("0x{:02x}", op));
    const std::string refused = fmt::format("tapscript: unsupported opcode 0x{:02x}", op);
    // The leading OP_1 shows that the refusal does not depend on the opcode coming first. Known
    // opcodes may still fail here, such as OP_VERIFY, which leaves no item, or a direct push with
    // no data; what matters is that the message is not the refusal.
    const std::string got = Message(Run(Bytes{OP_1, static_cast<uint8_t>(op)}));
    if (known.count(op)) {
      EXPECT_NE(got, refused);
    } else {
      EXPECT_EQ(got, refused);
    }
  }
}

TEST_F(TapScriptTest, SignatureChecks) {
  const Bytes pkA(keyA_.pub.begin(), keyA_.pub.end());
  const Bytes pkB(keyB_.pub.begin(), keyB_.pub.end());
  const Bytes pkC(keyC_.pub.begin(), keyC_.pub.end());
  // These sign the same hash with different keys, so swapping one for another gives a well-formed
  // signature that is simply invalid for the key.
  const Bytes sigA = Sign(keyA_), sigB = Sign(keyB_), sigC = Sign(keyC_);
  const Bytes sigA01 = Sign(keyA_, 0x01);
  // Copies of the 64-byte signature that get a type byte appended. 0x00 must not be spelled out
  // and 0x02 is not supported, so both are errors, whereas a 0x01 that was not signed for only
  // makes the signature invalid.
  Bytes sigA00 = sigA, sigA02 = sigA, sigAas01 = sigA;
  sigA00.push_back(0x00);
  sigA02.push_back(0x02);
  sigAas01.push_back(0x01);  // made for type 0x00, presented as type 0x01
  // A compressed-style key of 33 bytes. It is an error with a non-empty signature, but with an
  // empty one the check pushes false and the length is not held against it.
  const Bytes pk33 = Cat({Bytes{0x02}, pkA});
  // The signature comes from the initial stack and the key is pushed above it, so OP_CHECKSIG pops
  // the key first.
  auto checksig = [](ByteView pk) { return Cat({PushData(pk), Bytes{OP_CHECKSIG}}); };
  // 2 of 3 with CHECKSIG and CHECKSIGADD; the witness carries signatures for C, B, A, bottom first.
  const Bytes twoOfThree = Cat({checksig(pkA), PushData(pkB), Bytes{OP_CHECKSIGADD}, PushData(pkC),
                                Bytes{OP_CHECKSIGADD, OP_2, OP_EQUAL}});
  // OP_CHECKSIGADD takes the key from the top, then the number, then the signature. With A and C
  // signing, A's check gives 1, B's empty signature keeps it at 1, C's makes it 2, and OP_2
  // OP_EQUAL holds; three signatures give 3, which is not equal to 2. The number may grow past
  // what can be read back: 0x7FFFFFFF + 1 is pushed as five bytes, and the next OP_CHECKSIGADD
  // refuses it even though its own signature is empty.
  const std::vector<ScriptCase> cases = {
      {"valid 64-byte signature", checksig(pkA), {sigA}, "ok"},
      {"valid 65-byte signature of type 0x01", checksig(pkA), {sigA01}, "ok"},
      {"type 0x00 signature sent as type 0x01",
       checksig(pkA),
       {sigAas01},
       "tapscript: final stack top not truthy"},
      {"another key's signature", checksig(pkA), {sigB}, "tapscript: final stack top not truthy"},
      {"65 bytes ending 0x00",
       checksig(pkA),
       {sigA00},
       "tapscript: explicit SIGHASH_DEFAULT (0x00) is invalid"},
      {"65 bytes ending 0x02",
       checksig(pkA),
       {sigA02},
       "tapscript sighash: unsupported hash type 0x02"},
      {"63-byte signature",
       checksig(pkA),
       {Bytes(sigA.begin(), sigA.end() - 1)},
       "tapscript: sig must be 64 or 65 bytes, got 63"},
      {"empty signature pushes false and the script goes on",
       Cat({checksig(pkA), Bytes{OP_0, OP_EQUAL}}),
       {{}},
       "ok"},
      {"empty signature, 33-byte key", Cat({checksig(pk33), Bytes{OP_0, OP_EQUAL}}), {{}}, "ok"},
      {"33-byte key", checksig(pk33), {sigA}, "tapscript: pubkey must be 32 bytes, got 33"},
      {"empty key", checksig({}), {sigA}, "tapscript: empty pubkey with non-empty sig"},
      {"CHECKSIG with one item", {OP_CHECKSIG}, {sigA}, "tapscript: pop from empty stack"},
      {"CHECKSIGVERIFY valid", Cat({PushData(pkA), Bytes{OP_CHECKSIGVERIFY, OP_1}}), {sigA}, "ok"},
      {"CHECKSIGVERIFY invalid",
       Cat({PushData(pkA), Bytes{OP_CHECKSIGVERIFY, OP_1}}),
       {sigB},
       "tapscript: OP_CHECKSIGVERIFY failed"},
      {"CHECKSIGADD 0x7F + 1 is 0x80 0x00",
       Cat({Num(0x7F), PushData(pkA), Bytes{OP_CHECKSIGADD}, PushData(Bytes{0x80, 0x00}),
            Bytes{OP_EQUAL}}),
       {sigA},
       "ok"},
      {"CHECKSIGADD of an invalid signature adds nothing",
       Cat({Num(0x7F), PushData(pkA), Bytes{OP_CHECKSIGADD}, Num(0x7F), Bytes{OP_EQUAL}}),
       {sigB},
       "ok"},
      {"CHECKSIGADD of an empty signature adds nothing",
       Cat({Num(-5), PushData(pkA), Bytes{OP_CHECKSIGADD}, Num(-5), Bytes{OP_EQUAL}}),
       {{}},
       "ok"},
      {"CHECKSIGADD from -1",
       Cat({Num(-1), PushData(pkA), Bytes{OP_CHECKSIGADD, OP_0, OP_EQUAL}}),
       {sigA},
       "ok"},
      {"CHECKSIGADD non-minimal n",
       Cat({PushData(Bytes{0x00}), PushData(pkA), Bytes{OP_CHECKSIGADD}}),
       {sigA},
       "tapscript: OP_CHECKSIGADD: non-minimally-encoded number"},
      {"CHECKSIGADD 5-byte n",
       Cat({PushData(Bytes(5, 0x01)), PushData(pkA), Bytes{OP_CHECKSIGADD}}),
       {sigA},
       "tapscript: OP_CHECKSIGADD: number too large (5 bytes)"},
      {"CHECKSIGADD 5-byte result is refused by the next one",
       Cat({Num(0x7FFFFFFF), PushData(pkA), Bytes{OP_CHECKSIGADD}, PushData(pkA),
            Bytes{OP_CHECKSIGADD}}),
       {{}, sigA},
       "tapscript: OP_CHECKSIGADD: number too large (5 bytes)"},
      {"CHECKSIGADD with two items",
       Cat({PushData(pkA), Bytes{OP_CHECKSIGADD}}),
       {Bytes{}},
       "tapscript: pop from empty stack"},
      {"2 of 3: A and C sign", twoOfThree, {sigC, {}, sigA}, "ok"},
      {"2 of 3: all three sign",
       twoOfThree,
       {sigC, sigB, sigA},
       "tapscript: final stack top not truthy"},
      {"2 of 3: only A signs", twoOfThree, {{}, {}, sigA}, "tapscript: final stack top not truthy"},
      {"2 of 3: C's place holds B's signature",
       twoOfThree,
       {sigB, {}, sigA},
       "tapscript: final stack top not truthy"},
  };
  RunCases(cases);

  // A signature commits to the leaf: the same one fails for another leaf hash.
  TapScriptContext other = Ctx();
  other.TapLeafHash = Filled(0x5D);
  // Called directly rather than through a script, to tell a false result from an error: value()
  // would throw on an error, so the wrong leaf must give a plain false.
  EXPECT_EQ(tapscriptCheckSig(sigA, pkA, Ctx()).value(), true);
  EXPECT_EQ(tapscriptCheckSig(sigA, pkA, other).value(), false);
}

// The BIP 340 verification vectors through the tapscript signature check. Their messages are not
// this input's signature hash, so each published signature is an invalid signature here, never an
// error, whatever is wrong with its key or signature (a key off the curve or past the field size
// included); the secret keys the vectors give sign this input's hash, and those signatures are
// valid.
TEST_F(TapScriptTest, Bip340VectorsThroughTheSignatureCheck) {
  auto text = crypto::testing::ReadVectorFile("bip340-schnorr-verify.csv");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  auto rows = crypto::testing::ParseCsv(*text);
  // The first row is the header, so at least two rows are needed for the loop to test anything.
  ASSERT_GT(rows.size(), 1u);
  // Type 0x00 matches the 64-byte signatures made below, which carry no type byte.
  const Hash sighash = CalcTapScriptSigHash(tx_, 0, views_, values_, 0x00, leaf_, kNet).value();
  int signers = 0;
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE("index " + row[0]);
    const Bytes key = Hex(row[2]), sig = Hex(row[5]);
    auto got = tapscriptCheckSig(sig, key, Ctx());
    // An error here would mean the check rejects a malformed key or signature outright instead of
    // reporting it as invalid.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_FALSE(*got);
    // Rows without a secret key can serve only for the negative check above.
    if (row[1].empty()) continue;
    ++signers;
    // Signs this input's hash with the row's secret key and its auxiliary randomness. The result
    // is then checked against the row's public key, which ties the key derivation of the vectors
    // to the check.
    auto own = crypto::SchnorrSign(Hex(row[1]), sighash, Hex(row[3]));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(tapscriptCheckSig(Bytes(own->begin(), own->end()), key, Ctx()).value(),
              row[6] == "TRUE");
  }
  // Guards against a pass in which no row had a secret key and no valid signature was ever tried.
  EXPECT_GT(signers, 0);
}

// Numbers are little-endian magnitudes with the sign in the top bit of the last byte. 255 needs
// 0xFF 0x00, because 0xFF alone reads as -127; 0x00 0x80 0x80 is magnitude 0x8000 with the sign
// set, or -32768. Zero is the empty item only, so 0x00 and 0x80 are refused. Five bytes are
// refused for their size even when the encoding is minimal, as 0x80000000 is.
TEST(TapScriptNum, DecodeTable) {
  struct Case {
    Bytes in;
    int64_t want;
    std::string err;
  } cases[] = {
      {{}, 0, ""},
      {{0x01}, 1, ""},
      {{0x81}, -1, ""},
      {{0x7F}, 127, ""},
      {{0xFF, 0x00}, 255, ""},
      {{0x80, 0x00}, 128, ""},
      {{0x80, 0x80}, -128, ""},
      {{0x00, 0x80, 0x80}, -32768, ""},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 2147483647, ""},
      {{0xFF, 0xFF, 0xFF, 0xFF}, -2147483647, ""},
      {{0x00}, 0, "non-minimally-encoded number"},
      {{0x80}, 0, "non-minimally-encoded number"},
      {{0x00, 0x80}, 0, "non-minimally-encoded number"},
      {{0x01, 0x00}, 0, "non-minimally-encoded number"},
      {{0x00, 0x00, 0x80}, 0, "non-minimally-encoded number"},
      {{0x01, 0x02, 0x03, 0x04, 0x05}, 0, "number too large (5 bytes)"},
      {{0x00, 0x00, 0x00, 0x80, 0x00}, 0, "number too large (5 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToHex(c.in));
    auto got = tapScriptNumToInt(c.in);
    // An empty err marks a case that must decode; in the others want is not looked at. The
    // messages have no opcode prefix here, which the interpreter adds when it reports them.
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// The encoder has no four-byte limit, unlike the decoder: 0x80000000 comes out as five bytes. A
// value whose top magnitude bit is taken gains a byte for the sign, so 127 is 7f but 128 is 8000
// and -128 is 8080.
TEST(TapScriptNum, EncodeTableAndRoundTrip) {
  struct Case {
    int64_t n;
    std::string hex;
  } cases[] = {
      {0, ""},
      {1, "01"},
      {-1, "81"},
      {127, "7f"},
      {128, "8000"},
      {-128, "8080"},
      {255, "ff00"},
      {-255, "ff80"},
      {256, "0001"},
      {-32768, "008080"},
      {0x7FFFFFFF, "ffffff7f"},
      {0x80000000LL, "0000008000"},
      {-0x80000000LL, "0000008080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(tapIntToScriptNum(c.n)), c.hex) << c.n;
  }
  // The range crosses the widths of one, two and three bytes on both sides of zero, and the step
  // of 7 from -70000 lands on zero itself.
  for (int64_t n = -70000; n <= 70000; n += 7) {
    auto back = tapScriptNumToInt(tapIntToScriptNum(n));
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, n);
  }
  // The magnitude is 2^63, which fills eight bytes and uses the top bit of the last, so the sign
  // needs a ninth. Negating the value as an int64_t would overflow.
  EXPECT_EQ(tapIntToScriptNum(INT64_MIN).size(), 9u);  // no overflow on the magnitude
}

// An item is false when its bytes are zero, with 0x80 allowed in the last place as negative zero.
// Position matters: 0x00 0x80 is false, but 0x80 0x00 and 0x80 0x80 are true because their first
// 0x80 is not the last byte.
TEST(TapScriptTruth, Table) {
  struct Case {
    Bytes item;
    bool want;
  } cases[] = {
      {{}, false},
      {{0x00}, false},
      {{0x80}, false},
      {{0x00, 0x80}, false},
      {{0x00, 0x00, 0x80}, false},
      {{0x80, 0x00}, true},
      {{0x01}, true},
      {{0x00, 0x01}, true},
      {{0x80, 0x80}, true},
      {{0x00, 0x80, 0x00}, true},
      {{0x81}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(tapTruthy(c.item), c.want) << ToHex(c.item);
}

// The timelock checks leave their operand on the stack, so a passing check with a true operand
// ends the script well.
TEST_F(TapScriptTest, LockTimeAndSequenceChecks) {
  // Carries the transaction fields along with the script, since the outcome depends on comparing
  // the two.
  struct Case {
    std::string name;
    uint32_t version, lockTime, sequence;
    Bytes script;
    std::string want;
  };
  // An input with this sequence opts out of the transaction's lock time, so OP_CLTV must fail even
  // when the number itself would pass.
  const uint32_t kFinal = 0xFFFFFFFF;
  // OP_CLTV compares like with like: values below 500 000 000 are heights, the rest times, and a
  // mix of the two is refused. OP_CSV has the same rule through bit 0x400000, then compares the
  // low 16 bits: operand 0x30005 counts as 5 and passes against 10, while sequence 0x10009 counts
  // as 9 and fails against operand 10. A negative operand is reported before the version is looked
  // at, as the version 1 case shows.
  const std::vector<Case> cases = {
      {"CLTV satisfied", 1, 1000, 0, Cat({Num(999), Bytes{OP_CLTV}}), "ok"},
      {"CLTV at the lock time", 1, 1000, 0, Cat({Num(1000), Bytes{OP_CLTV}}), "ok"},
      {"CLTV operand stays", 1, 1000, 0, Cat({Num(5), Bytes{OP_CLTV, OP_DROP}}),
       "tapscript: stack size after execution = 0, want 1"},
      {"CLTV on empty stack", 1, 1000, 0, {OP_CLTV}, "tapscript: OP_CLTV on empty stack"},
      {"CLTV 5-byte operand", 1, 1000, 0, Cat({PushData(Bytes(5, 1)), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV: number too large (5 bytes)"},
      {"CLTV non-minimal operand", 1, 1000, 0, Cat({PushData(Bytes{0x05, 0x00}), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV: non-minimally-encoded number"},
      {"CLTV negative operand",
       1,
       1000,
       0,
       {OP_1NEGATE, OP_CLTV},
       "tapscript: OP_CLTV requires non-negative operand"},
      {"CLTV time operand, height lock time", 1, 499'999'999, 0,
       Cat({Num(500'000'000), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV locktime/txLockTime type mismatch"},
      {"CLTV height operand, time lock time", 1, 500'000'000, 0,
       Cat({Num(499'999'999), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV locktime/txLockTime type mismatch"},
      {"CLTV time operand satisfied", 1, 600'000'000, 0, Cat({Num(500'000'000), Bytes{OP_CLTV}}),
       "ok"},
      {"CLTV not yet", 1, 1000, 0, Cat({Num(1001), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV not satisfied: require 1001, have 1000"},
      {"CLTV with a final sequence", 1, 1000, kFinal, Cat({Num(999), Bytes{OP_CLTV}}),
       "tapscript: OP_CLTV requires non-final sequence"},
      {"CSV satisfied", 2, 0, 10, Cat({Num(10), Bytes{OP_CSV}}), "ok"},
      {"CSV compares the low 16 bits only", 2, 0, 10, Cat({Num(0x30005), Bytes{OP_CSV}}), "ok"},
      {"CSV on empty stack", 2, 0, 10, {OP_CSV}, "tapscript: OP_CSV on empty stack"},
      {"CSV 5-byte operand", 2, 0, 10, Cat({PushData(Bytes(5, 1)), Bytes{OP_CSV}}),
       "tapscript: OP_CSV: number too large (5 bytes)"},
      {"CSV negative operand, version 1",
       1,
       0,
       10,
       {OP_1NEGATE, OP_CSV},
       "tapscript: OP_CSV requires non-negative operand"},
      {"CSV in a version 1 transaction", 1, 0, 10, Cat({Num(5), Bytes{OP_CSV}}),
       "tapscript: OP_CSV requires tx.Version ≥ 2"},
      {"CSV with the disable flag", 2, 0, 0x80000000 | 10, Cat({Num(5), Bytes{OP_CSV}}),
       "tapscript: OP_CSV: input sequence has disable flag"},
      {"CSV time operand, height sequence", 2, 0, 10, Cat({Num(0x400005), Bytes{OP_CSV}}),
       "tapscript: OP_CSV: type (block/time) mismatch"},
      {"CSV height operand, time sequence", 2, 0, 0x400000 | 10, Cat({Num(5), Bytes{OP_CSV}}),
       "tapscript: OP_CSV: type (block/time) mismatch"},
      {"CSV time operand satisfied", 2, 0, 0x400000 | 10, Cat({Num(0x400005), Bytes{OP_CSV}}),
       "ok"},
      {"CSV not yet", 2, 0, 0x10009, Cat({Num(10), Bytes{OP_CSV}}),
       "tapscript: OP_CSV not satisfied: require 10, have 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets the three fields in each round, so no case inherits from the one before. Run builds its
    // context afterwards and sees the new values.
    tx_.Version = c.version;
    tx_.LockTime = c.lockTime;
    tx_.Inputs[0].Sequence = c.sequence;
    EXPECT_EQ(Message(Run(c.script)), c.want);
  }
}

// OP_CTV compares only a 32-byte operand with the transaction's template hash. Other lengths pass
// untouched, and the usual final check still applies to them: 31 zero bytes get through the opcode
// but end the script as false.
TEST_F(TapScriptTest, TemplateCheck) {
  const Hash want = standardTemplateHash(tx_, 0);
  Hash wrong = want;
  // A single flipped bit in the last byte is enough to fail, so the comparison has to reach the
  // end of the hash.
  wrong[31] ^= 0x01;
  // In the mismatch message "got" is the hash computed from the transaction and "want" is the
  // script's operand, hence the seemingly crossed arguments below. Running OP_CTV twice on one
  // push shows that the operand survives the check.
  const std::vector<ScriptCase> cases = {
      {"matching template", Cat({PushData(want), Bytes{OP_CTV}}), {}, "ok"},
      {"31-byte item: nothing happens", Cat({PushData(Bytes(31, 0x01)), Bytes{OP_CTV}}), {}, "ok"},
      {"31-byte item must still be true",
       Cat({PushData(Bytes(31, 0x00)), Bytes{OP_CTV}}),
       {},
       "tapscript: final stack top not truthy"},
      {"33-byte item: nothing happens", Cat({PushData(Bytes(33, 0x01)), Bytes{OP_CTV}}), {}, "ok"},
      {"mismatching 32-byte item",
       Cat({PushData(wrong), Bytes{OP_CTV}}),
       {},
       fmt::format("tapscript: OP_CTV template mismatch: got {} want {}", ToHex(want),
                   ToHex(wrong))},
      {"operand stays",
       Cat({PushData(want), Bytes{OP_CTV, OP_CTV, OP_DROP}}),
       {},
       "tapscript: stack size after execution = 0, want 1"},
      {"empty stack", {OP_CTV}, {}, "tapscript: OP_CTV on empty stack"},
  };
  RunCases(cases);

  // The template commits to the input index and the outputs.
  EXPECT_NE(standardTemplateHash(tx_, 1), want);
  Transaction other = tx_;
  other.Outputs[0].Value += 1;
  EXPECT_NE(standardTemplateHash(other, 0), want);
}

// The published BIP 119 template hashes of the transactions that carry a witness and scriptSigs,
// where the two forms of the message agree. For those whose scriptSigs are all empty, this node's
// message keeps the field as 32 zero bytes, so its hash differs from the published one, which is
// the hash of the same message without those bytes.
TEST(StandardTemplateHash, PublishedVectors) {
  auto text = crypto::testing::ReadVectorFile("bip119-ctvhash.json");
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  const auto doc = nlohmann::json::parse(*text);
  int withScriptSigs = 0, withoutScriptSigs = 0;
  for (const auto& entry : doc) {
    // The array also holds elements that are not objects, which are passed over together with
    // entries not marked as carrying a witness.
    if (!entry.is_object() || !entry.at("desc").at("Witness").get<bool>()) continue;
    const bool scriptSigs = entry.at("desc").at("scriptSigs").get<bool>();
    auto decoded = primitives::DeserializeTx(Hex(entry.at("hex_tx").get<std::string>()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const Transaction& tx = decoded->Tx;
    // One cache serves the indexes of a transaction. Comparing the message built with it against
    // the hash computed without it, below, shows that caching does not change the result.
    SigHashCache cache(tx);
    const auto& indexes = entry.at("spend_index");
    const auto& results = entry.at("result");
    ASSERT_EQ(indexes.size(), results.size());
    for (size_t i = 0; i < indexes.size(); ++i) {
      const auto index = indexes[i].get<uint32_t>();
      const std::string published = results[i].get<std::string>();
      SCOPED_TRACE(fmt::format("{} index {}", ToHex(tx.TxID()), index));
      const Bytes msg = StandardTemplateMsg(tx, index, &cache);
      // The size is the same with and without scriptSigs, which the fixed offsets used below rely
      // on.
      ASSERT_EQ(msg.size(), kStandardTemplateMsgSize);
      EXPECT_EQ(ToHex(standardTemplateHash(tx, index)), ToHex(crypto::SHA256(msg)));
      if (scriptSigs) {
        ++withScriptSigs;
        EXPECT_EQ(ToHex(crypto::SHA256(msg)), published);
      } else {
        ++withoutScriptSigs;
        // The first eight bytes are the version and the lock time, four each; the 32 after them
        // are the place of the scriptSigs hash.
        EXPECT_EQ(Bytes(msg.begin() + 8, msg.begin() + 40), Bytes(32, 0x00));
        EXPECT_NE(ToHex(crypto::SHA256(msg)), published);
        // Cuts bytes 8 to 39 out of the message. Matching the published hash after that proves the
        // zero field is the only difference between the two forms.
        Bytes bip119(msg.begin(), msg.begin() + 8);
        bip119.insert(bip119.end(), msg.begin() + 40, msg.end());
        EXPECT_EQ(ToHex(crypto::SHA256(bip119)), published);
      }
    }
  }
  // Both kinds of entry must have occurred, or one branch above would have passed without being
  // run.
  EXPECT_GT(withScriptSigs, 0);
  EXPECT_GT(withoutScriptSigs, 0);
}

// The two bounds. The witness of the input is what a script-path spend would carry: the initial
// stack, the script and a 33-byte control block; the hashing bound is taken from its size.
class TapScriptBoundsTest : public TapScriptTest {
 protected:
  // The order is that of a script-path witness: stack items, script, control block. It must be in
  // place before Ctx() is built. Each call replaces the previous witness, so WitnessSize() speaks
  // for the latest run only.
  Status RunAsWitness(const Bytes& script, const std::vector<Bytes>& stack) {
    tx_.Inputs[0].Witness = stack;
    tx_.Inputs[0].Witness.push_back(script);
    tx_.Inputs[0].Witness.push_back(Bytes(33, 0xC0));
    return executeTapScript(script, stack, Ctx());
  }
  // Serialized size: the item count, then each item with its length prefix. It must agree with the
  // interpreter's own figure, because that figure appears in the expected message.
  size_t WitnessSize() const {
    const auto& w = tx_.Inputs[0].Witness;
    size_t n = util::CompactSizeLen(w.size());
    for (ByteView item : w) n += util::CompactSizeLen(item.size()) + item.size();
    return n;
  }
  // Appends the whole opcode sequence the given number of times, so the script is ops.size() *
  // times bytes long.
  static Bytes Repeat(std::initializer_list<uint8_t> ops, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), ops.begin(), ops.end());
    return out;
  }
};

TEST_F(TapScriptBoundsTest, HashingIsBoundedByTheWitnessSize) {
  // One large item hashed over and over: each round hashes 100 000 bytes for 3 script bytes.
  const Bytes big(100'000, 0x01);
  const size_t rounds = 100;
  auto st = RunAsWitness(Repeat({OP_DUP, OP_SHA256, OP_DROP}, rounds), {big});
  // Computed after the run, which sets the witness. Here that is 1 + 100 005 + 303 + 34 = 100 343
  // bytes, so the limit is 64 * 100 343 + 65 536 = 6 487 488.
  const size_t limit = 64 * WitnessSize() + 65536;
  // 6 487 488 / 100 000 is 64, so round 65 is the first to pass the limit, with 6 500 000 bytes
  // hashed.
  const size_t failing = limit / big.size() + 1;  // the first round past the limit
  ASSERT_LT(failing, rounds);
  EXPECT_EQ(Message(st), fmt::format("tapscript: bytes hashed {} exceed limit {} ({}-byte witness)",
                                     failing * big.size(), limit, WitnessSize()));
  // The same item hashed as often as the limit allows.
  EXPECT_EQ(Message(RunAsWitness(Repeat({OP_DUP, OP_SHA256, OP_DROP}, 60), {big})), "ok");

  // Chains of hashes, however long, stay inside it: each step hashes at most 64 bytes.
  for (uint8_t op : {OP_SHA256, OP_HASH160, OP_HASH256}) {
    SCOPED_TRACE(fmt::format("0x{:02x}", op));
    EXPECT_EQ(Message(RunAsWitness(Cat({PushData(Bytes(32, 0x07)), Repeat({op}, 20'000)}), {})),
              "ok");
  }
}

TEST_F(TapScriptBoundsTest, StackMemoryIsBounded) {
  // 32 MiB, or 33 554 432 bytes.
  constexpr size_t kLimit = size_t{32} << 20;
  // A large push repeated by OP_DUP: every copy counts its length and 64 bytes.
  const Bytes big(1'000'000, 0x01);
  // Each copy counts 1 000 064 bytes; 33 of them fit and the 34th does not. The initial item is
  // one of these, so the 33rd OP_DUP fails, well before the 40 in the script run out.
  const size_t items = kLimit / (big.size() + 64) + 1;  // the first count past the limit
  auto st = RunAsWitness(Repeat({OP_DUP}, 40), {big});
  EXPECT_EQ(Message(st), fmt::format("tapscript: stack memory {} exceeds limit {}",
                                     items * (big.size() + 64), kLimit));
  // Eight copies of an item of the largest witness a block can carry fit.
  const Bytes largest(4'000'000, 0x01);
  EXPECT_EQ(Message(RunAsWitness(Cat({Repeat({OP_DUP}, 7), Repeat({OP_DROP}, 7)}), {largest})),
            "ok");

  // Empty items count too: 524 288 of them fill the limit exactly, one more passes it.
  const size_t fill = kLimit / 64;
  EXPECT_EQ(Message(RunAsWitness(Repeat({OP_0}, fill), {})),
            fmt::format("tapscript: stack size after execution = {}, want 1", fill));
  EXPECT_EQ(Message(RunAsWitness(Repeat({OP_0}, fill + 1), {})),
            fmt::format("tapscript: stack memory {} exceeds limit {}", kLimit + 64, kLimit));
}

// The pool's budget of signature checks, counted as the script runs: a check with a non-empty
// signature is counted before it is made, whichever opcode makes it; one with an empty signature
// is not; the run stops at the check that would pass the budget, before the rest of the script.
TEST_F(TapScriptTest, SignatureChecksAreCountedAgainstABudgetAsTheyRun) {
  // Has an accepted length, so the check is made and yields false instead of stopping the script
  // with an error.
  const Bytes notASig(64, 0x01);
  const Bytes key(keyA_.pub.begin(), keyA_.pub.end());
  // Each leaves the stack as it found it: [sig].
  const Bytes checkSig = {OP_DUP, OP_DUP, OP_SHA256, OP_CHECKSIG, OP_DROP};
  // OP_0 is the starting number below the key. The invalid signature adds nothing, and the drop
  // removes the resulting zero.
  const Bytes checkSigAdd =
      Cat({Bytes{OP_DUP, OP_0}, PushData(key), Bytes{OP_CHECKSIGADD, OP_DROP}});
  const Bytes emptySig = Cat({Bytes{OP_0}, PushData(key), Bytes{OP_CHECKSIG, OP_DROP}});
  // The check is false, so without a budget the script ends here with the opcode's own failure.
  // With the budget used up, the budget message has to come first, since counting precedes
  // checking.
  const Bytes checkSigVerify = {OP_DUP, OP_DUP, OP_SHA256, OP_CHECKSIGVERIFY};
  auto times = [](const Bytes& part, size_t n) {
    Bytes out;
    for (size_t i = 0; i < n; ++i) Append(out, part);
    return out;
  };
  // This message has no "tapscript: " prefix, unlike the interpreter's other errors in these
  // tables.
  const std::string over = "signature checks exceed budget 3 (149-byte witness)";
  struct Case {
    const char* name;
    Bytes script;
    std::string want;
    std::string withoutBudget;  // as for a block
  };
  const std::string badOp = "tapscript: unsupported opcode 0xff";
  const std::vector<Case> cases = {
      {"three checks", times(checkSig, 3), "ok", "ok"},
      {"four checks", times(checkSig, 4), over, "ok"},
      {"CHECKSIGADD counts", Cat({times(checkSig, 2), times(checkSigAdd, 2)}), over, "ok"},
      {"CHECKSIGVERIFY counts", Cat({times(checkSig, 3), checkSigVerify}), over,
       "tapscript: OP_CHECKSIGVERIFY failed"},
      {"empty signatures do not count", Cat({times(emptySig, 20), times(checkSig, 3)}), "ok", "ok"},
      // The run ends at the fourth check: the bad opcode after it is never reached.
      {"stops at the check", Cat({times(checkSig, 4), Bytes{0xFF}}), over, badOp},
      {"within the budget reaches the end", Cat({times(checkSig, 3), Bytes{0xFF}}), badOp, badOp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because the run counts against it. It is declared before the context
    // that points to it and so outlives the run.
    SigCheckBudget budget(149);  // 149 / 50 + 1 = 3 checks
    TapScriptContext ctx = Ctx();
    ctx.SigChecks = &budget;
    EXPECT_EQ(Message(executeTapScript(c.script, {notASig}, ctx)), c.want);
    // The same script without a budget, to show that the budget alone causes the difference: four
    // checks followed by 0xFF now reach the bad opcode.
    EXPECT_EQ(Message(executeTapScript(c.script, {notASig}, Ctx())), c.withoutBudget);
  }
}

}  // namespace
}  // namespace dvnt::chain
