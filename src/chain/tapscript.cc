/*
 * Validates a P2TR script-path spend. The control block and leaf script are taken from the end of
 * the witness, the leaf is proven to belong to the output key, and only then is the script run
 * over the remaining witness items. The interpreter executes one opcode at a time, stops at the
 * first error, and succeeds only with a single true item left. Stack memory, hashed bytes and, if
 * a budget is given, signature checks are charged before the work they pay for. Stack items may
 * point into the script and the witness, so both must stay unchanged during a run.
 */
#include "chain/tapscript.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "chain/taproot_sighash.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/taproot.h"
#include "primitives/script.h"
#include "util/hex.h"

namespace dvnt::chain {
namespace {

using primitives::Transaction;

constexpr uint8_t kAnnexTag = 0x50;
// Lock times below this value are block heights, those from it upwards are Unix times.
constexpr uint32_t kLockTimeThreshold = 500'000'000;
constexpr uint32_t kSequenceFinal = 0xFFFFFFFF;
constexpr uint32_t kSequenceDisable = 0x80000000;
constexpr uint32_t kSequenceTimeType = 0x00400000;
constexpr uint32_t kSequenceLowMask = 0x0000FFFF;
// Four bytes of sign and magnitude limit operands to plus or minus 2^31 - 1.
constexpr size_t kMaxScriptNumSize = 4;

// Direct pushes (0x01 to 0x4B) and OP_2 to OP_15 have no names here because they are handled by
// range. A code that is neither in a range nor a case of the switch in Step fails the script when
// it is reached.
enum Op : uint8_t {
  OP_0 = 0x00,
  OP_PUSHDATA1 = 0x4C,
  OP_PUSHDATA2 = 0x4D,
  OP_PUSHDATA4 = 0x4E,
  OP_1NEGATE = 0x4F,
  OP_1 = 0x51,
  OP_16 = 0x60,
  OP_NOP = 0x61,
  OP_VERIFY = 0x69,
  OP_DROP = 0x75,
  OP_DUP = 0x76,
  OP_SWAP = 0x7C,
  OP_EQUAL = 0x87,
  OP_EQUALVERIFY = 0x88,
  OP_SHA256 = 0xA8,
  OP_HASH160 = 0xA9,
  OP_HASH256 = 0xAA,
  OP_CHECKSIG = 0xAC,
  OP_CHECKSIGVERIFY = 0xAD,
  OP_CHECKMULTISIG = 0xAE,
  OP_CHECKMULTISIGVERIFY = 0xAF,
  OP_CHECKLOCKTIMEVERIFY = 0xB1,
  OP_CHECKSEQUENCEVERIFY = 0xB2,
  OP_CHECKTEMPLATEVERIFY = 0xB3,
  OP_CHECKSIGADD = 0xBA,
};

Status CheckInputIndex(const Transaction& tx, size_t inputIndex) {
  if (inputIndex >= tx.Inputs.size()) {
    return Failf("input index {} out of range ({} inputs)", inputIndex, tx.Inputs.size());
  }
  return {};
}

// A stack item. Data pushed from the script or taken from the witness is referred to, not copied,
// so that OP_DUP of a large item costs as little as OP_DUP of a small one; values the interpreter
// makes (hashes, numbers, booleans) are at most 32 bytes and live inside the item. Its truth is
// worked out once, when it is made, and travels with its copies.
class Item {
 public:
  // The bytes must outlive this item and all its copies. Script and witness data do; a local
  // buffer would not.
  static Item Ref(ByteView data) {
    Item it;
    it.ref_ = data.data();
    it.size_ = data.size();
    it.truthy_ = tapTruthy(data);
    return it;
  }
  // The size is not checked here, so callers must keep to it. The longest values made are 32-byte
  // hashes; a number takes at most 5 bytes.
  static Item Own(ByteView data) {  // data.size() <= 32
    Item it;
    it.own_ = true;
    it.size_ = data.size();
    std::copy(data.begin(), data.end(), it.buf_.begin());
    it.truthy_ = tapTruthy(data);
    return it;
  }
  // False is the empty item, not a 0x00 byte. OP_EQUAL compares bytes, so the two are different
  // items although both count as false.
  static Item Bool(bool b) { return b ? Own(kTrue) : Own({}); }

  // For an owned item the view points into the item itself, so it is valid only while that very
  // item exists and stays in place. Callers therefore hold popped items in locals while they use
  // the views.
  ByteView View() const { return own_ ? ByteView(buf_.data(), size_) : ByteView(ref_, size_); }
  size_t Size() const { return size_; }
  bool Truthy() const { return truthy_; }

  bool operator==(const Item& o) const {
    if (size_ != o.size_) return false;
    // Copies made by OP_DUP share their bytes; comparing them needs no pass over the data.
    if (!own_ && !o.own_ && ref_ == o.ref_) return true;
    // The size test keeps memcmp away from the null pointer an empty item may hold.
    return size_ == 0 || std::memcmp(View().data(), o.View().data(), size_) == 0;
  }

 private:
  static constexpr uint8_t kTrue[1] = {0x01};

  const uint8_t* ref_ = nullptr;
  size_t size_ = 0;
  bool own_ = false;
  bool truthy_ = false;
  std::array<uint8_t, 32> buf_{};
};

// One run of one script: the stack with its memory count, the hashing allowance, and the template
// hash, which depends only on the transaction and the input and so is computed at most once.
class Interpreter {
 public:
  // An empty item still costs the overhead, so no stack within the memory limit can hold more
  // items than this.
  static constexpr size_t kMaxItems = kMaxTapScriptStackMemory / kTapScriptItemOverhead;
  // Makes the overhead charged per item cover the storage the item really takes in the vector.
  static_assert(sizeof(Item) <= kTapScriptItemOverhead);

  // The context is kept by reference and must outlive the interpreter.
  Interpreter(const TapScriptContext& ctx, size_t hashLimit, size_t witnessSize)
      : ctx_(ctx), hashLimit_(hashLimit), witnessSize_(witnessSize) {}

  // Runs script over the items [first, last) of a witness, first at the bottom.
  Status Run(ByteView script, primitives::Witness::const_iterator first,
             primitives::Witness::const_iterator last);

 private:
  // Keeps memory_ equal to the sum of size plus overhead over all items on the stack. A duplicate
  // is charged in full even though it shares its bytes. After a failure the counter stays raised,
  // which is harmless because the run ends there.
  Status Push(const Item& item) {
    memory_ += item.Size() + kTapScriptItemOverhead;
    if (memory_ > kMaxTapScriptStackMemory) {
      return Failf("tapscript: stack memory {} exceeds limit {}", memory_,
                   kMaxTapScriptStackMemory);
    }
    // Grow by doubling, but never past the most items the bound admits, so the stack's own
    // storage stays within it too.
    if (stack_.size() == stack_.capacity()) {
      // The memory check above has already passed, so the new item is within kMaxItems and the
      // reserve always makes room for it. A full stack of 16 grows to 32, unless the cap is lower.
      stack_.reserve(std::min(std::max<size_t>(16, 2 * stack_.capacity()), kMaxItems));
    }
    stack_.push_back(item);
    return {};
  }
  // Returns the item by value, since an owned item's bytes would vanish with its stack slot.
  Result<Item> Pop() {
    if (stack_.empty()) return Failf("tapscript: pop from empty stack");
    Item top = stack_.back();
    stack_.pop_back();
    memory_ -= top.Size() + kTapScriptItemOverhead;
    return top;
  }
  // The total runs over the whole script and is never given back, so popping a hash does not
  // restore any allowance.
  Status ChargeHashing(size_t bytes) {
    hashed_ += bytes;
    if (hashed_ > hashLimit_) {
      return Failf("tapscript: bytes hashed {} exceed limit {} ({}-byte witness)", hashed_,
                   hashLimit_, witnessSize_);
    }
    return {};
  }
  // Counts a signature check against the policy budget, if there is one, before it runs. An empty
  // signature is not counted: tapscriptCheckSig answers it without hashing or verifying.
  Status ChargeSigCheck(const Item& sig) {
    if (ctx_.SigChecks == nullptr || sig.Size() == 0) return {};
    return ctx_.SigChecks->Charge();
  }
  // Indexing needs no check here: runTapScript has tested the index before it builds an
  // interpreter.
  const primitives::TxInput& Input() const { return ctx_.Tx.Inputs[ctx_.InputIndex]; }

  Status Step(ByteView script, size_t& pc);
  Status PushData(ByteView script, size_t& pc, uint8_t op);
  Status HashTop(uint8_t op);
  Status CheckSig(uint8_t op);
  Status CheckSigAdd();
  Status CheckLockTime();
  Status CheckSequence();
  Status CheckTemplate();

  const TapScriptContext& ctx_;
  const size_t hashLimit_;
  const size_t witnessSize_;
  std::vector<Item> stack_;
  size_t memory_ = 0;
  size_t hashed_ = 0;
  std::optional<Hash> template_;
};

Status Interpreter::Run(ByteView script, primitives::Witness::const_iterator first,
                        primitives::Witness::const_iterator last) {
  stack_.reserve(std::min(static_cast<size_t>(last - first) + 8, kMaxItems));
  for (auto it = first; it != last; ++it) {
    // Witness items go through Push as well, so they count against the memory limit before the
    // first opcode runs. The last one ends up on top.
    if (auto st = Push(Item::Ref(*it)); !st) return st;
  }
  size_t pc = 0;
  // Each step advances pc by at least one byte and no opcode jumps back, so the script length
  // bounds the number of steps.
  while (pc < script.size()) {
    if (auto st = Step(script, pc); !st) return st;
  }
  // Leftover items are an error, not ignored: a script has to consume all its inputs and leave
  // just its result.
  if (stack_.size() != 1) {
    return Failf("tapscript: stack size after execution = {}, want 1", stack_.size());
  }
  if (!stack_.back().Truthy()) return Failf("tapscript: final stack top not truthy");
  return {};
}

// Executes the opcode at pc and moves pc past it and its data.
Status Interpreter::Step(ByteView script, size_t& pc) {
  const uint8_t op = script[pc++];
  if (op <= OP_PUSHDATA4) return PushData(script, pc, op);
  if (op >= OP_1 && op <= OP_16) {
    // OP_1 is 0x51, so subtracting 0x50 gives the number: 0x53 pushes 3 and 0x60 pushes 16.
    const uint8_t n = op - (OP_1 - 1);
    return Push(Item::Own(ByteView(&n, 1)));
  }
  switch (op) {
    case OP_1NEGATE: {
      // Minus one as a script number: magnitude 1 with the sign bit 0x80 set.
      const uint8_t minusOne = 0x81;
      return Push(Item::Own(ByteView(&minusOne, 1)));
    }
    case OP_NOP:
      return {};
    case OP_VERIFY: {
      auto x = Pop();
      if (!x) return Fail(x.error());
      if (!x->Truthy()) return Failf("tapscript: OP_VERIFY failed");
      return {};
    }
    case OP_DROP: {
      auto x = Pop();
      if (!x) return Fail(x.error());
      return {};
    }
    case OP_DUP:
      if (stack_.empty()) return Failf("tapscript: OP_DUP on empty stack");
      // The copy is needed. Push takes a reference and may reallocate the stack, which would leave
      // a reference to the old top dangling before it is stored.
      return Push(Item(stack_.back()));
    case OP_SWAP:
      if (stack_.size() < 2) return Failf("tapscript: OP_SWAP needs 2 items");
      std::swap(stack_[stack_.size() - 1], stack_[stack_.size() - 2]);
      return {};
    case OP_EQUAL:
    case OP_EQUALVERIFY: {
      auto a = Pop();
      if (!a) return Fail(a.error());
      auto b = Pop();
      if (!b) return Fail(b.error());
      const bool equal = *a == *b;
      if (op == OP_EQUAL) return Push(Item::Bool(equal));
      if (!equal) return Failf("tapscript: OP_EQUALVERIFY failed");
      return {};
    }
    case OP_SHA256:
    case OP_HASH160:
    case OP_HASH256:
      return HashTop(op);
    case OP_CHECKSIG:
    case OP_CHECKSIGVERIFY:
      return CheckSig(op);
    case OP_CHECKMULTISIG:
    case OP_CHECKMULTISIGVERIFY:
      // Fails only when execution reaches the opcode; OP_CHECKSIGADD serves for multiple
      // signatures instead.
      return Failf("tapscript: OP_CHECKMULTISIG[VERIFY] disabled in tapscript");
    case OP_CHECKLOCKTIMEVERIFY:
      return CheckLockTime();
    case OP_CHECKSEQUENCEVERIFY:
      return CheckSequence();
    case OP_CHECKTEMPLATEVERIFY:
      return CheckTemplate();
    case OP_CHECKSIGADD:
      return CheckSigAdd();
    default:
      return Failf("tapscript: unsupported opcode 0x{:02x}", op);
  }
}

// OP_0, the direct pushes and OP_PUSHDATA1/2/4; pc is just past the opcode.
Status Interpreter::PushData(ByteView script, size_t& pc, uint8_t op) {
  if (op == OP_0) return Push(Item::Own({}));
  const size_t remaining = script.size() - pc;
  size_t lengthBytes = 0;
  const char* name = nullptr;
  switch (op) {
    case OP_PUSHDATA1:
      lengthBytes = 1;
      name = "PUSHDATA1";
      break;
    case OP_PUSHDATA2:
      lengthBytes = 2;
      name = "PUSHDATA2";
      break;
    case OP_PUSHDATA4:
      lengthBytes = 4;
      name = "PUSHDATA4";
      break;
    default:
      break;
  }
  size_t length = op;
  if (lengthBytes > 0) {
    // Must come before the loop, which would otherwise read past the end of the script.
    if (remaining < lengthBytes) return Failf("tapscript: truncated {} length", name);
    length = 0;
    // The bytes 0x4D 0x00 0x01 give a length of 0 + (1 << 8) = 256.
    for (size_t i = 0; i < lengthBytes; ++i) length |= size_t{script[pc + i]} << (8 * i);
    pc += lengthBytes;
  }
  // Compared with the bytes left rather than as pc + length, so a huge length cannot overflow. pc
  // never exceeds the script size here, so the subtraction cannot wrap.
  if (length > script.size() - pc) {
    if (lengthBytes == 0) return Failf("tapscript: truncated direct push");
    return Failf("tapscript: truncated {}", name);
  }
  const ByteView data = script.subspan(pc, length);
  pc += length;
  return Push(Item::Ref(data));
}

Status Interpreter::HashTop(uint8_t op) {
  auto x = Pop();
  if (!x) return Fail(x.error());
  // HASH160 and HASH256 hash the 32-byte SHA-256 once more.
  const size_t cost = x->Size() + (op == OP_SHA256 ? 0 : 32);
  // Charged before any hashing, so an item over the allowance costs no work. OP_HASH160 of a
  // 100-byte item charges 132 bytes, OP_SHA256 of it 100.
  if (auto st = ChargeHashing(cost); !st) return st;
  switch (op) {
    case OP_SHA256:
      return Push(Item::Own(crypto::SHA256(x->View())));
    case OP_HASH160:
      return Push(Item::Own(crypto::Hash160(x->View())));
    // Only OP_HASH256 gets here, as Step passes on just the three hash opcodes.
    default:
      return Push(Item::Own(crypto::Hash256(x->View())));
  }
}

// Expects the key on top and the signature below it. An error from the check ends the script,
// while a false result, as for an empty signature, is pushed by OP_CHECKSIG and turned into a
// failure by OP_CHECKSIGVERIFY.
Status Interpreter::CheckSig(uint8_t op) {
  auto pubKey = Pop();
  if (!pubKey) return Fail(pubKey.error());
  auto sig = Pop();
  if (!sig) return Fail(sig.error());
  if (auto st = ChargeSigCheck(*sig); !st) return st;
  auto valid = tapscriptCheckSig(sig->View(), pubKey->View(), ctx_);
  if (!valid) return Fail(valid.error());
  if (op == OP_CHECKSIG) return Push(Item::Bool(*valid));
  if (!*valid) return Failf("tapscript: OP_CHECKSIGVERIFY failed");
  return {};
}

// Pops key, running count and signature, in that order from the top, and pushes the count, raised
// by one if the signature is valid. Chaining it and comparing the final count gives a threshold:
// from 0, two valid signatures and an empty one leave 2.
Status Interpreter::CheckSigAdd() {
  auto pubKey = Pop();
  if (!pubKey) return Fail(pubKey.error());
  auto num = Pop();
  if (!num) return Fail(num.error());
  auto sig = Pop();
  if (!sig) return Fail(sig.error());
  // Parsed before the signature is charged, so a malformed count uses up no signature check.
  auto n = tapScriptNumToInt(num->View());
  if (!n) return Fail(Error::Wrap("tapscript: OP_CHECKSIGADD", n.error()));
  if (auto st = ChargeSigCheck(*sig); !st) return st;
  auto valid = tapscriptCheckSig(sig->View(), pubKey->View(), ctx_);
  if (!valid) return Fail(valid.error());
  // The sum is computed in 64 bits. A count of 2^31 - 1 can still become 2^31, which takes five
  // bytes and fits the item, but would be refused if read as a number again.
  return Push(Item::Own(tapIntToScriptNum(*valid ? *n + 1 : *n)));
}

// Reads the operand without popping it, so a script normally follows with OP_DROP. Operand 100
// passes with a transaction lock time of 120 and fails with 99.
Status Interpreter::CheckLockTime() {
  if (stack_.empty()) return Failf("tapscript: OP_CLTV on empty stack");
  auto n = tapScriptNumToInt(stack_.back().View());
  if (!n) return Fail(Error::Wrap("tapscript: OP_CLTV", n.error()));
  if (*n < 0) return Failf("tapscript: OP_CLTV requires non-negative operand");
  const uint32_t lockTime = ctx_.Tx.LockTime;
  // A height and a time cannot be compared, so both values must lie on the same side of the
  // threshold.
  if ((*n < kLockTimeThreshold) != (lockTime < kLockTimeThreshold)) {
    return Failf("tapscript: OP_CLTV locktime/txLockTime type mismatch");
  }
  if (*n > lockTime) {
    return Failf("tapscript: OP_CLTV not satisfied: require {}, have {}", *n, lockTime);
  }
  // A transaction whose inputs are all final ignores its lock time. Requiring this input to be
  // non-final ensures that the lock time just compared is really in force.
  if (Input().Sequence == kSequenceFinal) {
    return Failf("tapscript: OP_CLTV requires non-final sequence");
  }
  return {};
}

// Leaves its operand on the stack, like OP_CLTV. It compares with the input's own Sequence, which
// expresses a lock relative to the spent output.
Status Interpreter::CheckSequence() {
  if (stack_.empty()) return Failf("tapscript: OP_CSV on empty stack");
  auto n = tapScriptNumToInt(stack_.back().View());
  if (!n) return Fail(Error::Wrap("tapscript: OP_CSV", n.error()));
  if (*n < 0) return Failf("tapscript: OP_CSV requires non-negative operand");
  // Sequence numbers act as relative locks only from transaction version 2 on, so an older version
  // would enforce nothing.
  if (ctx_.Tx.Version < 2) return Failf("tapscript: OP_CSV requires tx.Version ≥ 2");
  const uint32_t sequence = Input().Sequence;
  if ((sequence & kSequenceDisable) != 0) {
    return Failf("tapscript: OP_CSV: input sequence has disable flag");
  }
  const auto operand = static_cast<uint32_t>(*n);  // 0 to 2^31 - 1
  if ((operand & kSequenceTimeType) != (sequence & kSequenceTimeType)) {
    return Failf("tapscript: OP_CSV: type (block/time) mismatch");
  }
  // Only the low 16 bits carry the amount. Operand 0x00400010 against sequence 0x00400020 agrees
  // on the time type, and 16 <= 32 passes.
  if ((operand & kSequenceLowMask) > (sequence & kSequenceLowMask)) {
    return Failf("tapscript: OP_CSV not satisfied: require {}, have {}", operand & kSequenceLowMask,
                 sequence & kSequenceLowMask);
  }
  return {};
}

Status Interpreter::CheckTemplate() {
  if (stack_.empty()) return Failf("tapscript: OP_CTV on empty stack");
  const Item& top = stack_.back();
  // An operand of another size makes the opcode do nothing and stays on the stack. This test also
  // guarantees the 32 bytes that the comparison below reads.
  if (top.Size() != 32) return {};
  // Kept for the rest of the run, so repeating the opcode costs only another comparison.
  if (!template_) template_ = standardTemplateHash(ctx_.Tx, ctx_.InputIndex, ctx_.Cache);
  if (!std::equal(template_->begin(), template_->end(), top.View().begin())) {
    return Failf("tapscript: OP_CTV template mismatch: got {} want {}", util::ToHex(*template_),
                 util::ToHex(top.View()));
  }
  return {};
}

// executeTapScript over the items [first, last) of a witness.
Status runTapScript(ByteView script, primitives::Witness::const_iterator first,
                    primitives::Witness::const_iterator last, const TapScriptContext& ctx) {
  // Must come first: the next line indexes the inputs with it.
  if (auto st = CheckInputIndex(ctx.Tx, ctx.InputIndex); !st) return st;
  // The allowance is measured on the input's whole serialized witness, including leaf script and
  // control block, not on the items the script starts with.
  const size_t witnessSize = ctx.Tx.Inputs[ctx.InputIndex].Witness.SerializedSize();
  const size_t hashLimit =
      kTapScriptHashBytesPerWitnessByte * witnessSize + kTapScriptHashBytesBase;
  Interpreter run(ctx, hashLimit, witnessSize);
  return run.Run(script, first, last);
}

}  // namespace

// Splits the block into its first byte, the 32-byte internal key and a path of 32-byte hashes. All
// length checks precede the first read, and the depth is bounded before memory is reserved for the
// path.
Result<controlBlock> parseControlBlock(ByteView bytes) {
  if (bytes.size() < kControlBlockBaseSize) {
    return Failf("tapscript: control block length {} < min {}", bytes.size(),
                 kControlBlockBaseSize);
  }
  const size_t pathBytes = bytes.size() - kControlBlockBaseSize;
  if (pathBytes % 32 != 0) {
    return Failf("tapscript: control block path {} not a multiple of 32", pathBytes);
  }
  const size_t depth = pathBytes / 32;
  if (depth > kMaxControlBlockDepth) {
    return Failf("tapscript: merkle path depth {} exceeds max {}", depth, kMaxControlBlockDepth);
  }
  controlBlock cb;
  // One byte carries two values: 0xC1 splits into leaf version 0xC0 and parity 1.
  cb.LeafVersion = bytes[0] & 0xFE;
  cb.OutputParity = bytes[0] & 0x01;
  cb.InternalKey = ToArray<32>(bytes.data() + 1);
  cb.MerklePath.reserve(depth);
  for (size_t i = 0; i < depth; ++i) {
    cb.MerklePath.push_back(ToArray<32>(bytes.data() + kControlBlockBaseSize + 32 * i));
  }
  return cb;
}

// Recomputes the output key from the leaf and compares it with the one in the spent script. The
// path is folded from the leaf upwards, so its order matters; with an empty path the leaf hash is
// itself the root.
Status verifyTaprootCommitment(const controlBlock& cb, ByteView outputKey,
                               const Hash& tapLeafHash) {
  Hash k = tapLeafHash;
  for (const Hash& p : cb.MerklePath) k = crypto::TapBranchHash(k, p);
  auto q = crypto::TapTweakPubKey(cb.InternalKey, ByteView(k));
  if (!q) return Fail(Error::Wrap("tapscript: tweak failed", q.error()));
  // The output key holds only the x coordinate, so the parity from the control block is checked
  // separately.
  if (q->Parity != cb.OutputParity) return Failf("tapscript: output-key parity mismatch");
  // std::equal below takes its length from the first range alone, so a shorter outputKey would be
  // read past its end.
  if (q->OutputKey.size() != 32 || outputKey.size() != 32) {
    return Failf("tapscript: internal size invariant broken");
  }
  if (!std::equal(q->OutputKey.begin(), q->OutputKey.end(), outputKey.begin())) {
    return Failf("tapscript: tweaked internal key does not match output key");
  }
  return {};
}

// The order matters here: the witness shape is checked before items are taken from it, and the
// commitment is verified before the script runs.
Status executeP2TRScriptPath(ByteView scriptPubKey, const Transaction& tx, size_t inputIndex,
                             std::span<const ByteView> spentScripts,
                             std::span<const int64_t> spentValues, uint32_t net,
                             SigHashCache* cache, SigCheckBudget* budget) {
  if (auto st = CheckInputIndex(tx, inputIndex); !st) return st;
  const primitives::Witness& w = tx.Inputs[inputIndex].Witness;
  if (w.size() < 2) {
    return Failf("P2TR script-path witness must have at least 2 items, got {}", w.size());
  }
  // An empty last item passes this test and then fails as a control block that is too short.
  if (!w.back().empty() && w.back()[0] == kAnnexTag) return Failf("P2TR: annex is not supported");
  const ByteView control = w[w.size() - 1];
  const ByteView leafScript = w[w.size() - 2];

  auto cb = parseControlBlock(control);
  if (!cb) return Fail(cb.error());
  // Other leaf versions are refused, not accepted unexecuted.
  if (cb->LeafVersion != kTapLeafVersion) {
    return Failf("P2TR: unsupported leaf version 0x{:02x}", cb->LeafVersion);
  }
  // Used twice: to prove the commitment, and in the context, where every signature check of the
  // script commits to it.
  const Hash leafHash = crypto::TapLeafHash(kTapLeafVersion, leafScript);
  auto outputKey = primitives::ExtractP2TRKey(scriptPubKey);
  if (!outputKey) return Failf("P2TR: malformed scriptPubKey");
  // Without this step a spender could supply any script of their own and satisfy it.
  if (auto st = verifyTaprootCommitment(*cb, *outputKey, leafHash); !st) return st;

  // Initialized by position, so the values must follow the order of the struct's members.
  const TapScriptContext ctx{tx,          inputIndex, net,   spentScripts,
                             spentValues, leafHash,   cache, budget};
  // Stops before the last two items: the leaf script and control block are never on the stack.
  return runTapScript(leafScript, w.begin(), w.end() - 2, ctx);
}

// Runs a script without any commitment check. The caller answers for ctx.TapLeafHash belonging to
// the script, and the hashing allowance still comes from the witness in ctx.Tx, not from
// initialStack.
Status executeTapScript(ByteView script, const primitives::Witness& initialStack,
                        const TapScriptContext& ctx) {
  return runTapScript(script, initialStack.begin(), initialStack.end(), ctx);
}

Result<bool> tapscriptCheckSig(ByteView sig, ByteView pubKey, const TapScriptContext& ctx) {
  // Comes before the key checks, so an empty signature yields false even with a malformed key.
  if (sig.empty()) return false;
  if (pubKey.empty()) return Failf("tapscript: empty pubkey with non-empty sig");
  if (pubKey.size() != crypto::kXOnlyPubKeySize) {
    return Failf("tapscript: pubkey must be 32 bytes, got {}", pubKey.size());
  }
  uint8_t hashType = kSigHashDefault;
  if (sig.size() == crypto::kSchnorrSigSize + 1) {
    hashType = sig.back();
    // The default type is expressed by leaving the byte out. Accepting it spelled out would give
    // the same signature a second valid encoding. Other unsupported types, such as 0x02, fail in
    // the hash calculation below.
    if (hashType == kSigHashDefault) {
      return Failf("tapscript: explicit SIGHASH_DEFAULT (0x00) is invalid");
    }
  } else if (sig.size() != crypto::kSchnorrSigSize) {
    return Failf("tapscript: sig must be 64 or 65 bytes, got {}", sig.size());
  }
  auto hash = CalcTapScriptSigHash(ctx.Tx, ctx.InputIndex, ctx.SpentScripts, ctx.SpentValues,
                                   hashType, ctx.TapLeafHash, ctx.Net, ctx.Cache);
  if (!hash) return Fail(hash.error());
  // Drops the hash type byte of a 65-byte signature, which is already part of the hash.
  return crypto::SchnorrVerify(pubKey, *hash, sig.first(crypto::kSchnorrSigSize));
}

// The first nonzero byte decides. The item is false only if that byte is the last one and equals
// 0x80, which is negative zero: 00 80 is false, 80 00 is true.
bool tapTruthy(ByteView item) {
  for (size_t i = 0; i < item.size(); ++i) {
    if (item[i] != 0) return !(i == item.size() - 1 && item[i] == 0x80);
  }
  return false;
}

// Decodes little-endian sign and magnitude, with the sign in the top bit of the last byte: E8 03
// is 1000 and E8 83 is -1000. Empty input is zero.
Result<int64_t> tapScriptNumToInt(ByteView b) {
  if (b.size() > kMaxScriptNumSize) return Failf("number too large ({} bytes)", b.size());
  if (b.empty()) return 0;
  const uint8_t last = b.back();
  // A last byte that holds no magnitude is allowed only when the byte before needs its top bit. FF
  // 00 is 255 and passes; 7F 00, a lone 00 and a lone 80 are refused.
  if ((last & 0x7F) == 0 && (b.size() == 1 || (b[b.size() - 2] & 0x80) == 0)) {
    return Failf("non-minimally-encoded number");
  }
  int64_t value = 0;
  for (size_t i = 0; i < b.size(); ++i) value |= int64_t{b[i]} << (8 * i);
  const int64_t signBit = int64_t{0x80} << (8 * (b.size() - 1));
  if ((value & signBit) != 0) return -(value & ~signBit);
  return value;
}

// Inverse of tapScriptNumToInt for values of up to four bytes, always in the shortest form.
Bytes tapIntToScriptNum(int64_t n) {
  Bytes out;
  // Zero is the empty string; returning here also keeps out.back() below from an empty buffer.
  if (n == 0) return out;
  const bool negative = n < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude has
  // no signed form.
  uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  while (magnitude != 0) {
    out.push_back(static_cast<uint8_t>(magnitude & 0xFF));
    magnitude >>= 8;
  }
  // If the magnitude uses the top bit, the sign needs a byte of its own: 128 becomes 80 00 and
  // -128 becomes 80 80, while -1 fits in 81.
  if ((out.back() & 0x80) != 0) {
    out.push_back(negative ? 0x80 : 0x00);
  } else if (negative) {
    out.back() |= 0x80;
  }
  return out;
}

// Commits to the outputs, sequences, counts and input index but not to the outpoints. The hash can
// thus be placed in an output script before the funding transaction's id is known, which would
// otherwise depend on itself.
Bytes StandardTemplateMsg(const Transaction& tx, size_t inputIndex, SigHashCache* cache) {
  SigHashCache local(tx);  // computes nothing unless used
  SigHashCache& c = (cache != nullptr && &cache->Tx() == &tx) ? *cache : local;
  Bytes msg;
  msg.reserve(kStandardTemplateMsgSize);
  AppendLE(msg, tx.Version);
  AppendLE(msg, tx.LockTime);
  Append(msg, c.TemplateScriptSigs());
  AppendLE(msg, static_cast<uint32_t>(tx.Inputs.size()));
  Append(msg, c.ShaSequences());
  AppendLE(msg, static_cast<uint32_t>(tx.Outputs.size()));
  Append(msg, c.ShaOutputs());
  AppendLE(msg, static_cast<uint32_t>(inputIndex));
  return msg;
}

Hash standardTemplateHash(const Transaction& tx, size_t inputIndex, SigHashCache* cache) {
  return crypto::SHA256(StandardTemplateMsg(tx, inputIndex, cache));
}

}  // namespace dvnt::chain
