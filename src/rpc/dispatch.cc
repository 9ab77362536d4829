// Request decoding, dispatch through the method table, the response envelope, and `stop`.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "chain/blockchain.h"
#include "rpc/methods.h"
#include "util/json_depth.h"
#include "util/log.h"

namespace dvnt::rpc {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

MethodResult stop(Call& call, const Params&) {
  // The UTXO cache is written out at once, so that nothing is lost if the process is killed
  // before its orderly shutdown ends (which writes it again, if a block came meanwhile).
  if (auto st = call.svc.chain.Flush(); !st) {
    util::Logf("[rpc] stop: write the UTXO cache: {}", st.error().message());
  }
  // The request is queued only once the reply has gone out: the shutdown it starts closes every
  // connection, this one included.
  StopQueue* queue = &call.svc.stop;
  call.afterReply = [queue] { queue->Post(); };
  return Json("Dorvant node stopping.");
}

}  // namespace

void MethodTable::Register(std::string name, Handler handler) {
  auto it = handlers_.find(name);
  if (it != handlers_.end()) {
    it->second.handler = std::move(handler);
    return;
  }
  names_.push_back(name);
  handlers_.emplace(std::move(name), Entry{names_.size() - 1, std::move(handler), {}});
}

bool MethodTable::HasInline(std::string_view method) const {
  auto it = handlers_.find(method);
  return it != handlers_.end() && it->second.inlineHandler != nullptr;
}

void MethodTable::RegisterInline(std::string_view name, InlineHandler handler) {
  auto it = handlers_.find(name);
  if (it != handlers_.end()) it->second.inlineHandler = std::move(handler);
}

std::optional<std::string> MethodTable::DispatchInline(Call& call, std::string_view method,
                                                       const Params& params, size_t* index) const {
  auto it = handlers_.find(method);
  *index = it == handlers_.end() ? names_.size() : it->second.index;
  if (it == handlers_.end() || !it->second.inlineHandler) return std::nullopt;
  try {
    return it->second.inlineHandler(call, params);
  } catch (const std::exception&) {
    return std::nullopt;  // the worker's handler answers, and reports the failure
  }
}

MethodResult MethodTable::Dispatch(Call& call, std::string_view method, const Params& params,
                                   size_t* index) const {
  auto it = handlers_.find(method);
  if (index != nullptr) *index = it == handlers_.end() ? names_.size() : it->second.index;
  if (it == handlers_.end()) {
    return RpcFail(kMethodNotFound, fmt::format("method not found: {}", method));
  }
  try {
    return it->second.handler(call, params);
  } catch (const std::exception& e) {
    // A handler bug must not take the connection's thread down with it.
    return RpcFail(kInternalError, fmt::format("internal error: {}", e.what()));
  }
}

void RegisterControlMethods(MethodTable& table) { table.Register("stop", stop); }

Result<Request> decodeRequest(std::string_view body) {
  // The parser, the encoder that echoes the id and the value's destructor all recurse: deep
  // nesting is refused before any of them sees it, or a small body could exhaust the stack.
  if (!util::JsonDepthWithin(body)) return Failf("JSON nested too deeply");
  // The parser takes a NUL byte for the end of its input and would ignore whatever follows it;
  // JSON text never holds one (not even inside a string), so a body with one is refused whole.
  if (body.find('\0') != std::string_view::npos) return Failf("NUL byte in JSON text");
  // The parser keeps an object's members in a sorted map; the callback records the order in which
  // the top-level members were written, so that of two spellings of one member the later wins.
  std::vector<std::string> order;
  auto record = [&order](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key) order.push_back(parsed.get<std::string>());
    return true;
  };
  Json doc = Json::parse(body.begin(), body.end(), record, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Failf("invalid JSON");
  Request req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) return Failf("not an object");
  for (const std::string& key : order) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    Json& value = *it;
    if (EqualFold(key, "id")) {
      req.id = value;
    } else if (EqualFold(key, "method")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return Failf("method is not a string");
      req.method = value.get<std::string>();
    } else if (EqualFold(key, "params")) {
      if (value.is_null()) {
        req.params.clear();
      } else if (value.is_array()) {
        req.params = std::move(value.get_ref<Json::array_t&>());
      } else {
        return Failf("params is not an array");
      }
    }
  }
  return req;
}

std::string encodeResponse(const Json& id, const MethodResult& outcome) {
  std::string out = "{\"id\":";
  out += EncodeJSON(id);
  out += ",\"result\":";
  if (outcome) {
    out += EncodeJSON(*outcome);
    out += ",\"error\":null}\n";
  } else {
    out += "null,\"error\":";
    out += EncodeJSON(Json{{"code", outcome.error().code}, {"message", outcome.error().message}});
    out += "}\n";
  }
  return out;
}

std::string HandleRequest(const MethodTable& table, Call& call, const Request& req,
                          Outcome* outcome) {
  size_t index = 0;
  MethodResult result = table.Dispatch(call, req.method, req.params, &index);
  if (outcome != nullptr) *outcome = {index, !result.has_value()};
  return encodeResponse(req.id, result);
}

std::optional<std::string> AnswerInline(const MethodTable& table, Call& call, std::string_view body,
                                        Request& pending, Outcome* outcome) {
  auto req = decodeRequest(body);
  if (!req) {
    if (outcome != nullptr) *outcome = {table.Names().size(), true};
    return encodeResponse(nullptr, RpcFail(kParseError, "failed to parse JSON"));
  }
  size_t index = 0;
  if (auto result = table.DispatchInline(call, req->method, req->params, &index)) {
    if (outcome != nullptr) *outcome = {index, false};
    // The envelope around text that is JSON already.
    std::string out = "{\"id\":";
    out += EncodeJSON(req->id);
    out += ",\"result\":";
    out += *result;
    out += ",\"error\":null}\n";
    return out;
  }
  if (index == table.Names().size()) {
    if (outcome != nullptr) *outcome = {index, true};
    return encodeResponse(
        req->id, RpcFail(kMethodNotFound, fmt::format("method not found: {}", req->method)));
  }
  pending = std::move(*req);
  return std::nullopt;
}

}  // namespace dvnt::rpc
