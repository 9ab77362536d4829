/*
 * Checks the messages and hashes that taproot key-path and tapscript signatures commit to, which
 * here are the BIP 341 messages behind a 4-byte network value. A transaction goes in with the
 * scripts and values of the outputs it spends, two lists in input order; the message comes out,
 * and its "TapSighash" tagged hash is what gets signed. Public vectors pin the key-path form, and
 * a fixture transaction with distinct field values pins both forms byte by byte, along with the
 * order of the errors. A SigHashCache can be passed to share sub-hashes between inputs, and the
 * tests require equal results with and without it.
 */
#include "chain/taproot_sighash.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/vector_file.h"
#include "primitives/transaction.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using testing::Hex;
using util::ToHex;

// Network values are appended little-endian, so this one opens a message as 54 4e 56 44.
constexpr uint32_t kMainnetNet = 0x44564E54;
constexpr uint32_t kTestnetNet = 0x44566E74;

Hash Filled(uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

Bytes Cat(ByteView a, ByteView b) {
  // The result is built in a fresh buffer, so a caller may assign it back to one of the arguments,
  // as in spks = Cat(spks, ...).
  Bytes out(a.begin(), a.end());
  Append(out, b);
  return out;
}

Bytes NetPrefix(uint32_t net) {
  Bytes b;
  AppendLE(b, net);
  return b;
}

// Works for results of different value types. Success turns into "ok", so a call that should have
// failed shows as a text mismatch and error() is not touched on a good result.
std::string Message(const auto& result) {
  return result ? std::string("ok") : result.error().message();
}

// The key-path spends of the published BIP 341 vectors. The sub-hashes are the same as BIP 341's;
// the message of an input signed with hash type 0x00 or 0x01 is the published one behind the
// 4-byte network value, and the published signature, made over the message without that prefix,
// verifies against the published hash with the output key.
TEST(TaprootSigHash, PublishedKeyPathVectors) {
  auto text = crypto::testing::ReadVectorFile("bip341-wallet.json");
  // Without the folder the test is skipped, not failed, so a passing run alone does not show that
  // the vectors were checked.
  if (!text) GTEST_SKIP() << "vectors folder not found at " << DVNT_VECTORS_DIR;
  const auto doc = nlohmann::json::parse(*text);
  for (const auto& spending : doc.at("keyPathSpending")) {
    const auto& given = spending.at("given");
    // The fully signed form carries the marker and flag this node's decoder expects; the
    // signature hashes do not look at scriptSigs or witnesses.
    auto decoded = primitives::DeserializeTx(
        Hex(spending.at("auxiliary").at("fullySignedTx").get<std::string>()));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const Transaction& tx = decoded->Tx;
    std::vector<Bytes> scripts;
    std::vector<int64_t> values;
    for (const auto& utxo : given.at("utxosSpent")) {
      scripts.push_back(Hex(utxo.at("scriptPubKey").get<std::string>()));
      values.push_back(utxo.at("amountSats").get<int64_t>());
    }
    // The views point into scripts, so they are made once it is complete, and scripts has to
    // outlive them.
    const std::vector<ByteView> views(scripts.begin(), scripts.end());
    ASSERT_EQ(views.size(), tx.Inputs.size());

    // The sub-hash checks come first, so the messages further down are made with a cache that has
    // already been asked about these spent outputs.
    SigHashCache cache(tx);
    const auto& inter = spending.at("intermediary");
    EXPECT_EQ(ToHex(cache.ShaPrevouts()), inter.at("hashPrevouts").get<std::string>());
    EXPECT_EQ(ToHex(cache.Spent(views, values).Amounts),
              inter.at("hashAmounts").get<std::string>());
    EXPECT_EQ(ToHex(cache.Spent(views, values).ScriptPubKeys),
              inter.at("hashScriptPubkeys").get<std::string>());
    EXPECT_EQ(ToHex(cache.ShaSequences()), inter.at("hashSequences").get<std::string>());
    EXPECT_EQ(ToHex(cache.ShaOutputs()), inter.at("hashOutputs").get<std::string>());

    int checked = 0;
    for (const auto& input : spending.at("inputSpending")) {
      const size_t index = input.at("given").at("txinIndex").get<size_t>();
      const auto hashType = input.at("given").at("hashType").get<int>();
      SCOPED_TRACE(fmt::format("input {}, hash type 0x{:02x}", index, hashType));
      const auto type = static_cast<uint8_t>(hashType);
      // Types 0x00 and 0x01 both cover all inputs and all outputs. Any other type, such as 0x81,
      // must be refused by number, so the vectors' remaining inputs serve as error cases.
      if (hashType > 0x01) {
        EXPECT_EQ(Message(CalcTaprootKeySpendSigHash(tx, index, views, values, type, kMainnetNet)),
                  fmt::format("taproot sighash: unsupported hash type 0x{:02x}", hashType & 0xFF));
        continue;
      }
      ++checked;
      const Bytes published = Hex(input.at("intermediary").at("sigMsg").get<std::string>());
      const Bytes publishedHash = Hex(input.at("intermediary").at("sigHash").get<std::string>());
      // Ties the published message to the published hash first, without the code under test, so a
      // mismatch further down points at the message builder and not at the tagged hash or the
      // vector file.
      EXPECT_EQ(ToHex(crypto::TaggedHash("TapSighash", published)), ToHex(publishedHash));
      const Bytes witness = Hex(input.at("expected").at("witness")[0].get<std::string>());
      // Skips OP_1 and the push byte 0x20; the other 32 bytes of the script are the x-only output
      // key.
      auto outputKey = ByteView(scripts[index]).subspan(2);
      // A type 0x01 signature is 65 bytes long with the type last; the signature proper is the
      // first 64.
      EXPECT_TRUE(crypto::SchnorrVerify(outputKey, publishedHash, ByteView(witness).first(64)));

      for (uint32_t net : {kMainnetNet, kTestnetNet}) {
        // The cast gives both list elements one type, which the loop needs, since nullptr has a
        // type of its own.
        for (SigHashCache* c : {static_cast<SigHashCache*>(nullptr), &cache}) {
          auto msg = TaprootKeySpendSigMsg(tx, index, views, values, type, net, c);
          ASSERT_TRUE(msg.has_value()) << msg.error().message();
          EXPECT_EQ(ToHex(*msg), ToHex(Cat(NetPrefix(net), published)));
          auto hash = CalcTaprootKeySpendSigHash(tx, index, views, values, type, net, c);
          ASSERT_TRUE(hash.has_value()) << hash.error().message();
          // The hash must cover the message with its network prefix, so it differs from the
          // published hash and between the two networks.
          EXPECT_EQ(*hash, crypto::TaggedHash("TapSighash", *msg));
        }
      }
    }
    // The count rises once per input, not per network or cache. It keeps the loop from passing
    // when the type filter has let nothing through.
    EXPECT_EQ(checked, 2);  // the vectors' inputs 3 (type 0x01) and 4 (type 0x00)
  }
}

// A transaction whose every field shows in the messages: three inputs, two outputs.
class TaprootSigHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Four different bytes, so a wrong byte order would show: the message has 04 03 02 01.
    tx_.Version = 0x01020304;
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA1), 0}, {}, 0xFFFFFFFE, {}});
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA2), 0x0607}, {}, 0x11223344, {}});
    // The one input with a scriptSig. The expected messages hold no trace of it, although this is
    // the input they are made for.
    tx_.Inputs.push_back(TxInput{OutPoint{Filled(0xA3), 1}, Bytes{0x51}, 5, {}});
    tx_.Outputs.push_back(TxOutput{11000, Bytes{0x51, 0x01, 0x02}});
    tx_.Outputs.push_back(TxOutput{900, Bytes(300, 0x6A)});
    tx_.LockTime = 0x0A0B0C0D;
    // Script lengths 34, 3 and 253. The last is the smallest that needs the three-byte CompactSize
    // form, fd fd 00.
    scripts_ = {Cat(Bytes{0x51, 0x20}, Filled(0x07)), Bytes{0x00, 0x14, 0x01}, Bytes(253, 0x52)};
    // 2^40 does not fit in 32 bits, so an amount cut to four bytes would come out as zero.
    values_ = {5000, int64_t{1} << 40, 1};
    for (const Bytes& s : scripts_) views_.push_back(s);
  }

  Transaction tx_;
  std::vector<Bytes> scripts_;
  std::vector<ByteView> views_;
  std::vector<int64_t> values_;
};

// Both messages written out byte by byte, the script spend as the key spend's first 174 bytes and
// its own tail.
TEST_F(TaprootSigHashTest, MessagesByteForByte) {
  // Each outpoint is the txid and a four-byte index, 36 bytes, so the three inputs give 108.
  Bytes prevouts;
  for (const auto& in : tx_.Inputs) {
    Append(prevouts, in.PreviousOutput.TxID);
    AppendLE(prevouts, in.PreviousOutput.Index);
  }
  // 5000 is 0x1388, written as 88 13 and six zero bytes; 2^40 sets only the sixth byte.
  const Bytes amounts =
      Hex("8813000000000000"
          "0000000000010000"
          "0100000000000000");
  // Each script carries its length in front, 0x22 being 34. Without lengths, bytes could move from
  // one script to the next and leave the hash unchanged.
  Bytes spks = Cat(Hex("22"), scripts_[0]);
  spks = Cat(spks, Cat(Hex("03"), scripts_[1]));
  spks = Cat(spks, Cat(Hex("fdfd00"), scripts_[2]));
  const Bytes sequences =
      Hex("feffffff44332211"
          "05000000");
  // 11000 is 0x2af8 and 900 is 0x384, each in eight bytes. The second script's length of 300 is
  // 0x012c, written fd 2c 01.
  Bytes outputs = Cat(Hex("f82a000000000000"
                          "03"
                          "510102"),
                      Hex("8403000000000000"
                          "fd2c01"));
  outputs = Cat(outputs, Bytes(300, 0x6A));

  // Network, epoch byte 0x00, hash type, version and lock time: 4 + 1 + 1 + 4 + 4 = 14 bytes. The
  // five 32-byte hashes appended next bring this to 174.
  Bytes common =
      Hex("544e5644"
          "00"
          "01"
          "04030201"
          "0d0c0b0a");
  for (const Bytes& part : {prevouts, amounts, spks, sequences, outputs}) {
    Append(common, crypto::SHA256(part));
  }
  // Spend type 0, meaning key path without annex, and input index 2 in four bytes: 174 + 5 = 179.
  const Bytes key = Cat(common, Hex("00"
                                    "02000000"));
  const Hash leaf = Filled(0x5C);
  // Spend type 2 marks the tapscript extension without annex. Behind the index come the leaf hash,
  // key version 0 and ffffffff, which says that no OP_CODESEPARATOR was executed: 174 + 5 + 32 + 1
  // + 4 = 216.
  const Bytes script = Cat(Cat(common, Hex("02"
                                           "02000000")),
                           Cat(leaf, Hex("00"
                                         "ffffffff")));
  ASSERT_EQ(key.size(), kTaprootKeySpendMsgSize);
  ASSERT_EQ(script.size(), kTapScriptMsgSize);

  auto gotKey = TaprootKeySpendSigMsg(tx_, 2, views_, values_, 0x01, kMainnetNet);
  ASSERT_TRUE(gotKey.has_value()) << gotKey.error().message();
  EXPECT_EQ(ToHex(*gotKey), ToHex(key));
  auto gotScript = TapScriptSigMsg(tx_, 2, views_, values_, 0x01, leaf, kMainnetNet);
  ASSERT_TRUE(gotScript.has_value()) << gotScript.error().message();
  EXPECT_EQ(ToHex(*gotScript), ToHex(script));
  EXPECT_EQ(CalcTaprootKeySpendSigHash(tx_, 2, views_, values_, 0x01, kMainnetNet).value(),
            crypto::TaggedHash("TapSighash", key));
  EXPECT_EQ(CalcTapScriptSigHash(tx_, 2, views_, values_, 0x01, leaf, kMainnetNet).value(),
            crypto::TaggedHash("TapSighash", script));

  // A one-input, one-output transaction gives the same sizes.
  Transaction one;
  one.Inputs.push_back(tx_.Inputs[0]);
  one.Outputs.push_back(tx_.Outputs[0]);
  const std::vector<ByteView> oneScript = {views_[0]};
  const std::vector<int64_t> oneValue = {values_[0]};
  // Lists of any length enter as 32-byte hashes, which is why the size does not grow with inputs
  // or outputs.
  EXPECT_EQ(TaprootKeySpendSigMsg(one, 0, oneScript, oneValue, 0x00, kTestnetNet)->size(), 179u);
  EXPECT_EQ(TapScriptSigMsg(one, 0, oneScript, oneValue, 0x00, leaf, kTestnetNet)->size(), 216u);
}

// Every input's spent output, the hash type, the network, the input and the leaf are committed to.
TEST_F(TaprootSigHashTest, EveryCommittedFieldChangesBothHashes) {
  const Hash leaf = Filled(0x5C);
  auto both = [&](const Transaction& tx, size_t index, const std::vector<ByteView>& scripts,
                  const std::vector<int64_t>& values, uint8_t type, const Hash& leafHash,
                  uint32_t net) {
    // value() throws on an error, so a refused call cannot pass for a changed hash.
    return std::make_pair(
        CalcTaprootKeySpendSigHash(tx, index, scripts, values, type, net).value(),
        CalcTapScriptSigHash(tx, index, scripts, values, type, leafHash, net).value());
  };
  const auto base = both(tx_, 0, views_, values_, 0x00, leaf, kMainnetNet);
  std::vector<std::pair<std::string, std::pair<Hash, Hash>>> variants;
  // Input 0 is the one signed throughout this loop, so rounds 1 and 2 show that the outputs spent
  // by other inputs count too.
  for (size_t k = 0; k < values_.size(); ++k) {
    auto values = values_;
    values[k] += 1;
    variants.push_back(
        {fmt::format("spent value {}", k), both(tx_, 0, views_, values, 0x00, leaf, kMainnetNet)});
    auto scripts = views_;
    // The view put into scripts points at this local copy. That holds because both hashes are
    // computed before the round ends and the copy goes away.
    Bytes other(scripts_[k]);
    other.back() ^= 0x01;
    scripts[k] = other;
    variants.push_back({fmt::format("spent script {}", k),
                        both(tx_, 0, scripts, values_, 0x00, leaf, kMainnetNet)});
  }
  variants.push_back({"hash type 0x01", both(tx_, 0, views_, values_, 0x01, leaf, kMainnetNet)});
  variants.push_back({"network", both(tx_, 0, views_, values_, 0x00, leaf, kTestnetNet)});
  variants.push_back({"input index", both(tx_, 1, views_, values_, 0x00, leaf, kMainnetNet)});
  Transaction seq = tx_;
  // Changes input 2's sequence from 5 to 4 while input 0 is signed.
  seq.Inputs[2].Sequence ^= 1;
  variants.push_back(
      {"another input's sequence", both(seq, 0, views_, values_, 0x00, leaf, kMainnetNet)});
  for (const auto& [name, hashes] : variants) {
    SCOPED_TRACE(name);
    EXPECT_NE(hashes.first, base.first);
    EXPECT_NE(hashes.second, base.second);
  }
  // Only the script-path hash is compared, since the leaf hash is not part of the key-path
  // message.
  EXPECT_NE(both(tx_, 0, views_, values_, 0x00, Filled(0x5D), kMainnetNet).second, base.second);
}

TEST_F(TaprootSigHashTest, ErrorsInCheckOrder) {
  const Hash leaf = Filled(0x5C);
  const std::vector<ByteView> twoScripts(views_.begin(), views_.begin() + 2);
  const std::vector<int64_t> twoValues(values_.begin(), values_.begin() + 2);
  // The lists hold views into the fixture's scripts, not copies. The text in want follows a prefix
  // that depends on the function called: "taproot sighash: " or "tapscript sighash: ".
  struct Case {
    std::string name;
    size_t index;
    std::vector<ByteView> scripts;
    std::vector<int64_t> values;
    uint8_t type;
    std::string want;  // after the prefix
  };
  // Faults are stacked to show the order: index first, then list lengths, then hash type. The
  // first case has all three wrong and must report the index.
  const std::vector<Case> cases = {
      {"index past the inputs, all else wrong too", 3, twoScripts, twoValues, 0x02,
       "input index 3 out of range"},
      {"scripts one short, bad type too", 0, twoScripts, values_, 0x02,
       "prevout vectors must match input count"},
      {"values one short", 2, views_, twoValues, 0x00, "prevout vectors must match input count"},
      {"hash type 0x02", 0, views_, values_, 0x02, "unsupported hash type 0x02"},
      {"hash type 0x81", 0, views_, values_, 0x81, "unsupported hash type 0x81"},
      {"hash type 0xff", 0, views_, values_, 0xFF, "unsupported hash type 0xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        Message(CalcTaprootKeySpendSigHash(tx_, c.index, c.scripts, c.values, c.type, kMainnetNet)),
        "taproot sighash: " + c.want);
    EXPECT_EQ(
        Message(TaprootKeySpendSigMsg(tx_, c.index, c.scripts, c.values, c.type, kMainnetNet)),
        "taproot sighash: " + c.want);
    EXPECT_EQ(
        Message(CalcTapScriptSigHash(tx_, c.index, c.scripts, c.values, c.type, leaf, kMainnetNet)),
        "tapscript sighash: " + c.want);
  }
}

// One cache shared by all inputs gives the answers each input gets alone; a cache built for another
// transaction is ignored, and one asked about other spent outputs works them out afresh.
TEST_F(TaprootSigHashTest, SharedCacheChangesNoResult) {
  const Hash leaf = Filled(0x5C);
  SigHashCache cache(tx_);
  Transaction other = tx_;
  // The two transactions differ in one output value only, so using the foreign cache's output hash
  // would give a wrong result and be noticed.
  other.Outputs[0].Value += 1;
  SigHashCache otherCache(other);
  for (size_t k = 0; k < tx_.Inputs.size(); ++k) {
    SCOPED_TRACE(k);
    for (uint8_t type : {0x00, 0x01}) {
      // The reference values are computed without a cache, so both caches are measured against an
      // independent answer.
      const Hash key =
          CalcTaprootKeySpendSigHash(tx_, k, views_, values_, type, kMainnetNet).value();
      const Hash script =
          CalcTapScriptSigHash(tx_, k, views_, values_, type, leaf, kMainnetNet).value();
      for (SigHashCache* c : {&cache, &otherCache}) {
        EXPECT_EQ(CalcTaprootKeySpendSigHash(tx_, k, views_, values_, type, kMainnetNet, c).value(),
                  key);
        EXPECT_EQ(CalcTapScriptSigHash(tx_, k, views_, values_, type, leaf, kMainnetNet, c).value(),
                  script);
      }
    }
  }
  auto values = values_;
  // The cache has by now served the original values for all inputs. Reusing its amounts hash here
  // would give the old result instead of the one for value 7.
  values[1] = 7;
  EXPECT_EQ(CalcTaprootKeySpendSigHash(tx_, 0, views_, values, 0x00, kMainnetNet, &cache).value(),
            CalcTaprootKeySpendSigHash(tx_, 0, views_, values, 0x00, kMainnetNet).value());
}

}  // namespace
}  // namespace dvnt::chain
