// Index entries written beside every main-chain block, in the same batch: the transaction index
// ("tx/" + txid -> block hash) and the address index ("ai/" + address hash + height + txid, empty
// value). Entries are only ever added.
#pragma once

#include <optional>
#include <span>

#include "primitives/block.h"
#include "storage/db.h"
#include "util/bytes.h"

namespace dvnt::chain {

// The 20-byte address hash of an output script: the key hash of P2PKH and P2WPKH, Hash160 of the
// output key of P2TR; nullopt for any other script.
std::optional<Hash20> AddressHashOfScript(ByteView script);

// Puts one "tx/" entry per transaction of the block, naming blockHash. txids are the block's
// transaction ids in block order.
void indexBlockTransactions(storage::Batch& batch, std::span<const Hash> txids,
                            const Hash& blockHash);

// Puts one "ai/" entry per output that pays an address, at the block's height.
void indexBlockAddresses(storage::Batch& batch, const primitives::Block& block,
                         std::span<const Hash> txids);

}  // namespace dvnt::chain
