#pragma once
// The operations a till needs beside text and images: the cash drawer, QR codes, barcodes,
// underline, inverse printing, the character font and the line spacing. Each one appends its
// command bytes to `out`; QR codes and barcodes may instead be drawn as a raster image for
// printers that have no symbol commands of their own.

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/json_value.h"

namespace qvx::escpos {

using Args = std::vector<json::Value>;

void appendDrawerKick(std::vector<std::uint8_t>& out, const Args& args);
void appendUnderline(std::vector<std::uint8_t>& out, const Args& args);
void appendInverse(std::vector<std::uint8_t>& out, const Args& args);
void appendFont(std::vector<std::uint8_t>& out, const Args& args);
void appendLineSpacing(std::vector<std::uint8_t>& out, const Args& args);

// `asImage` is the form used when the operation's own flag does not say.
Status appendQR(std::vector<std::uint8_t>& out, const Args& args, bool asImage);
Status appendBarcode(std::vector<std::uint8_t>& out, const Args& args, bool asImage);

}  // namespace qvx::escpos
