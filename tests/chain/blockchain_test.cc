// Opening the chain, its reads, chain work and the difficulty the chain expects.
#include "chain/blockchain.h"

#include <gtest/gtest.h>

#include "chain/chain_work.h"
#include "consensus/compact.h"
#include "consensus/lwma.h"
#include "primitives/script.h"
#include "storage/keys.h"
#include "test_chain.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using testing::TestChain;

// Opens the same directory twice: the first start has to store a complete genesis block, the
// second has to find it again. The damaged tip at the end shows that opening reports a bad record
// instead of starting over.
TEST(BlockchainOpenTest, FirstStartWritesGenesisThenReopens) {
  ChainParams params = TestnetParams();
  testing::TempDir dir("open");
  Hash genesis_hash;
  {
    auto db = storage::OpenStore(dir.str()).value();
    auto chain = Blockchain::NewBlockchain(params, *db).value();
    primitives::Block genesis = GenesisBlock(params);
    genesis_hash = genesis.Header.Hash();
    EXPECT_EQ(chain->BestHeight(), 0u);
    EXPECT_EQ(chain->BestHash(), genesis_hash);
    EXPECT_EQ(params.GenesisHash, genesis_hash);
    // Genesis needs the same set of records that later reads look up by hash or height, including
    // its filter, work and undo data, so each key is checked on its own and printed in hex when
    // absent.
    for (const Bytes& key :
         {storage::keys::Tip(), storage::keys::Height(0), storage::keys::Block(genesis_hash),
          storage::keys::BlockTxs(genesis_hash), storage::keys::Filter(genesis_hash),
          storage::keys::FilterHeader(genesis_hash), storage::keys::ChainWork(genesis_hash),
          storage::keys::Undo(genesis_hash), storage::keys::Tx(genesis.Txs[0]->TxID())}) {
      EXPECT_TRUE(db->Has(key).value()) << util::ToHex(key);
    }
    std::vector<UTXO> utxos;
    // Unspent outputs share the prefix "u/", so the scan counts them all: genesis must leave
    // exactly one, its coinbase output.
    ASSERT_TRUE(db->ForEachWithPrefix(AsBytes("u/"), [&](ByteView, ByteView v) -> Status {
                    utxos.push_back(DeserializeUTXO(v).value());
                    return {};
                  }).has_value());
    ASSERT_EQ(utxos.size(), 1u);
    EXPECT_EQ(utxos[0].TxID, genesis.Txs[0]->TxID());
    EXPECT_EQ(utxos[0].Index, 0u);
    EXPECT_EQ(utxos[0].Value, 5'000'000'000);
    EXPECT_EQ(utxos[0].Height, 0u);
    EXPECT_TRUE(utxos[0].IsCoinbase);
    EXPECT_EQ(utxos[0].Script, primitives::P2PKHScript(Hash20{}));
    EXPECT_EQ(chain->ChainWork(genesis_hash), 2);
    EXPECT_EQ(chain->GetBlock(genesis_hash).value(), genesis);
    (void)db->Close();
  }
  {
    // Fresh parameters and a reopened store mean that nothing held in memory by the first scope
    // can supply the expected tip.
    ChainParams again = TestnetParams();
    auto db = storage::OpenStore(dir.str()).value();
    auto chain = Blockchain::NewBlockchain(again, *db).value();
    EXPECT_EQ(chain->BestHeight(), 0u);
    EXPECT_EQ(chain->BestHash(), genesis_hash);
    EXPECT_EQ(again.GenesisHash, genesis_hash);

    // One byte short of a 32-byte hash, so the length check must fail before the value is used as
    // a tip.
    ASSERT_TRUE(db->Put(storage::keys::Tip(), Bytes(31, 1)).has_value());
    auto bad = Blockchain::NewBlockchain(again, *db);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid tip hash length: 31");
    (void)db->Close();
  }
}

TEST(BlockchainOpenTest, ParameterHelpers) {
  // The two networks' magic bytes differ only in the case of the last two letters, so both are
  // spelled out.
  EXPECT_EQ(MainnetParams().MagicBytes(), (std::array<uint8_t, 4>{'D', 'V', 'N', 'T'}));
  EXPECT_EQ(TestnetParams().MagicBytes(), (std::array<uint8_t, 4>{'D', 'V', 'n', 't'}));
  EXPECT_TRUE(TestnetParams().AdminScript().empty());
  EXPECT_EQ(TestnetParams().GenesisScript(), primitives::P2PKHScript(Hash20{}));

  const ChainParams& main = MainnetParams();
  Bytes admin = main.AdminScript();
  ASSERT_TRUE(primitives::IsP2PKHScript(admin));
  EXPECT_EQ(main.GenesisScript(), admin);
  EXPECT_EQ(main.AdminAddress, main.GenesisAddress);
  EXPECT_EQ(main.AdminAddress.front(), 'M');  // version 50
  // Either condition alone switches the admin output off: a fee of zero with a good address here,
  // an address that does not parse below. Both give an empty script rather than an error.
  ChainParams no_fee = main;
  no_fee.AdminFeeAtoms = 0;
  EXPECT_TRUE(no_fee.AdminScript().empty());
  ChainParams bad_address = main;
  bad_address.AdminAddress = "not-an-address";
  EXPECT_TRUE(bad_address.AdminScript().empty());
  // Built-in seeds never leave this machine.
  for (const auto& seed : main.SeedPeers) {
    // Names under .invalid are reserved never to resolve, and 127.x addresses are loopback. The
    // rfind call with position 0 is a prefix test.
    EXPECT_TRUE(seed.find(".invalid:9333") != std::string::npos || seed.rfind("127.", 0) == 0)
        << seed;
  }
}

// Reads add context to the storage error as it passes up. The test pins both halves: the message
// names what was looked up, and Is still matches ErrKeyNotFound, so callers can tell a missing
// block from a failed read.
TEST(BlockchainReadTest, MissingBlocksMatchKeyNotFound) {
  TestChain tc;
  Hash unknown{};
  unknown[0] = 0xAB;
  auto header = tc.chain().GetBlockHeader(unknown);
  ASSERT_FALSE(header.has_value());
  EXPECT_TRUE(Is(header.error(), storage::ErrKeyNotFound));
  EXPECT_EQ(header.error().message(),
            "get block header " + util::ToHex(unknown) + ": key not found");
  EXPECT_TRUE(Is(tc.chain().GetBlock(unknown).error(), storage::ErrKeyNotFound));
  auto at = tc.chain().GetBlockHashAtHeight(7);
  EXPECT_EQ(at.error().message(), "get block hash at height 7: key not found");
  EXPECT_TRUE(Is(at.error(), storage::ErrKeyNotFound));
}

TEST(ChainWorkTest, WorkOfBitsAndItsStoredForm) {
  // Work is 2^256 / (target + 1), rounded down. The target of 0x207fffff lies just under 2^255,
  // which gives 2; that of 0x1d00ffff is 0xffff * 2^208, which gives 2^32 + 2^16 + 1 = 4295032833.
  EXPECT_EQ(compactWork(0x207fffff), 2);
  EXPECT_EQ(compactWork(0x1d00ffff), mpz_class("4295032833"));
  EXPECT_EQ(compactWork(0x1d000000), 0);  // zero mantissa
  EXPECT_EQ(compactWork(0x1d800001), 0);  // negative
  // The stored form is big-endian without leading zeros, so zero takes no bytes at all and an
  // empty value must decode to 0.
  EXPECT_EQ(EncodeWork(0), Bytes{});
  EXPECT_EQ(EncodeWork(256), (Bytes{0x01, 0x00}));
  EXPECT_EQ(DecodeWork(Bytes{}), 0);
  EXPECT_EQ(DecodeWork(Bytes{0x01, 0x00}), 256);
  mpz_class big("123456789012345678901234567890");
  EXPECT_EQ(DecodeWork(EncodeWork(big)), big);
}

TEST(ChainDifficultyTest, ExpectedBitsByHeight) {
  TestChain tc;
  const ChainParams& p = tc.params();
  Blockchain& chain = tc.chain();
  // Height 0 has no parent, so a null one is accepted here.
  EXPECT_EQ(chain.calcExpectedBits(0, nullptr, 0).value(), p.GenesisBits);

  // 61 blocks spaced exactly one block time apart: heights up to 60 use the limit, then the
  // retarget runs over the headers of heights 0 to 60.
  primitives::BlockHeader parent = chain.BestHeader();
  // Starting with the genesis header makes the index equal to the height: headers[60] is the
  // header of height 60.
  std::vector<primitives::BlockHeader> headers{parent};
  for (int i = 1; i <= 61; ++i) {
    // The pointer and the lambda both refer to the last element of headers, so the block must be
    // finished before push_back, which may move the elements.
    primitives::Block b = tc.BuildBlock({}, &headers.back(), [&](primitives::Block& blk) {
      blk.Header.Timestamp = headers.back().Timestamp + p.BlockTime;
      blk.Header.Bits = p.PowLimitBits;
    });
    ASSERT_TRUE(chain.ProcessBlock(b).has_value()) << i;
    headers.push_back(b.Header);
  }
  EXPECT_EQ(chain.calcExpectedBits(60, &headers[59], headers[59].Timestamp + 1).value(),
            p.PowLimitBits);
  // The 61 headers of heights 0 to 60 span 60 block intervals; the header of height 61 is left out
  // because it is the one being computed.
  uint32_t lwma = consensus::NextRequiredBitsLWMA(std::span(headers).subspan(0, 61), p.BlockTime,
                                                  p.PowLimitBits);
  EXPECT_EQ(chain.calcExpectedBits(61, &headers[60], headers[60].Timestamp + p.BlockTime).value(),
            lwma);

  // The minimum-difficulty rule: exactly two block times later still retargets; one more second
  // allows the limit.
  const auto& h99 = headers[60];
  // The window expected is the 61 headers ending at the parent passed in, which has height 60
  // although the height argument is 100.
  EXPECT_EQ(chain.calcExpectedBits(100, &h99, h99.Timestamp + 2 * p.BlockTime).value(),
            consensus::NextRequiredBitsLWMA(std::span(headers).subspan(0, 61), p.BlockTime,
                                            p.PowLimitBits));
  EXPECT_EQ(chain.calcExpectedBits(100, &h99, h99.Timestamp + 2 * p.BlockTime + 1).value(),
            p.PowLimitBits);

  // Asking for 61 headers from height 5 yields the six that exist, heights 0 to 5 in ascending
  // order: the walk ends at genesis without an error.
  auto window = chain.fetchPrevHeaderWindow(&headers[5], 61).value();
  ASSERT_EQ(window.size(), 6u);
  for (size_t i = 0; i < window.size(); ++i) EXPECT_EQ(window[i].Height, i);
  EXPECT_TRUE(chain.fetchPrevHeaderWindow(nullptr, 5).value().empty());
  EXPECT_TRUE(chain.fetchPrevHeaderWindow(&headers[5], 0).value().empty());

  primitives::BlockHeader orphan = headers[5];
  // Flipping a byte makes the parent hash one that is not stored. The header passed in counts as
  // the first of the three, so the walk fails on its next step, and the message gives the height
  // it had reached.
  orphan.PreviousHash[0] ^= 0xFF;
  auto broken = chain.fetchPrevHeaderWindow(&orphan, 3);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().rfind("walk prev from height 5: get block header ", 0), 0u);
}

TEST(ChainDifficultyTest, NextBitsOnTheTip) {
  {
    // The testnet chain's blocks are in the past, so the wall-clock minimum-difficulty rule gives
    // the limit.
    TestChain tc;
    EXPECT_EQ(tc.chain().CalcNextBits().value(), tc.params().PowLimitBits);
  }
  // Without that rule the tip height decides: the limit up to a tip of height 59, the retarget
  // from 60 on. Blocks at half the target spacing make the retarget differ from the limit.
  ChainParams params = TestnetParams();
  params.AllowMinDifficultyBlocks = false;
  TestChain tc(params);
  for (int i = 0; i < 60; ++i) {
    primitives::BlockHeader parent = tc.chain().BestHeader();
    primitives::Block b = tc.BuildBlock({}, &parent, [&](primitives::Block& blk) {
      blk.Header.Timestamp = parent.Timestamp + 60;
      // Each block takes the bits the chain itself expects for its height and parent, so that it
      // is accepted whichever rule applies.
      blk.Header.Bits =
          tc.chain().calcExpectedBits(blk.Header.Height, &parent, blk.Header.Timestamp).value();
    });
    ASSERT_TRUE(tc.chain().ProcessBlock(b).has_value());
    // The next block after tip 59 has height 60, the last that uses the limit. The loop ends with
    // tip 60, so the checks below cover the first retarget.
    if (tc.chain().BestHeight() == 59) {
      EXPECT_EQ(tc.chain().CalcNextBits().value(), params.PowLimitBits);
    }
  }
  primitives::BlockHeader tip = tc.chain().BestHeader();
  uint32_t next = tc.chain().CalcNextBits().value();
  EXPECT_NE(next, params.PowLimitBits);
  // CalcNextBits is given no time, whereas this call passes a fixed one; they agree only if the
  // new block's own timestamp stays out of the retarget.
  EXPECT_EQ(next, tc.chain().calcExpectedBits(61, &tip, tip.Timestamp + 60).value());
}

}  // namespace
}  // namespace dvnt::chain
