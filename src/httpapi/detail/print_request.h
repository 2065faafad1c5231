#pragma once
// The body of POST /print, decoded. Internal to the HTTP API, its tests and its fuzz target.

#include <string>
#include <string_view>
#include <vector>

#include "common/destination.h"
#include "common/error.h"
#include "escpos/escpos.h"

namespace qvx::httpapi {

struct PrintRequest {
    std::vector<escpos::Operacion> Operaciones;
    Destination Dest;  // "nombreImpresora" and "targetHost"
    std::string RequestID;
    std::string Source;
    // Overrides the configured text encoding when not empty (same names as QVX_TEXT_ENCODING).
    std::string Codificacion;
};

// One JSON value, keys matched without regard to case (exact match first), unknown keys
// ignored, null or missing leaving a field empty, a wrong type refusing the whole body.
Result<PrintRequest> decodePrintRequest(std::string_view body);

// Whether the body surely holds more operations than the compiler takes, found without
// decoding it; false whenever unsure (the decoder and the compiler then judge).
bool exceedsOperationLimit(std::string_view body);

// Decodes and compiles a body the way POST /print does, with the configured text encoding and
// symbol form unless the request chooses; the error is the 400 answer's message.
Result<PrintRequest> decodeAndCompile(std::string_view body, const std::string& configuredEncoding, bool codesAsImages,
                                      escpos::Compiled& out);

}  // namespace qvx::httpapi
