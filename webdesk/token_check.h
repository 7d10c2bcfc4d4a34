#pragma once
// The comparison of a token from a request with the run's token, in time that does not depend on
// where they differ. Every route that takes the token uses it.

#include <string>
#include <string_view>

namespace ky::webdesk {

bool same_token(std::string_view given, const std::string& token);

}  // namespace ky::webdesk
