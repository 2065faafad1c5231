#pragma once
// QR codes and linear barcodes: the rules their data must follow, and their dark and light
// modules as a 1-bit picture. The data rules need no library; drawing the modules needs the
// encoder library, which some builds (the Windows cross build) do not have: there the
// drawing answers an error and Available() is false.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qvx::codes {

enum class Symbology { EAN13, EAN8, UPCA, UPCE, CODE39, ITF, CODABAR, CODE93, CODE128 };
enum class QrLevel { L, M, Q, H };

// The name as it is written in a request ("EAN13", "CODE128", ...), compared without regard
// to ASCII case after trimming blanks.
std::optional<Symbology> ParseSymbology(std::string_view name);
std::string_view Name(Symbology s);

// "L", "M", "Q" or "H", without regard to ASCII case after trimming blanks.
std::optional<QrLevel> ParseQrLevel(std::string_view name);

// Largest number of data bytes a QR code (model 2, version 40, byte mode) holds at each
// correction level.
std::int64_t QrByteCapacity(QrLevel level);

// Longest barcode data a printer takes in one command (its length is one byte).
inline constexpr std::size_t kMaxBarcodeData = 255;

// Checks barcode data against its symbology and returns it in full form: EAN and UPC data
// gain their check digit when it was left out (a given one is verified), UPC-E comes back as
// number system, six digits and check digit, and Codabar start and stop letters come back in
// upper case. The error message says what is wrong, in Spanish (no prefix).
Result<std::string> CheckBarcode(Symbology s, std::string_view data);

// The printer command's forms (GS k, function B): the symbology's number m, and CODE128 data
// with its code sets written out. Code128ForPrinter writes "{A", "{B", "{C" before each run in
// a set, a literal "{" as "{{", and each digit pair of set C as one byte 0..99; set C is used
// for digit runs where it saves space (four digits at the ends, six in the middle), and A or B
// as the characters ask. Code128FromPrinter undoes it, or answers nothing for data a printer
// would refuse (no code set first, a byte outside its set, an unknown "{" sequence such as the
// function codes "{1".."{4" and "{S", which data from CheckBarcode never needs).
std::uint8_t FunctionB(Symbology s);
std::optional<Symbology> FromFunctionB(std::uint8_t m);
std::string Code128ForPrinter(std::string_view data);
std::optional<std::string> Code128FromPrinter(std::string_view command);

// UPC-E in the form the common printers take it in GS k: the twelve digits of the UPC-A number
// it stands for (number system 0, ten digits, check digit), which the printer compresses
// itself; several printer generations print eight-digit UPC-E data as plain text.
// UpcEForPrinter takes CheckBarcode's full UPC-E form. UpcEFromPrinter reads what a stream
// sends for UPC-E, the 11 or 12 digits of that form (a given check digit must be right) or
// the 6 to 8 digits of the short one, and answers the full UPC-E form, or nothing for data a
// printer could not print as UPC-E.
std::string UpcEForPrinter(std::string_view full);
std::optional<std::string> UpcEFromPrinter(std::string_view command);

struct Bitmap;

// CODE128 in the printer's command form (as Code128FromPrinter reads it, and also the function
// codes "{1".."{4" and the shift "{S"): the symbol values from the start code on, without the
// check digit, or what in the data a printer would refuse. EncodeCode128Command draws those
// values with their check digit and the stop pattern; it needs no library, and it draws the
// code sets the command chose, so its width is the printed width.
Result<std::vector<int>> Code128Values(std::string_view command);
Result<Bitmap> EncodeCode128Command(std::string_view command);

// A 1-bit picture, rows top first, one byte per cell: 1 dark, 0 light.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> cells;

    bool dark(int x, int y) const { return cells[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] != 0; }
};

// Whether this build links an encoder, so that EncodeQR and EncodeBarcode can succeed.
bool Available();

// The modules of a QR code (model 2, smallest version that holds the data), one cell per
// module, without quiet zone. The data is taken as bytes.
Result<Bitmap> EncodeQR(std::string_view data, QrLevel level);

// The bars of a linear barcode, one cell per module and one row, without quiet zones or
// human-readable text. `data` is the full form that CheckBarcode returns.
Result<Bitmap> EncodeBarcode(Symbology s, std::string_view data);

// The bars with the printer's human-readable line above, below or both: `text` in font A
// (12x24) or B (9x17 cells), at normal size, centred on the bars, four dots from them;
// characters outside printable ASCII are blanks. The line is clipped to the wider of the bars
// and `maxWidth`. Needs no library.
Bitmap AddHumanReadable(const Bitmap& bars, std::string_view text, bool above, bool below, bool fontB, int maxWidth);

// Each cell drawn as a block of xDots × yDots (both at least 1).
Bitmap Scale(const Bitmap& b, int xDots, int yDots);

}  // namespace qvx::codes
