#pragma once
// Compiles print operations into one ESC/POS byte stream; images become raster bit images.

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"

namespace qvx::escpos {

// One print operation: a name and its JSON arguments, each used through its text form.
struct Operacion {
    std::string nombre;                 // empty when missing or null
    std::vector<json::Value> argumentos;
};

// Decodes one operation object ("nombre": string or null, "argumentos": array or null; keys
// matched without regard to case, exact match preferred; other keys ignored). A null element
// gives an empty operation. A wrong type is an error describing the fault.
Result<Operacion> DecodeOperacion(const json::Value& v);

struct Compiled {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> warnings;
};

Result<Compiled> Build(const std::vector<Operacion>& ops);

}  // namespace qvx::escpos
