#include "network/sync/header_tree.h"

#include <algorithm>

#include "chain/chain_work.h"
#include "chain/validation.h"
#include "consensus/expected_bits.h"
#include "consensus/median_time.h"
#include "consensus/pow.h"
#include "util/hex.h"

namespace dvnt::network {

using primitives::BlockHeader;
using util::ToHex;

const Error ErrHeaderPoW("header hash does not meet its target");
const Error ErrUnknownParent("header builds on an unknown block");

HeaderTree::HeaderTree(const chain::Blockchain& chain, size_t maxHeaders)
    : chain_(chain), maxHeaders_(maxHeaders) {}

const HeaderTree::Node* HeaderTree::Find(const Hash& hash) const {
  auto it = nodes_.find(hash);
  return it == nodes_.end() ? nullptr : it->second.get();
}

std::optional<BlockHeader> HeaderTree::headerOf(const Hash& hash) const {
  if (const Node* node = Find(hash)) return node->header;
  auto stored = chain_.GetBlockHeader(hash);
  if (!stored) return std::nullopt;
  return *stored;
}

Result<std::vector<BlockHeader>> HeaderTree::window(const BlockHeader& parent,
                                                    const Node* parentNode, int count) const {
  std::vector<BlockHeader> out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  // Through the tree while the branch is in memory, then through the store, as block acceptance
  // walks the stored chain.
  const Node* node = parentNode;
  BlockHeader current = parent;
  while (true) {
    out.push_back(current);
    if (current.Height == 0 || out.size() == static_cast<size_t>(count)) break;
    if (node != nullptr && node->parent != nullptr) {
      node = node->parent;
      current = node->header;
      continue;
    }
    node = nullptr;
    auto stored = chain_.GetBlockHeader(current.PreviousHash);
    if (!stored) {
      return Fail(Error::Wrapf(stored.error(), "walk prev from height {}", current.Height));
    }
    current = *stored;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status HeaderTree::check(const BlockHeader& header, const BlockHeader& parent,
                         const Node* parentNode, int64_t now) const {
  // In block acceptance's order: the expected bits, the median time past, then the header rules
  // (height, parent link, the future limit, the parent's timestamp), by the same functions.
  auto expected = consensus::ExpectedBits(
      header.Height, &parent, header.Timestamp, chain::RetargetRulesOf(chain_.params()),
      [&](int count) { return window(parent, parentNode, count); });
  if (!expected) return Fail(expected.error());
  if (header.Bits != *expected) {
    return Failf("bits {:08x} do not match expected {:08x} at height {}", header.Bits, *expected,
                 header.Height);
  }
  auto mtp_window = window(parent, parentNode, consensus::kMedianTimeSpan);
  if (!mtp_window) return Fail(mtp_window.error());
  const int64_t mtp = consensus::CalcMedianTimePast(*mtp_window);
  if (header.Timestamp <= mtp) {
    return Failf("timestamp {} not greater than median-time-past {}", header.Timestamp, mtp);
  }
  primitives::Block shell;
  shell.Header = header;
  return chain::ValidateBlockHeaderAt(shell, &parent, chain_.params(), now);
}

Result<HeaderTree::Added> HeaderTree::Add(std::span<const BlockHeader> headers, int64_t now,
                                          const std::string& source) {
  const auto counted = perSource_.try_emplace(source, 0).first;
  const std::string* source_key = &counted->first;
  adding_ = source_key;
  // The source's entry stays while the call counts on it, and goes after it when it holds none.
  const auto done = [&] {
    adding_ = nullptr;
    if (counted->second == 0) perSource_.erase(counted);
  };
  Added result;
  std::vector<Node*> batch;  // added by this call, oldest first
  auto fail = [&](Error err) -> Result<Added> {
    for (auto it = batch.rbegin(); it != batch.rend(); ++it) remove(*it);
    done();
    if (best_ == nullptr || best_->invalid || !Find(best_->hash)) recomputeBest();
    return Fail(std::move(err));
  };
  for (const BlockHeader& header : headers) {
    const Hash hash = header.Hash();
    if (const Node* known = Find(hash)) {
      if (known->invalid) return fail(Error::Format("header {}: is invalid", ToHex(hash)));
      result.last = hash;
      continue;
    }
    if (chain_.GetBlockHeader(hash)) {
      result.last = hash;
      continue;
    }
    // The cheapest test first: a header without its work costs its sender as much as us.
    if (!consensus::HashMeetsDifficulty(header.Bits, hash)) {
      return fail(Error::Wrapf(ErrHeaderPoW, "header {}", ToHex(hash)));
    }
    Node* parent_node = nullptr;
    BlockHeader parent;
    mpz_class parent_work;
    if (auto it = nodes_.find(header.PreviousHash); it != nodes_.end()) {
      parent_node = it->second.get();
      if (parent_node->invalid) {
        return fail(Error::Format("header {}: builds on invalid block {}", ToHex(hash),
                                  ToHex(header.PreviousHash)));
      }
      parent = parent_node->header;
      parent_work = parent_node->work;
    } else if (auto stored = chain_.GetBlockHeader(header.PreviousHash);
               stored && (parent_work = chain::branchChainWork(chain_.store(), header.PreviousHash)
                                            .value_or(mpz_class(0))) > 0) {
      // A block stored beside the tip has no work record of its own: it is computed from its
      // parent's, or a peer on that branch could never be followed.
      parent = *stored;
    } else if (batch.empty() && !result.last) {
      return fail(Error::Wrapf(ErrUnknownParent, "header {}", ToHex(hash)));
    } else {
      // Not a fault we can pin on the sender: its view of the chain may differ from ours.
      return fail(Error::Wrapf(ErrUnknownParent, "header {}: headers do not connect", ToHex(hash)));
    }
    mpz_class work = parent_work + chain::compactWork(header.Bits);
    // What gives way for the header is chosen before its checks (a full tree refuses cheaply)
    // and goes only once the header has passed them.
    Node* gives_way = nodes_.size() >= maxHeaders_ ? weakestBelow(work, parent_node) : nullptr;
    if ((!source.empty() && counted->second >= std::max<size_t>(maxHeaders_ / 2, 1)) ||
        (nodes_.size() >= maxHeaders_ && gives_way == nullptr)) {
      result.full = true;
      break;
    }
    if (auto st = check(header, parent, parent_node, now); !st) {
      return fail(Error::Wrapf(st.error(), "header {}", ToHex(hash)));
    }
    if (gives_way != nullptr) {
      remove(gives_way);
      if (best_ == nullptr) recomputeBest();
    }
    auto node = std::make_unique<Node>();
    node->header = header;
    node->hash = hash;
    node->work = std::move(work);
    node->parent = parent_node;
    node->inBatch = true;
    node->source = source_key;
    ++counted->second;
    Node* raw = node.get();
    if (parent_node != nullptr) {
      if (parent_node->children.empty()) leaves_.erase(parent_node);
      parent_node->children.push_back(raw);
    }
    nodes_.emplace(hash, std::move(node));
    leaves_.insert(raw);
    batch.push_back(raw);
    if (best_ == nullptr || raw->work > best_->work) best_ = raw;
    result.last = hash;
    ++result.added;
  }
  for (Node* node : batch) node->inBatch = false;
  done();
  return result;
}

HeaderTree::Node* HeaderTree::weakestBelow(const mpz_class& work, const Node* parent) const {
  for (Node* leaf : leaves_) {
    if (leaf->work >= work) return nullptr;
    if (leaf != parent && !leaf->inBatch) return leaf;
  }
  return nullptr;
}

void HeaderTree::remove(Node* node) {
  if (node->children.empty()) leaves_.erase(node);
  if (Node* parent = node->parent; parent != nullptr) {
    std::erase(parent->children, node);
    if (parent->children.empty()) leaves_.insert(parent);
  }
  for (Node* child : node->children) child->parent = nullptr;
  if (node->source != nullptr) {
    auto at = perSource_.find(*node->source);
    if (--at->second == 0 && node->source != adding_) perSource_.erase(at);
  }
  if (best_ == node) best_ = nullptr;
  nodes_.erase(node->hash);
}

void HeaderTree::recomputeBest() {
  best_ = nullptr;
  for (const auto& [hash, node] : nodes_) {
    if (node->invalid) continue;
    if (best_ == nullptr || node->work > best_->work) best_ = node.get();
  }
}

void HeaderTree::Stored(const Hash& hash) {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return;
  const bool was_best = best_ == it->second.get();
  remove(it->second.get());
  if (was_best) recomputeBest();
}

void HeaderTree::Invalidate(const Hash& hash) {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return;
  std::vector<Node*> todo{it->second.get()};
  while (!todo.empty()) {
    Node* node = todo.back();
    todo.pop_back();
    node->invalid = true;
    todo.insert(todo.end(), node->children.begin(), node->children.end());
  }
  if (best_ == nullptr || best_->invalid) recomputeBest();
}

void HeaderTree::Forget(const Hash& hash) {
  auto it = nodes_.find(hash);
  if (it == nodes_.end()) return;
  // Leaves first, so that every node is a leaf when it goes.
  std::vector<Node*> order{it->second.get()};
  for (size_t i = 0; i < order.size(); ++i) {
    order.insert(order.end(), order[i]->children.begin(), order[i]->children.end());
  }
  for (auto node = order.rbegin(); node != order.rend(); ++node) remove(*node);
  if (best_ == nullptr) recomputeBest();
}

void HeaderTree::PruneWeakerThan(const mpz_class& work) {
  std::vector<Node*> leaves;
  for (const auto& [hash, node] : nodes_) {
    // Invalid nodes stay, so that their headers are refused at once when offered again.
    if (node->children.empty() && node->work < work && !node->invalid) {
      leaves.push_back(node.get());
    }
  }
  for (Node* leaf : leaves) {
    // A parent has less work than its child, so a parent left childless is weaker too.
    Node* node = leaf;
    while (node != nullptr && node->children.empty()) {
      Node* parent = node->parent;
      remove(node);
      node = parent;
    }
  }
  if (best_ == nullptr) recomputeBest();
}

std::vector<const HeaderTree::Node*> HeaderTree::BranchOf(const Node* best) const {
  std::vector<const Node*> branch;
  for (const Node* node = best; node != nullptr; node = node->parent) branch.push_back(node);
  std::reverse(branch.begin(), branch.end());
  return branch;
}

}  // namespace dvnt::network
