/*
 * Keeps one message counter and one byte counter per direction and command, with a fixed name
 * table mapping each command to its column.
 */
#include "network/transport/traffic.h"

#include "network/transport/message.h"

namespace dvnt::network {
namespace {

// Positions here are the indexes used by cells_, so the catch-all must stay last and kCommands
// must match the number of names.
constexpr std::array<std::string_view, Traffic::kCommands> kNames = {
    kCmdVersion,      kCmdVerAck,    kCmdPing,         kCmdPong,        kCmdInv,
    kCmdGetData,      kCmdBlock,     kCmdTx,           kCmdGetBlocks,   kCmdGetHeaders,
    kCmdHeaders,      kCmdSendCmpct, kCmdCmpctBlock,   kCmdGetBlockTxn, kCmdBlockTxn,
    kCmdSendInvShort, kCmdInvShort,  kCmdGetDataShort, "other",
};

}  // namespace

std::span<const std::string_view> Traffic::CommandNames() { return kNames; }

size_t Traffic::CommandIndex(std::string_view command) {
  // Stops before the last entry, which is the fallback.
  for (size_t i = 0; i + 1 < kNames.size(); ++i) {
    if (kNames[i] == command) return i;
  }
  return kNames.size() - 1;
}

void Traffic::Count(Direction direction, std::string_view command, uint64_t frameBytes) {
  Cell& cell = cells_[static_cast<size_t>(direction)][CommandIndex(command)];
  cell.messages.fetch_add(1, std::memory_order_relaxed);
  cell.bytes.fetch_add(frameBytes, std::memory_order_relaxed);
}

Traffic::Counts Traffic::Get(Direction direction, size_t commandIndex) const {
  if (commandIndex >= kCommands) return {};
  const Cell& cell = cells_[static_cast<size_t>(direction)][commandIndex];
  // The two loads are separate, so a reader may see a message counted before its bytes.
  return {cell.messages.load(std::memory_order_relaxed),
          cell.bytes.load(std::memory_order_relaxed)};
}

}  // namespace dvnt::network
