// The method table: every method family registers its handlers here by name, and the server
// dispatches each request through it. Adding a family is one Register*Methods call in
// Server::Impl's constructor. Internal to src/rpc.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/json.h"
#include "rpc/peer_hooks.h"
#include "rpc/stop_queue.h"

namespace dvnt::chain {
class Blockchain;
struct ChainParams;
}  // namespace dvnt::chain
namespace dvnt::mempool {
class TxPool;
}
namespace dvnt::mining {
class CpuMiner;
}

namespace dvnt::rpc {

// A result derived from the best block alone, kept as JSON text while the chain's tip version
// stays the one it was computed for. Safe from any thread.
class TipAnswerCache {
 public:
  // The text kept for tipVersion, or null.
  std::shared_ptr<const std::string> Get(uint64_t tipVersion) const {
    std::lock_guard lock(mu_);
    return text_ && version_ == tipVersion ? text_ : nullptr;
  }
  // Keeps text for tipVersion, which must have been read before anything the text was computed
  // from: a text computed from a newer tip is then only ever served under the older number,
  // which is already out of date.
  void Put(uint64_t tipVersion, std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(mu_);
    version_ = tipVersion;
    text_ = std::move(shared);
  }

 private:
  mutable std::mutex mu_;
  uint64_t version_ = 0;
  std::shared_ptr<const std::string> text_;
};

// The services the methods use; shared by every call, each with its own locking.
struct Services {
  chain::Blockchain& chain;
  mempool::TxPool& pool;
  const chain::ChainParams& params;
  const PeerHooks& peers;
  const std::atomic<mining::CpuMiner*>& miner;  // null until attached
  StopQueue& stop;
  TipAnswerCache& chainInfo;  // getblockchaininfo's result
};

// One call of a method.
struct Call {
  Services& svc;
  // Runs once the answer has gone out (or failed to), on the connection's thread. The `stop`
  // method uses it so that its reply reaches the client before the shutdown closes connections.
  std::function<void()> afterReply;
};

// Parameters: the positional list, possibly empty; members beyond those a method reads are
// ignored.
using Handler = std::function<MethodResult(Call& call, const Params& params)>;
// Answers a call on the connection's own thread when it can without waiting for anything (no lock
// that block acceptance holds, no store read): the result's JSON text, or nothing to send the call
// to the worker pool and its Handler.
using InlineHandler = std::function<std::optional<std::string>(Call& call, const Params& params)>;

class MethodTable {
 public:
  // Registration happens before the first Dispatch; a name registered twice keeps its first index
  // and its last handler.
  void Register(std::string name, Handler handler);
  // Adds an inline handler to a registered method; ignored for a name not registered.
  void RegisterInline(std::string_view name, InlineHandler handler);

  // The handler of method (compared exactly), or -32601 "method not found: %s". When index is
  // given it receives the method's index in Names(), or Names().size() for an unknown name.
  MethodResult Dispatch(Call& call, std::string_view method, const Params& params,
                        size_t* index = nullptr) const;

  // The inline answer of method (its result's JSON text), when it has an inline handler that
  // answers now. index receives the method's index as for Dispatch.
  std::optional<std::string> DispatchInline(Call& call, std::string_view method,
                                            const Params& params, size_t* index) const;

  // Whether method has an inline handler: it is cheap, and its answer small, even when the inline
  // handler cannot answer at once and the call goes to a worker.
  bool HasInline(std::string_view method) const;

  // Every registered name, in the order of registration.
  const std::vector<std::string>& Names() const { return names_; }

 private:
  struct Entry {
    size_t index;
    Handler handler;
    InlineHandler inlineHandler;
  };
  std::map<std::string, Entry, std::less<>> handlers_;
  std::vector<std::string> names_;
};

// The method families.
void RegisterControlMethods(MethodTable& table);  // stop
void RegisterChainMethods(MethodTable& table);    // getblockchaininfo ... getrawtransaction
void RegisterTxMethods(MethodTable& table);       // sendrawtransaction ... estimatesmartfee
void RegisterMiningMethods(MethodTable& table);   // getblocktemplate ... getpeerinfo
void RegisterAddressMethods(MethodTable& table);  // validateaddress ... loadsnapshot

// A request envelope as decoded from a body.
struct Request {
  Json id;  // null when absent
  std::string method;
  Params params;
};

// Decodes one JSON object: member names match case-insensitively (a later spelling of the same
// member overrides an earlier one), unknown members are ignored, a missing or null params is an
// empty list. Fails for anything else: not JSON, not an object (a batch array included), params
// not an array, method not a string, data after the object, arrays and objects nested deeper than
// util::kMaxJsonDepth.
Result<Request> decodeRequest(std::string_view body);

// The response envelope {"id", "result", "error"} in that order, followed by a line feed.
std::string encodeResponse(const Json& id, const MethodResult& outcome);

// What became of a request, for monitoring: the method's index in the table's Names() (its size
// for an unknown name or a body that did not decode) and whether the answer carries an error.
struct Outcome {
  size_t method = 0;
  bool failed = false;
};

// The answer to one body, first half, for the connection's own thread: the answer when it needs
// no wait (a body that does not decode, with -32700 "failed to parse JSON" and a null id; an
// unknown method; a method whose inline handler answers);
// otherwise nothing, with the decoded request left in pending for HandleRequest on a worker.
std::optional<std::string> AnswerInline(const MethodTable& table, Call& call, std::string_view body,
                                        Request& pending, Outcome* outcome = nullptr);
// The second half: dispatches a decoded request and encodes the answer.
std::string HandleRequest(const MethodTable& table, Call& call, const Request& req,
                          Outcome* outcome = nullptr);

}  // namespace dvnt::rpc
