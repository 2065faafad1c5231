#pragma once
// Named printers: a JSON file the shop's technician keeps beside the agent, so that a
// front-end asks for "Cocina" or "Caja 1" and never carries an address, a spooler name, a
// paper width or a code page. Read once at start; a file that does not read stops the start.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qvx::config {

// Which drawer-sensor level means "open" (DLE EOT 1, bit 2): most drawers report high.
enum class DrawerOpenLevel { Alto, Bajo };

// One element of the file's array. Exactly one of targetHost and impresoraSistema is set.
struct PrinterProfile {
    std::string nombre;            // matched exactly against a request's "nombreImpresora"
    std::string targetHost;        // a network printer's IP address
    std::string impresoraSistema;  // an installed printer's spooler name
    int anchoPapel = 576;          // dots: 576 (80 mm) or 384 (58 mm)
    std::string codificacion;      // a text encoding name; empty: the agent's setting
    // Request defaults; unset: the agent's settings decide.
    std::optional<bool> codigosComoImagen;
    std::optional<bool> filtrarControles;
    // Whether the printer's status should be asked before a print.
    bool comprobarEstado = false;
    DrawerOpenLevel cajonAbiertoEn = DrawerOpenLevel::Alto;
};

// A check the caller adds for what this module cannot judge itself (an address's form, a
// code page's name); its message is put after the profile's name.
using ProfileCheck = std::function<Status(const PrinterProfile&)>;

// The file's text: a JSON array of profile objects. Keys are matched without regard to case
// (an exact match first), other keys are ignored. Refused, with a message saying where: a
// value that is not an array, an element that is not an object, a missing or blank
// "nombre", a name used twice, neither or both destinations, a paper width other than 576 and
// 384, a key of the wrong JSON type, a "cajonAbiertoEn" other than "alto" and "bajo".
Result<std::vector<PrinterProfile>> ParsePrintersFile(std::string_view text, const ProfileCheck& check = {});

// Reads and parses the file; a missing file is an error too ("<path>: file does not exist").
Result<std::vector<PrinterProfile>> LoadPrintersFile(const std::string& path, const ProfileCheck& check = {});

// The profile whose name is exactly `nombre` (bytes, letter case included), or null.
const PrinterProfile* FindPrinterProfile(const std::vector<PrinterProfile>& profiles, std::string_view nombre);

}  // namespace qvx::config
