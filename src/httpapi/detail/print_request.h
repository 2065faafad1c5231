#pragma once
// The body of POST /print, decoded. Internal to the HTTP API, its tests and its fuzz target.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/destination.h"
#include "common/error.h"
#include "config/printers_file.h"
#include "escpos/escpos.h"
#include "jobs/store.h"

namespace qvx::httpapi {

struct PrintRequest {
    std::vector<escpos::Operacion> Operaciones;
    Destination Dest;  // "nombreImpresora" and "targetHost"
    std::string RequestID;
    std::string Source;
    // Overrides the configured text encoding when not empty (same names as QVX_TEXT_ENCODING).
    std::string Codificacion;
    // "filtrarControles": overrides QVX_TEXT_CONTROLS and the printer profile when given.
    std::optional<bool> FiltrarControles;
    // Filled by decodeAndCompile: the paper width of the named printer's profile, 0 without one.
    int PaperWidth = 0;
};

// What a print request is compiled with unless it chooses itself.
struct CompileDefaults {
    std::string textEncoding;  // as QVX_TEXT_ENCODING gives it
    bool codesAsImages = false;
    bool stripTextControls = false;
    const std::vector<config::PrinterProfile>* printers = nullptr;
};

// One JSON value, keys matched without regard to case (exact match first), unknown keys
// ignored, null or missing leaving a field empty, a wrong type refusing the whole body.
Result<PrintRequest> decodePrintRequest(std::string_view body);

// The body of POST /jobs/{id}/reprint: empty, null or an object.
struct ReprintRequest {
    bool AbrirCajon = false;   // the copy keeps the original's drawer pulses
    bool MarcarCopia = false;  // a "*** COPIA ***" line on top
    std::string RequestID;     // a repeat answers the copy filed first
};

Result<ReprintRequest> decodeReprintRequest(std::string_view body);
// The store's options for that copy: drawer pulses out unless asked for, the mark if asked.
jobs::ReprintOptions reprintOptions(const ReprintRequest& req);

// Whether the body surely holds more operations than the compiler takes, found without
// decoding it; false whenever unsure (the decoder and the compiler then judge).
bool exceedsOperationLimit(std::string_view body);

// Decodes and compiles a body the way POST /print does; the error is the 400 answer's message.
// A "nombreImpresora" that names a printer profile exactly takes the profile's destination
// (unless the request gives a "targetHost" of its own) and its settings as defaults; the
// request's own keys win over the profile's, which win over `defaults`.
Result<PrintRequest> decodeAndCompile(std::string_view body, const CompileDefaults& defaults, escpos::Compiled& out);

}  // namespace qvx::httpapi
