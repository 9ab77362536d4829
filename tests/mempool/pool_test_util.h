// Transactions of chosen shape and weight for the pool tests. The pools check only shape, so no
// input needs a signature or an existing output.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::mempool::testing {

using primitives::OutPoint;
using primitives::Transaction;
using primitives::TxInput;
using primitives::TxOutput;
using primitives::TxRef;

// A confirmed output of its own, distinct for every n.
inline OutPoint Coin(uint32_t n, uint32_t index = 0) {
  OutPoint o;
  o.TxID.fill(0xC0);
  for (size_t i = 0; i < 4; ++i) o.TxID[i] = static_cast<uint8_t>(n >> (8 * i));
  o.Index = index;
  return o;
}

// Output index of a pooled (or any) transaction.
inline OutPoint Out(const TxRef& tx, uint32_t index = 0) { return OutPoint{tx->TxID(), index}; }

// A transaction spending spends into `outputs` outputs of 1000 atoms, padded with witness items
// on its first input to exactly weight weight units. Every call gives a new txid, also for the
// same arguments.
inline TxRef TxOfWeight(const std::vector<OutPoint>& spends, size_t weight, size_t outputs = 1) {
  static uint32_t serial = 0;
  Transaction tx;
  tx.Version = 2;
  tx.LockTime = ++serial;  // in the base encoding, so in the txid
  for (const auto& o : spends) tx.Inputs.push_back(TxInput{o, {}, 0xFFFFFFFF, {}});
  for (size_t i = 0; i < outputs; ++i) tx.Outputs.push_back(TxOutput{1000, Bytes{0x51}});
  // Each step adds exactly one weight unit: a byte to an item, or a new empty item.
  std::vector<Bytes> items;
  while (tx.Weight() < weight) {
    if (items.empty() || items.back().size() == 252) {
      items.emplace_back();
    } else {
      items.back().push_back(0xAB);
    }
    tx.Inputs[0].Witness = items;
  }
  EXPECT_EQ(tx.Weight(), weight) << "shape too heavy for the weight asked";
  return std::make_shared<const Transaction>(std::move(tx));
}

// A transaction spending spend into one output, whose first input carries items empty witness
// items: the shape that makes memory per encoded byte the largest. Its arrays are sized exactly, as
// the decoder sizes them.
inline TxRef TxOfEmptyItems(const OutPoint& spend, size_t items) {
  Transaction tx;
  tx.Version = 2;
  tx.Inputs.push_back(TxInput{spend, {}, 0xFFFFFFFF, {}});
  tx.Outputs.push_back(TxOutput{1000, Bytes{0x51}});
  tx.Inputs[0].Witness.reserve(items, 0);
  for (size_t i = 0; i < items; ++i) tx.Inputs[0].Witness.push_back({});
  return std::make_shared<const Transaction>(std::move(tx));
}

inline TxRef TxOfVsize(const std::vector<OutPoint>& spends, int64_t vsize, size_t outputs = 1) {
  return TxOfWeight(spends, static_cast<size_t>(vsize) * 4, outputs);
}

}  // namespace dvnt::mempool::testing
