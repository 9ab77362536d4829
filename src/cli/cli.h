// dorvante-cli: calls a method of a running node and prints its result, and makes keys and
// payments on the client side (a private key never goes to the node). The whole program is
// RunCli; main only hands it the process's arguments and streams.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace dvnt::cli {

// Exit statuses: 0 success; 1 a failure at run time (an RPC error, an unreachable node, a refused
// payment); 2 a usage error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs the client on args (without the program name). Results go to out, errors to err; in is
// read only with -stdin. Returns the exit status.
int RunCli(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);

}  // namespace dvnt::cli
