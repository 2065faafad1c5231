// Writes small seed inputs for the escpos fuzzers: operation lists and images of every kind
// the decoders handle.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <png.h>

#include "escpos/image_fixtures.h"

namespace fs = std::filesystem;
using namespace qvx::escpos::testing;

namespace {

void put(const fs::path& dir, const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
}
void put(const fs::path& dir, const std::string& name, const Bytes& b) {
    put(dir, name, std::string(b.begin(), b.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <build-corpus-dir> <raster-corpus-dir>\n", argv[0]);
        return 2;
    }
    fs::path ops = argv[1], img = argv[2];
    fs::create_directories(ops);
    fs::create_directories(img);

    Bytes png = SolidPng(3, 2, 0, 0, 0, 128);
    std::vector<Bytes> images = {
        png,
        EncodePng({9, 9, PNG_COLOR_TYPE_RGB, 8, Bytes(9 * 9 * 3, 77), true}),
        EncodePng({4, 1, PNG_COLOR_TYPE_GRAY, 2, {0x1B}}),
        EncodePng({2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {1, 2, 3, 4, 5, 6, 7, 8}}),
        EncodePng({2, 1, PNG_COLOR_TYPE_PALETTE, 8, {1, 0}, false, {0, 0, 0, 9, 8, 7}, {0, 200}}),
        EncodeJpeg({8, 8, 1, Bytes(64, 50)}),
        EncodeJpeg({8, 8, 3, Bytes(192, 200), true}),
        EncodeJpeg({8, 8, 4, Bytes(256, 100)}),
        EncodeGif(6, 6, {0, 0, 0, 255, 255, 255}, {{1, 1, 3, 3, Bytes(9, 1), 0}, {0, 0, 6, 6, Bytes(36, 0)}}),
        EncodeGif(3, 9, {}, {{0, 0, 3, 9, Bytes(27, 1), -1, true, {0, 0, 0, 255, 255, 255}}}),
    };
    for (size_t i = 0; i < images.size(); ++i) put(img, "image" + std::to_string(i), images[i]);

    std::string b64 = Base64(png);
    put(ops, "ticket.json",
        R"([{"nombre":"Iniciar"},{"nombre":"EscribirTexto","argumentos":["Hola",1]},)"
        R"({"nombre":"Feed","argumentos":["3"]},{"nombre":"Corte"}])");
    put(ops, "all.json",
        R"([{"nombre":" EstablecerAlineacion ","argumentos":[1]},{"NOMBRE":"EstablecerEnfatizado","argumentos":[" True "]},)"
        R"({"nombre":"EstablecerTama\u00f1oFuente","argumentos":[2,"8"]},{"nombre":"TextoSegunPaginaDeCodigos","argumentos":[null,{"b":[1.5e-7,true],"a":-0}]},)"
        R"({"nombre":"CorteParcial"},{"nombre":"x\u0007"},null])");
    put(ops, "image.json", R"([{"nombre":"ImprimirImagenEnBase64","argumentos":["data:image/png;base64,)" + b64 + R"("]}])");
    put(ops, "till.json",
        R"([{"nombre":"AbrirCajon","argumentos":[1,120,240]},{"nombre":"EstablecerSubrayado","argumentos":[2]},)"
        R"({"nombre":"EstablecerInvertido","argumentos":[true]},{"nombre":"EstablecerFuente","argumentos":["B"]},)"
        R"({"nombre":"EstablecerInterlineado","argumentos":[30]},{"nombre":"EstablecerInterlineado"},)"
        R"({"nombre":"ImprimirCodigoQR","argumentos":["https://example.com/t?id=1",4,"Q"]},)"
        R"({"nombre":"ImprimirCodigoQR","argumentos":["hola",3,"H",true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["CODE128","Hola-123456",60,2,"ambos"]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["EAN13","590123412345",80,2,"abajo",true]}])");
    put(ops, "barcodes.json",
        R"([{"nombre":"ImprimirCodigoBarras","argumentos":["EAN8","9638507"]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["UPCA","03600029145",40,3,"arriba",true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["UPCE","0123456",40,3,"ninguno",true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["CODE39","ABC-123",40,2,0,true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["ITF","123456",40,2,1,true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["CODABAR","A40156B",40,2,3,true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["CODE93","Hola 93",40,2,2,true]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["code128","a	{b}0123456789",40,2,2]},)"
        R"({"nombre":"ImprimirCodigoBarras","argumentos":["EAN13","5901234123458"]}])");
    put(ops, "bad.json", R"([{"nombre":"Feed","argumentos":["9223372036854775807"]},{"nombre":""}])");
    return 0;
}
