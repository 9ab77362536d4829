/*
 * Converts Asio error codes to error values, using the byte count to tell a clean end from a
 * cut-off transfer.
 */
#include "network/transport/stream_io.h"

#include <boost/asio/error.hpp>

#include "network/transport/message.h"

namespace dvnt::network {

Error StreamError(const boost::system::error_code& ec, size_t transferred) {
  if (ec == boost::asio::error::eof) return transferred == 0 ? ErrEOF : ErrUnexpectedEOF;
  return Error(ec.message());
}

}  // namespace dvnt::network
