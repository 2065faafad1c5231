#pragma once
// Who may call the agent: browser pages by their Origin, local programs by a shared token.

#include <string>
#include <string_view>
#include <vector>

#include "security/http_types.h"

namespace qvx::security {

// Whether a browser Origin names a host of the allowed list (or a sub-domain of one). Scheme
// and port play no part; an origin that does not parse as a URL, or has no host, is refused.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// Wraps a handler with the access check: the configured token, else an allowed Origin, else
// (no token configured and no Origin) the request passes. Refusals are plain-text 401
// "unauthorized" and 403 "origin not allowed"; nothing of the body is read for them.
HandlerFunc Authorize(std::string token, std::vector<std::string> allowedOrigins, HandlerFunc next);

}  // namespace qvx::security
