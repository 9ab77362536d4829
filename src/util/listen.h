// Opening a listening socket on a host:port given on the command line, for the HTTP servers.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>

#include "util/host_port.h"

namespace dvnt::util {

struct ListenFailure {
  const char* step;  // "listen" when the name did not resolve, else "socket" or "bind"
  boost::system::error_code ec;
};

// Opens, binds and listens acceptor (constructed, not yet open) on the first IPv4 address the
// host names when it has one, as a listener on a host name would take, else on its first address;
// an empty host stands for every IPv4 interface. Returns what failed, if anything; the acceptor
// is then left for the caller to drop.
std::optional<ListenFailure> Listen(boost::asio::ip::tcp::acceptor& acceptor, const HostPort& hp);

}  // namespace dvnt::util
