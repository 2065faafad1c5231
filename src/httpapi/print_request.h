#pragma once
// The body of POST /print, decoded. Internal to the HTTP API, its tests and its fuzz target.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/config.h"
#include "escpos/escpos.h"

namespace qvx::httpapi {

struct printRequest {
    std::vector<escpos::Operacion> Operaciones;
    std::string NombreImpresora;
    std::string RequestID;
    std::string TargetHost;
    std::string Source;
    // Overrides the configured text encoding when not empty (same names as QVX_TEXT_ENCODING).
    std::string Codificacion;
};

// One JSON value, keys matched without regard to case (exact match first), unknown keys
// ignored, null or missing leaving a field empty, a wrong type refusing the whole body.
Result<printRequest> decodePrintRequest(std::string_view body);

// How the request's operations compile: the configured settings, with the request's
// "codificacion" over the configured encoding. An unknown "codificacion" is the error.
Result<escpos::BuildOptions> buildOptions(const printRequest& req, const config::Config& cfg);

}  // namespace qvx::httpapi
