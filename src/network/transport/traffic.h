// Counts of the messages and bytes that crossed the wire, by direction and command, for
// monitoring. The command names form a fixed table; any other command a peer sends is counted
// under "other", so a peer cannot make the table grow. Safe from any thread: every count is a
// relaxed atomic, so counting costs a few nanoseconds on the peers' I/O thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dvnt::network {

enum class Direction { kIn = 0, kOut = 1 };

class Traffic {
 public:
  // The known commands, then "other" last.
  static std::span<const std::string_view> CommandNames();
  // The index of command in CommandNames(), that of "other" for an unknown one.
  static size_t CommandIndex(std::string_view command);

  // One message of frameBytes bytes (the frame: header and payload) went in or out.
  void Count(Direction direction, std::string_view command, uint64_t frameBytes);

  struct Counts {
    uint64_t messages = 0;
    uint64_t bytes = 0;
  };
  Counts Get(Direction direction, size_t commandIndex) const;

  static constexpr size_t kCommands = 19;

 private:
  struct Cell {
    std::atomic<uint64_t> messages{0};
    std::atomic<uint64_t> bytes{0};
  };
  std::array<std::array<Cell, kCommands>, 2> cells_;
};

}  // namespace dvnt::network
