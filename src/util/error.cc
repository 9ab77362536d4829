/*
 * Builds chains of immutable nodes, each error that wraps another holding a shared copy of it.
 */
#include "util/error.h"

namespace dvnt {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& inner) {
  return Wrapping(fmt::format("{}: {}", context, inner.message()), inner);
}

Error Error::Wrapping(std::string message, const Error& inner) {
  return Error(
      std::make_shared<const Node>(Node{std::move(message), std::make_shared<const Error>(inner)}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    // Compares node addresses, not text: two errors built separately from the same message do not
    // match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

}  // namespace dvnt
