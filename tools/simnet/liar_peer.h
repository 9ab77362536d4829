// A peer that lies: it takes connections from honest nodes, answers the handshake, claims to be
// far ahead, and announces every new block (before anyone else has it) without ever serving it,
// nor any header. Honest nodes that ask it first must find the block elsewhere.
#pragma once

#include <memory>
#include <string>

#include "chain/params.h"
#include "util/bytes.h"

namespace dvnt::simnet {

class LiarPeer {
 public:
  // Listens on addr ("ip:port"); its own thread serves every connection until destruction.
  LiarPeer(const chain::ChainParams& params, const std::string& addr);
  ~LiarPeer();
  LiarPeer(const LiarPeer&) = delete;
  LiarPeer& operator=(const LiarPeer&) = delete;

  // Sends an inv of hash to every connected node; returns at once.
  void Announce(const Hash& hash);
  // Connections that completed the handshake, and getdata messages ignored, so far.
  size_t Connections() const;
  size_t IgnoredRequests() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace dvnt::simnet
