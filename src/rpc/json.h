// The JSON values of the RPC methods and their text form. Internal to the RPC server and its method
// families: nlohmann/json stays out of every header outside src/rpc.
//
// Objects are nlohmann's std::map-backed objects, so every result object is written with its
// members in ascending name order, nested objects included.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace dvnt::rpc {

using Json = nlohmann::json;
using Params = std::vector<Json>;

// Error codes of the envelope.
inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kTxNotFound = -5;
inline constexpr int kVerifyError = -25;
inline constexpr int kVerifyRejected = -26;

struct RpcError {
  int code = 0;
  std::string message;

  bool operator==(const RpcError&) const = default;
};

inline RpcError newRPCError(int code, std::string message) { return {code, std::move(message)}; }

// A method's outcome: its result, or the error the envelope carries instead.
using MethodResult = std::expected<Json, RpcError>;

inline std::unexpected<RpcError> RpcFail(int code, std::string message) {
  return std::unexpected<RpcError>(RpcError{code, std::move(message)});
}

// The compact JSON text of value with <, > and & inside strings written as \u003c, \u003e and
// \u0026, so an answer shown inside an HTML page cannot open a tag there. Invalid UTF-8 in a
// string is replaced by U+FFFD rather than failing the answer.
std::string EncodeJSON(const Json& value);

// The name of a decoded value's type as the converters' messages show it: "float64", "string",
// "bool", "<nil>", "[]interface {}", "map[string]interface {}".
std::string TypeName(const Json& value);

}  // namespace dvnt::rpc
