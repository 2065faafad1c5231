#include "escpos/detail/till_ops.h"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "codes/codes.h"
#include "common/text.h"
#include "escpos/detail/argtext.h"
#include "escpos/detail/raster.h"

namespace qvx::escpos {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An out-of-range value gives the fallback, not the nearest bound: a QR module size of 20 becomes
// 6, not 16.
std::int64_t intArg(const Args& args, size_t i, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    std::int64_t v = 0;
    if (i >= args.size() || !readInt(args[i], v)) return fallback;
    return v >= lo && v <= hi ? v : fallback;
}

// An explicit null counts as missing, so a caller can skip one optional argument and still give a
// later one.
bool present(const Args& args, size_t i) { return i < args.size() && !args[i].isNull(); }

std::string lowerTrimmed(const json::Value& v) {
    return text::LowerASCII(text::TrimSpace(argText(v)));
}

// The image flag of a symbol operation: on for "1"/"true", off for "0"/"false"; missing, null
// or anything else leaves the agent's setting in force.
bool imageFlag(const Args& args, size_t i, bool fallback) {
    if (!present(args, i)) return fallback;
    std::string s = lowerTrimmed(args[i]);
    if (s == "1" || s == "true") return true;
    if (s == "0" || s == "false") return false;
    return fallback;
}

void put(Bytes& out, std::initializer_list<std::uint8_t> b) { out.insert(out.end(), b); }

// One GS v 0 raster bit image of the bitmap, followed by a line feed, laid out as the images
// of ImprimirImagenEnBase64 are; the printer places it by the current alignment.
void appendRaster(Bytes& out, const codes::Bitmap& b) {
    // Rounds up to whole bytes: 174 dots take 22 bytes a row, the last two bits staying blank. The
    // command sends this width in bytes but the height in dots, both low byte first.
    size_t rowBytes = static_cast<size_t>((b.width + 7) / 8);
    put(out, {0x1D, 0x76, 0x30, 0x00, static_cast<std::uint8_t>(rowBytes & 0xFF), static_cast<std::uint8_t>(rowBytes >> 8),
              static_cast<std::uint8_t>(b.height & 0xFF), static_cast<std::uint8_t>(b.height >> 8)});
    size_t start = out.size();
    // The zero fill makes every dot white, so the loop only sets dark ones. The pointer is taken
    // after the resize, which may move the buffer. The leftmost dot is the high bit: x = 10 sets
    // 0x20 in byte 1.
    out.resize(start + rowBytes * static_cast<size_t>(b.height), 0);
    std::uint8_t* p = out.data() + start;
    for (int y = 0; y < b.height; ++y, p += rowBytes)
        for (int x = 0; x < b.width; ++x)
            if (b.dark(x, y)) p[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    out.push_back(0x0A);
}

// Human-readable text position of GS H: none, above, below, both.
std::uint8_t hriPosition(const Args& args, size_t i) {
    // The result doubles as a bit mask, 1 for above and 2 for below, which appendBarcode tests
    // when it draws the symbol itself.
    if (!present(args, i)) return 2;
    if (std::int64_t v = 0; readInt(args[i], v)) return v >= 0 && v <= 3 ? static_cast<std::uint8_t>(v) : 2;
    std::string s = lowerTrimmed(args[i]);
    if (s == "ninguno") return 0;
    if (s == "arriba") return 1;
    if (s == "abajo") return 2;
    if (s == "ambos") return 3;
    return 2;
}

std::unexpected<Error> badBarcode(std::string_view what) {
    return Fail(fmt::format("codigo de barras invalido: {}", what));
}

}  // namespace

void appendDrawerKick(Bytes& out, const Args& args) {
    // ESC p counts the pulse in units of 2 ms; 0 would be no pulse at all.
    auto units = [&](size_t i, std::int64_t fallbackMs) {
        // Unlike intArg, this clamps: 100 ms gives 50 units, 1000 ms gives 255 rather than 500,
        // and a negative time gives 1.
        std::int64_t ms = fallbackMs;
        if (i < args.size()) {
            if (std::int64_t v = 0; readInt(args[i], v)) ms = v;
        }
        return static_cast<std::uint8_t>(std::clamp<std::int64_t>(ms / 2, 1, 255));
    };
    put(out, {0x1B, 0x70, static_cast<std::uint8_t>(intArg(args, 0, 0, 1, 0)), units(1, 100), units(2, 500)});
}

void appendUnderline(Bytes& out, const Args& args) {
    put(out, {0x1B, 0x2D, static_cast<std::uint8_t>(intArg(args, 0, 0, 2, 0))});
}

void appendInverse(Bytes& out, const Args& args) {
    put(out, {0x1D, 0x42, static_cast<std::uint8_t>(!args.empty() && readFlag(args.front()))});
}

void appendFont(Bytes& out, const Args& args) {
    std::uint8_t n = 0;
    if (!args.empty()) {
        // A number is tried before the letter: 1 selects font B and any other integer font A.
        if (std::int64_t v = 0; readInt(args[0], v)) {
            n = v == 1 ? 1 : 0;
        } else {
            n = lowerTrimmed(args[0]) == "b" ? 1 : 0;
        }
    }
    put(out, {0x1B, 0x4D, n});
}

void appendLineSpacing(Bytes& out, const Args& args) {
    std::int64_t v = 0;
    // A value outside one byte, such as 300, restores the printer's default spacing through ESC 2
    // instead of being clamped.
    if (!args.empty() && readInt(args[0], v) && v >= 0 && v <= 255) {
        put(out, {0x1B, 0x33, static_cast<std::uint8_t>(v)});
    } else {
        put(out, {0x1B, 0x32});
    }
}

Status appendQR(Bytes& out, const Args& args, bool asImage) {
    std::string data = present(args, 0) ? argText(args[0]) : std::string();
    if (data.empty()) return Fail("codigo QR vacio");
    auto size = static_cast<std::uint8_t>(intArg(args, 1, 1, 16, 6));
    codes::QrLevel level = codes::QrLevel::M;
    if (present(args, 2))
        if (auto l = codes::ParseQrLevel(argText(args[2]))) level = *l;
    std::int64_t capacity = codes::QrByteCapacity(level);
    if (static_cast<std::int64_t>(data.size()) > capacity)
        return Fail(fmt::format("codigo QR demasiado largo ({} > {} bytes)", data.size(), capacity));

    if (imageFlag(args, 3, asImage)) {
        auto modules = codes::EncodeQR(data, level);
        if (!modules) return std::unexpected(Error::Wrap("ImprimirCodigoQR como imagen", modules.error()));
        std::int64_t width = std::int64_t{modules->width} * size;
        if (width > kMaxImageWidth)
            return Fail(fmt::format("codigo QR demasiado ancho ({} > {} dots)", width, kMaxImageWidth));
        appendRaster(out, codes::Scale(*modules, size, size));
        return {};
    }

    // The printer prints nothing for a symbol wider than the paper and the job would end
    // "done" without its code: the same refusal as the image form, where the library can say.
    if (codes::Available()) {
        if (auto modules = codes::EncodeQR(data, level)) {
            std::int64_t width = std::int64_t{modules->width} * size;
            if (width > kMaxImageWidth)
                return Fail(fmt::format("codigo QR demasiado ancho ({} > {} dots)", width, kMaxImageWidth));
        }
    }

    // GS ( k, model 2: select the model, the module size and the correction level, store the
    // data, print it.
    size_t store = data.size() + 3;
    put(out, {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00});
    put(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, size});
    put(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, static_cast<std::uint8_t>(0x30 + static_cast<int>(level))});
    put(out, {0x1D, 0x28, 0x6B, static_cast<std::uint8_t>(store & 0xFF), static_cast<std::uint8_t>(store >> 8), 0x31, 0x50, 0x30});
    out.insert(out.end(), data.begin(), data.end());
    put(out, {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});
    return {};
}

Status appendBarcode(Bytes& out, const Args& args, bool asImage) {
    if (!present(args, 0)) return badBarcode("falta la simbologia");
    std::string name = argText(args[0]);
    auto sym = codes::ParseSymbology(name);
    if (!sym)
        return badBarcode(fmt::format("simbologia {} desconocida (EAN13, EAN8, UPCA, UPCE, CODE39, ITF, CODABAR, "
                                      "CODE93, CODE128)",
                                      text::Quote(name)));
    auto data = codes::CheckBarcode(*sym, present(args, 1) ? argText(args[1]) : std::string());
    if (!data) return badBarcode(data.error().message());
    auto height = static_cast<std::uint8_t>(intArg(args, 2, 1, 255, 80));
    auto module = static_cast<std::uint8_t>(intArg(args, 3, 2, 6, 3));
    std::uint8_t hri = hriPosition(args, 4);

    if (imageFlag(args, 5, asImage)) {
        auto modules = codes::EncodeBarcode(*sym, *data);
        if (!modules && codes::Available()) return badBarcode(fmt::format("{}: {}", codes::Name(*sym), modules.error().message()));
        if (!modules) return std::unexpected(Error::Wrap("ImprimirCodigoBarras como imagen", modules.error()));
        std::int64_t width = std::int64_t{modules->width} * module;
        if (width > kMaxImageWidth)
            return badBarcode(fmt::format("demasiado ancho como imagen ({} > {} dots)", width, kMaxImageWidth));
        // The printer's own text under or over the bars is drawn into the picture as the
        // printer draws it (font A, normal size, centred), not as text in the current modes.
        appendRaster(out, codes::AddHumanReadable(codes::Scale(*modules, module, height), *data, hri & 1, hri & 2, false,
                                                  static_cast<int>(kMaxImageWidth)));
        return {};
    }

    std::string command = *sym == codes::Symbology::CODE128 ? codes::Code128ForPrinter(*data)
                          : *sym == codes::Symbology::UPCE  ? codes::UpcEForPrinter(*data)
                                                            : *data;
    if (command.size() > codes::kMaxBarcodeData)
        return badBarcode(fmt::format("{}: datos demasiado largos ({} > {} bytes)", codes::Name(*sym), command.size(),
                                      codes::kMaxBarcodeData));
    // As for QR codes: too wide for the paper prints nothing. CODE128 is measured in the code
    // sets the command uses; the others need the library.
    auto bars = *sym == codes::Symbology::CODE128 ? codes::EncodeCode128Command(command)
                : codes::Available()              ? codes::EncodeBarcode(*sym, *data)
                                                  : Result<codes::Bitmap>(codes::Bitmap{});
    if (!bars) return badBarcode(fmt::format("{}: {}", codes::Name(*sym), bars.error().message()));
    if (std::int64_t width = std::int64_t{bars->width} * module; width > kMaxImageWidth)
        return badBarcode(fmt::format("demasiado ancho ({} > {} dots)", width, kMaxImageWidth));
    put(out, {0x1D, 0x48, hri, 0x1D, 0x68, height, 0x1D, 0x77, module, 0x1D, 0x6B, codes::FunctionB(*sym),
              static_cast<std::uint8_t>(command.size())});
    out.insert(out.end(), command.begin(), command.end());
    return {};
}

}  // namespace qvx::escpos
