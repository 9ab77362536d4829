// HTTP Basic authentication against the configured credentials.
#pragma once

#include <string>
#include <string_view>

namespace dvnt::rpc {

// Equal lengths, then every byte pair folded by exclusive-or into one accumulator: the time taken
// depends on the lengths only, not on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// True when authorization (the Authorization header's value, empty when absent) is a well-formed
// Basic credential ("Basic " in any letter case, then standard padded base64 of user:password)
// whose user equals user and, only then, whose password equals pass.
bool CheckBasicAuth(std::string_view authorization, std::string_view user, std::string_view pass);

}  // namespace dvnt::rpc
