// The headers we know beyond the stored blocks: a tree in memory, keyed by hash, of headers whose
// parent is stored or in the tree, each checked as block acceptance checks a header before its
// body — proof of work against the bits expected on its own branch, height and parent link, its
// timestamp against the parent, the branch's median time past and the clock. Each node carries
// its height and cumulative work, so the best-work header, and the chain of bodies to fetch to
// reach it, are known before any body arrives.
//
// The tree holds at most a fixed number of headers, and at most half of them from any one source
// (the peer that sent them): when it is full, a new header takes the place of the weakest branch's
// last header when it carries more work, so that cheap branches cannot shut out the chain that
// leads. A block that becomes stored leaves it, and a block found invalid
// marks its descendants invalid. Not thread-safe: the peer server's message
// thread owns it. The chain is only read (headers and chain work by hash).
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/blockchain.h"
#include "primitives/block_header.h"
#include "primitives/keyed_hash.h"
#include "util/error.h"

namespace dvnt::network {

// A header failed its proof of work: its hash does not meet its own bits.
extern const Error ErrHeaderPoW;
// The first header of a batch builds on a block we do not know: no fault of the sender's (we may
// simply be behind), so nothing is kept and the sender is not blamed.
extern const Error ErrUnknownParent;

class HeaderTree {
 public:
  struct Node {
    primitives::BlockHeader header;
    Hash hash{};
    mpz_class work;          // cumulative, genesis included
    Node* parent = nullptr;  // null when the parent is stored (or was, when this node came in)
    std::vector<Node*> children;
    bool invalid = false;
    bool inBatch = false;                 // added by the Add under way (never made room for)
    const std::string* source = nullptr;  // the key of its sender's count
  };

  // What Add did with a batch.
  struct Added {
    size_t added = 0;          // headers new to the tree
    std::optional<Hash> last;  // the last header of the batch that is now known (tree or store)
    // The tree (or the source's share of it) reached its bound with nothing weaker to give way;
    // later headers were not looked at.
    bool full = false;
  };

  // chain must outlive the tree. maxHeaders bounds the nodes held at once.
  HeaderTree(const chain::Blockchain& chain, size_t maxHeaders);

  // Checks headers in order and adds the new ones; each must build on a stored block, a node, or
  // an earlier header of the batch. Headers already known are skipped. now is the clock (Unix
  // seconds) for the future limit. On the first failure nothing of the batch is kept and its
  // error comes back: ErrUnknownParent (wrapped) when the first new header's parent is unknown,
  // ErrHeaderPoW (wrapped) for a hash that misses its target, otherwise "header %x: %w" with the
  // rule's message — "headers do not connect", "builds on invalid block %x", block acceptance's
  // header messages, "bits %08x do not match expected %08x at height %d", "timestamp %d not
  // greater than median-time-past %d".
  // source names the sender, whose headers count against its share of the bound (none when
  // empty).
  Result<Added> Add(std::span<const primitives::BlockHeader> headers, int64_t now,
                    const std::string& source = {});

  // The node of hash, or null.
  const Node* Find(const Hash& hash) const;
  // The valid node with the most work (the first to reach it on ties), or null when none.
  const Node* Best() const { return best_; }
  size_t size() const { return nodes_.size(); }

  // The block of hash is stored now: its node leaves the tree and its children become roots.
  void Stored(const Hash& hash);
  // The block of hash failed validation: its node and every descendant are marked invalid and
  // never chosen as best again; headers that build on them are refused.
  void Invalidate(const Hash& hash);
  // Forgets the node of hash and every descendant, without judging them: for a branch that no
  // peer will deliver. Offered again, they are checked afresh.
  void Forget(const Hash& hash);
  // Drops every branch whose best header has less work than work (the stored tip's): a branch
  // that cannot win is not worth its memory. Invalid nodes (and so their ancestors) are kept, so
  // that a peer offering them again is refused without the work of checking them.
  void PruneWeakerThan(const mpz_class& work);

  // The nodes from the root of best's branch up to best, oldest first.
  std::vector<const Node*> BranchOf(const Node* best) const;

 private:
  // The header of hash from the tree or the store.
  std::optional<primitives::BlockHeader> headerOf(const Hash& hash) const;
  // Up to count headers ending with parent (node or stored), oldest first.
  Result<std::vector<primitives::BlockHeader>> window(const primitives::BlockHeader& parent,
                                                      const Node* parentNode, int count) const;
  Status check(const primitives::BlockHeader& header, const primitives::BlockHeader& parent,
               const Node* parentNode, int64_t now) const;
  void remove(Node* node);  // a leaf
  void recomputeBest();
  // The weakest leaf with less work than work, other than parent and the batch under way; null
  // when there is none.
  Node* weakestBelow(const mpz_class& work, const Node* parent) const;

  const chain::Blockchain& chain_;
  const size_t maxHeaders_;
  std::unordered_map<Hash, std::unique_ptr<Node>, primitives::TxIDHasher> nodes_;
  // The nodes without children, weakest first: what gives way when the tree is full.
  struct WeakerFirst {
    bool operator()(const Node* a, const Node* b) const {
      const int c = cmp(a->work, b->work);
      return c != 0 ? c < 0 : a < b;
    }
  };
  std::set<Node*, WeakerFirst> leaves_;
  // Nodes held per source (entries with none are erased); nodes point at their source's key.
  std::unordered_map<std::string, size_t> perSource_;
  const std::string* adding_ = nullptr;  // the source of the Add under way
  Node* best_ = nullptr;
};

}  // namespace dvnt::network
