/*
 * Serializes JSON values to text, then escapes that text in one pass; separately maps each value's
 * kind to a fixed type name.
 */
#include "rpc/json.h"

namespace dvnt::rpc {

std::string EncodeJSON(const Json& value) {
  // An indent of -1 keeps the text on one line; the default error handler would throw on invalid
  // UTF-8.
  const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Outside strings, JSON text holds none of these characters, so replacing them everywhere only
  // touches string contents.
  std::string out;
  // Only a lower bound: each escape turns one byte into six, so "a<b" grows from 5 bytes, quotes
  // included, to 10.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string TypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    // The library's three number kinds share one name: 1, -1 and 1.5 all give float64.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    // Reached by the library's remaining kinds, binary and discarded.
    default:
      return "[]uint8";
  }
}

}  // namespace dvnt::rpc
