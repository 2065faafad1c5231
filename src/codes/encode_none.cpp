#include "codes/codes.h"

// Builds without the encoder library (the Windows cross build) keep the data rules and
// answer every drawing with this error.
namespace qvx::codes {
namespace {
constexpr const char* kUnavailable = "esta compilacion no incluye el generador de codigos QR y de barras";
}

bool Available() { return false; }

Result<Bitmap> EncodeQR(std::string_view, QrLevel) { return Fail(kUnavailable); }

Result<Bitmap> EncodeBarcode(Symbology, std::string_view) { return Fail(kUnavailable); }

}  // namespace qvx::codes
