#pragma once
// Compiles print operations into one ESC/POS byte stream; images become raster bit images.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"
#include "escpos/codepage.h"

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

// At most this many operations per compilation.
inline constexpr size_t kMaxOperaciones = 300;
// Bound of one compiled stream. A compilation that would exceed it fails with
// "trabajo demasiado grande (%d > %d bytes)", checked before the bytes are produced, so a huge
// "Feed" count neither allocates nor loops.
inline constexpr std::uint64_t kMaxStreamBytes = 16 * 1024 * 1024;

struct BuildOptions {
    // QR codes and barcodes as raster images by default, for printers without symbol commands;
    // each such operation's last argument may still choose.
    bool CodesAsImages = false;
    // How the two text operations write their text: with a code page, each replaced character
    // adds a warning, in the order the characters occur. Utf8 keeps the request's bytes.
    TextEncoding Encoding = TextEncoding::Utf8;
};

// Compiles the operations in order. Unsupported names are skipped with a warning
// ("operacion %q ignorada (no soportada)"); the first failure ends the compilation.
Result<Compiled> Build(const std::vector<Operacion>& ops, const BuildOptions& opts = {});

}  // namespace qvx::escpos
