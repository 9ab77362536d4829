#include "cli/payment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "chain/params.h"
#include "chain/script.h"
#include "chain/sign.h"
#include "crypto/hash.h"
#include "primitives/script.h"

namespace dvnt::cli {
namespace {

crypto::KeyPair TestKey() {
  crypto::PrivateKey priv{};
  priv[31] = 7;
  return {priv, crypto::PubKeyFromPrivKey(priv).value()};
}

// Outputs of the key with the given values at distinct outpoints, paying script.
std::vector<Spendable> Coins(const std::vector<int64_t>& values, const Bytes& script) {
  std::vector<Spendable> coins;
  for (size_t i = 0; i < values.size(); ++i) {
    Spendable s;
    s.outPoint.TxID[0] = static_cast<uint8_t>(i + 1);
    s.outPoint.Index = static_cast<uint32_t>(i);
    s.value = values[i];
    s.script = script;
    coins.push_back(std::move(s));
  }
  return coins;
}

// Every input's script passes the node's own script check against the coin it spends.
void ExpectInputsVerify(const primitives::Transaction& tx, const std::vector<Spendable>& coins,
                        uint32_t net) {
  std::vector<ByteView> scripts;
  std::vector<int64_t> values;
  for (const auto& in : tx.Inputs) {
    for (const auto& c : coins) {
      if (c.outPoint == in.PreviousOutput) {
        scripts.push_back(c.script);
        values.push_back(c.value);
      }
    }
  }
  ASSERT_EQ(scripts.size(), tx.Inputs.size());
  for (size_t i = 0; i < tx.Inputs.size(); ++i) {
    auto st = chain::ExecuteScript(tx.Inputs[i].ScriptSig, scripts[i], tx, i, values[i], scripts,
                                   values, net);
    EXPECT_TRUE(st.has_value()) << "input " << i << ": " << st.error().message();
  }
}

int64_t OutputTotal(const primitives::Transaction& tx) {
  int64_t sum = 0;
  for (const auto& o : tx.Outputs) sum += o.Value;
  return sum;
}

TEST(PaymentTest, SelectsLargestFirstPaysTheSignedSizeAndReturnsChange) {
  const crypto::KeyPair key = TestKey();
  const Hash20 own = crypto::Hash160(key.PubKey);
  const Bytes p2pkh = primitives::P2PKHScript(own);
  const Bytes dest = primitives::P2PKHScript(Hash20{0xAB});
  struct Case {
    const char* name;
    chain::ChainParams params;
    Bytes script;  // what the key's coins pay
    std::vector<int64_t> values;
    int64_t amount;
    int64_t rate;
    size_t inputs;  // how many coins it takes
    bool change;    // whether a change output is made
  };
  const Case cases[] = {
      {"one coin with change",
       chain::TestnetParams(),
       p2pkh,
       {1'000, 50'000, 3'000},
       20'000,
       1,
       1,
       true},
      {"two coins", chain::TestnetParams(), p2pkh, {30'000, 25'000, 100}, 40'000, 2, 2, true},
      {"dust change goes to the fee", chain::TestnetParams(), p2pkh, {10'300}, 10'000, 1, 1, false},
      {"witness coins",
       chain::TestnetParams(),
       chain::P2WPKHScript(own),
       {70'000},
       10'000,
       5,
       1,
       true},
      {"administration fee",
       chain::MainnetParams(),
       p2pkh,
       {5'000'000'000},
       123'456'789,
       3,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto coins = Coins(c.values, c.script);
    auto pay = BuildPayment(coins, key, dest, c.amount, c.rate, c.params);
    ASSERT_TRUE(pay.has_value()) << pay.error().message();
    const primitives::Transaction& tx = pay->tx;
    ASSERT_EQ(tx.Inputs.size(), c.inputs);
    int64_t in = 0;
    for (const auto& i : tx.Inputs) {
      for (const auto& coin : coins) {
        if (coin.outPoint == i.PreviousOutput) in += coin.value;
      }
    }
    EXPECT_EQ(pay->fee, in - OutputTotal(tx));
    EXPECT_GE(pay->fee, VirtualSize(tx) * c.rate);
    ExpectInputsVerify(tx, coins, c.params.Net);

    EXPECT_EQ(tx.Outputs[0].Value, c.amount);
    EXPECT_EQ(tx.Outputs[0].ScriptPubKey, dest);
    size_t next = 1;
    const Bytes admin = c.params.AdminScript();
    if (!admin.empty()) {
      ASSERT_GT(tx.Outputs.size(), next);
      EXPECT_EQ(tx.Outputs[next].Value, c.params.AdminFeeAtoms);
      EXPECT_EQ(tx.Outputs[next].ScriptPubKey, admin);
      ++next;
    }
    if (c.change) {
      ASSERT_EQ(tx.Outputs.size(), next + 1);
      EXPECT_EQ(tx.Outputs[next].ScriptPubKey, p2pkh);
      EXPECT_EQ(tx.Outputs[next].Value, pay->change);
      // With change, the fee is what the size asks for, give or take a signature byte.
      EXPECT_LE(pay->fee, (VirtualSize(tx) + 2) * c.rate);
    } else {
      EXPECT_EQ(tx.Outputs.size(), next);
      EXPECT_EQ(pay->change, 0);
    }
  }
}

// Coins that fall short of amount plus the fee with change, but cover the fee without it, pay
// without change: a key can be emptied to the atom.
TEST(PaymentTest, EmptiesAKeyWithoutChange) {
  const crypto::KeyPair key = TestKey();
  const Bytes p2pkh = primitives::P2PKHScript(crypto::Hash160(key.PubKey));
  const Bytes dest = primitives::P2PKHScript(Hash20{0xAB});
  const std::vector<int64_t> values(11, 5'000'000'000);
  const auto coins = Coins(values, p2pkh);
  const int64_t all = 11 * int64_t{5'000'000'000};
  for (int64_t fee : {1'690, 1'700, 1'720}) {
    SCOPED_TRACE(fee);
    auto pay = BuildPayment(coins, key, dest, all - fee, 1, chain::TestnetParams());
    ASSERT_TRUE(pay.has_value()) << pay.error().message();
    EXPECT_EQ(pay->tx.Inputs.size(), 11u);
    EXPECT_EQ(pay->tx.Outputs.size(), 1u);
    EXPECT_EQ(pay->fee, fee);
    EXPECT_GE(pay->fee, VirtualSize(pay->tx));
    ExpectInputsVerify(pay->tx, coins, chain::TestnetParams().Net);
  }
  // Short of even that: the error states the fee of the transaction without change (1,687 vbytes
  // with the longest signatures), not of one with change.
  auto short_by = BuildPayment(coins, key, dest, all - 1'600, 1, chain::TestnetParams());
  ASSERT_FALSE(short_by.has_value());
  EXPECT_THAT(short_by.error().message(), ::testing::HasSubstr("network fee 0.00001687)"));
}

TEST(PaymentTest, RefusesWhatTheCoinsCannotPay) {
  const crypto::KeyPair key = TestKey();
  const Bytes p2pkh = primitives::P2PKHScript(crypto::Hash160(key.PubKey));
  const Bytes dest = primitives::P2PKHScript(Hash20{0xAB});
  // Exactly the amount leaves nothing for the fee.
  auto short_by_fee =
      BuildPayment(Coins({60'000, 40'000}, p2pkh), key, dest, 100'000, 1, chain::TestnetParams());
  ASSERT_FALSE(short_by_fee.has_value());
  EXPECT_TRUE(
      short_by_fee.error().message().starts_with("insufficient funds: 0.00100000 DVNT spendable, "))
      << short_by_fee.error().message();
  // On a network with an administration fee, the fee output must be paid for too.
  auto short_by_admin =
      BuildPayment(Coins({10'000}, p2pkh), key, dest, 10'000, 1, chain::MainnetParams());
  ASSERT_FALSE(short_by_admin.has_value());
  EXPECT_NE(short_by_admin.error().message().find("administration fee 0.00000010"),
            std::string::npos)
      << short_by_admin.error().message();
  EXPECT_FALSE(BuildPayment({}, key, dest, 1, 1, chain::TestnetParams()).has_value());
  EXPECT_EQ(BuildPayment(Coins({10'000}, p2pkh), key, dest, 0, 1, chain::TestnetParams())
                .error()
                .message(),
            "amount must be positive");
  // More small coins than one transaction may hold are refused, not built into one the pool
  // would turn away.
  auto crowded = BuildPayment(Coins(std::vector<int64_t>(3000, 1'000), p2pkh), key, dest, 1'000'000,
                              1, chain::TestnetParams());
  ASSERT_FALSE(crowded.has_value());
  EXPECT_THAT(crowded.error().message(), ::testing::HasSubstr("too many for one transaction"));
  // A coin that pays another key is never signed as if it were the key's.
  auto foreign = BuildPayment(Coins({10'000}, primitives::P2PKHScript(Hash20{1})), key, dest, 1'000,
                              1, chain::TestnetParams());
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().message(), "input 0: script is neither P2PKH nor P2WPKH of the key");
}

}  // namespace
}  // namespace dvnt::cli
