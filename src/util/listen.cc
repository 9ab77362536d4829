/*
 * Resolves the address, picks one endpoint and takes the acceptor through open, bind and listen,
 * stopping at the first failure.
 */
#include "util/listen.h"

#include <boost/asio/socket_base.hpp>

namespace dvnt::util {

using boost::asio::ip::tcp;

std::optional<ListenFailure> Listen(tcp::acceptor& acceptor, const HostPort& hp) {
  boost::system::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(hp.host.empty() ? "0.0.0.0" : hp.host, hp.port,
                                  tcp::resolver::numeric_service, ec);
  std::optional<tcp::endpoint> endpoint;
  if (!ec) {
    for (const auto& entry : results) {
      if (!endpoint || (entry.endpoint().address().is_v4() && !endpoint->address().is_v4())) {
        endpoint = entry.endpoint();
      }
    }
    if (!endpoint) ec = boost::asio::error::host_not_found;
  }
  if (ec) return ListenFailure{"listen", ec};
  acceptor.open(endpoint->protocol(), ec);
  // Must precede bind to have effect; it lets a restarted process bind while old connections
  // linger in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return ListenFailure{"socket", ec};
  acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return ListenFailure{"bind", ec};
  return std::nullopt;
}

}  // namespace dvnt::util
