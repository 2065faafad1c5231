#pragma once
// Compiles print operations into one ESC/POS byte stream; images become raster bit images.
// The module's one public header: the rest of escpos/ (detail/) is its inside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"

namespace qvx::escpos {

// How the text operations write their text: in one of the printer's single-byte code pages,
// or, with Utf8, unchanged and without selecting a page.
enum class TextEncoding : std::uint8_t {
    Utf8,
    Cp437,
    Cp850,
    Cp852,
    Cp858,
    Cp860,
    Cp863,
    Cp865,
    Cp866,
    Cp1252,
    Auto,
};

// "" and "utf-8" give Utf8; "cp437" ... "cp1252" a page; "auto" Auto. Letter case is ignored;
// anything else gives nothing.
std::optional<TextEncoding> ParseTextEncoding(std::string_view name);
// The lower-case name that ParseTextEncoding reads back.
std::string_view TextEncodingName(TextEncoding enc);

struct CodePageInfo {
    std::string_view name;  // "cp858"
    std::uint8_t escposNumber;  // the n of ESC t n
};
// Every page, in the order `auto` prefers them.
std::span<const CodePageInfo> CodePages();

// The character that `byte` prints as after ESC t `escposNumber`. Bytes 00..7F are themselves
// in every page. Nothing when the number is not one of CodePages() or the page has no
// character at that byte.
std::optional<char32_t> DecodeCodePageByte(std::uint8_t escposNumber, std::uint8_t byte);

// The byte that prints `c` in the page selected by ESC t `escposNumber`, or nothing.
std::optional<std::uint8_t> EncodeCodePageChar(std::uint8_t escposNumber, char32_t c);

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
    // The text operations drop the C0 control bytes other than LF, CR and HT, so that text a
    // customer typed cannot carry printer commands; one warning counts what went. The agent's
    // own commands (its code page selections) are not text and stay.
    bool StripControls = false;
};

// Compiles the operations in order. Unsupported names are skipped with a warning
// ("operacion %q ignorada (no soportada)"); the first failure ends the compilation.
Result<Compiled> Build(const std::vector<Operacion>& ops, const BuildOptions& opts = {});

// The length of the command (or of the single text byte) at `pos`, as the printer reads the
// stream, never past its end; 0 at or past the end. Parameters and image data belong to their
// command, so a walk by these lengths never mistakes data for a command.
std::size_t CommandLength(std::span<const std::uint8_t> stream, std::size_t pos);

// The stream without its cash-drawer pulses (ESC p m t1 t2, DLE DC4 1 m t, also when cut
// short at the end); every other byte stays. `removed`, if given, receives how many went.
std::vector<std::uint8_t> WithoutDrawerPulses(std::span<const std::uint8_t> stream, std::size_t* removed = nullptr);

// The stream with a centred "*** COPIA ***" line at its top (after a leading ESC @), the
// alignment put back to left after it.
std::vector<std::uint8_t> MarkedAsCopy(std::span<const std::uint8_t> stream);

}  // namespace qvx::escpos
