#pragma once
// Who may call the agent, decided on plain values: browser pages by their Origin, local
// programs by a shared token. The HTTP layer that asks lives in httpapi.

#include <string>
#include <string_view>
#include <vector>

namespace qvx::security {

// Whether a browser Origin names a host of the allowed list (or a sub-domain of one). Scheme
// and port play no part; an origin that does not parse as a URL, or has no host, is refused.
// The host is judged as sent, never percent-decoded.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// Whether the presented token is the configured one; never when none is configured. The time
// taken depends on the length alone.
bool TokenMatches(std::string_view presented, std::string_view token);

enum class Access { admitted, originRefused, unauthorized };

// The access decision: the configured token, else an allowed Origin, else (no token
// configured and no Origin) admitted. `presented` and `origin` come trimmed; empty when absent.
Access Decide(std::string_view token, std::string_view presented, std::string_view origin,
              const std::vector<std::string>& allowed);

}  // namespace qvx::security
