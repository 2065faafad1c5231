#pragma once
// Writing an answer on the wire: the status line and headers of a ResponseWriter, and the
// plain answers the listener gives before any handler runs.

#include <string>
#include <string_view>

#include "httpapi/detail/http.h"

namespace qvx::httpapi {

struct ResponseHead {
    bool close = false;        // "Connection: close"; otherwise kept open
    bool http10 = false;       // a 1.0 client kept open is told so
    bool bodyAllowed = true;   // false for 1xx, 204 and 304
};

// Appends the status line and the headers (Date, Content-Length and Connection set here,
// whatever the handler set) to `out`.
void AppendResponseHead(std::string& out, const ResponseWriter& w, const ResponseHead& head);

// A complete plain-text answer for a request refused before routing (400, 431, 501) or a body that stalled (408), with
// "Connection: close".
std::string PlainRefusal(int status);

}  // namespace qvx::httpapi
