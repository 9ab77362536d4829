// Hash functions for tables keyed by transaction ids and outpoints. Both arrive from peers (and the
// makers of blocks), who could otherwise pick them to pile into one bucket and turn every lookup
// into a walk; SipHash under a secret drawn once per process keeps the bucket of a key
// unpredictable. Safe from any thread.
#pragma once

#include <cstddef>

#include "primitives/transaction.h"
#include "util/bytes.h"

namespace dvnt::primitives {

// Keyed hash of a 32-byte transaction id.
struct TxIDHasher {
  size_t operator()(const dvnt::Hash& txid) const;
};

// Keyed hash of an outpoint: its transaction id and output index.
struct OutPointHasher {
  size_t operator()(const OutPoint& outpoint) const;
};

}  // namespace dvnt::primitives
