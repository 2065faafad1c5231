// Writes seeds for fuzz_preview: streams the compiler produces and the raw commands the
// preview understands, each prefixed by the option byte the target reads first.
//   <build>/bench/preview/preview_seed_corpus <dir>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

// Takes one directory, which has to exist already, since opening an output file does not create
// it.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
        return 2;
    }
    // Kept apart from the text that follows because a hex escape takes in every hex digit after
    // it: "\x1b" joined to "E" in one literal would read as \x1bE.
    const std::string ESC = "\x1b", GS = "\x1d", FS = "\x1c", DLE = "\x10";
    // One byte of any value. b(0) is a string of length one holding a zero byte, so it adds a real
    // byte to the stream.
    auto b = [](int n) { return std::string(1, static_cast<char>(n)); };
    // Each name becomes part of a file name, so it has to be unique or a later seed overwrites an
    // earlier one. Two-byte numbers go low byte first: in "positions", b(0xF0) + b(0xFF) is
    // 0xFFF0, a relative move of -16. In "styles", 0xB9 is 128 + 32 + 16 + 8 + 1, which asks for
    // underline, double width, double height, emphasis and the second font at once.
    const std::vector<std::pair<std::string, std::string>> seeds = {
        {"ticket", ESC + "@" + ESC + "a" + b(1) + GS + "!" + b(0x11) + "Caf\xc3\xa9\n" + GS + "!" + b(0) + ESC + "E" +
                       b(1) + "Total 12,50 \xe2\x82\xac\n" + ESC + "E" + b(0) + "\n\n\n" + GS + "VA" + b(0)},
        {"raster", GS + "v0" + b(0) + b(2) + b(0) + b(3) + b(0) + "\xff\x80\x81\x42\x3c\x00\n"},
        {"styles", ESC + "!" + b(0xB9) + "ab" + ESC + "-" + b(2) + "cd" + GS + "B" + b(1) + "ef" + ESC + "M" + b(1) +
                       "gh" + ESC + " " + b(3) + "ij\n"},
        {"feeds", ESC + "3" + b(10) + "a\n" + ESC + "2" + ESC + "J" + b(40) + ESC + "d" + b(2) + "\tb\t\n"},
        {"positions", ESC + "$" + b(100) + b(0) + "x" + ESC + "\\" + b(0xF0) + b(0xFF) + "y" + GS + "L" + b(20) + b(0) +
                          GS + "W" + b(200) + b(0) + ESC + "D" + b(2) + b(5) + b(0) + "\ta\tb\n"},
        {"bitimage", ESC + "*" + b(33) + b(2) + b(0) + "\xff\x00\xff\x0f\xf0\x0f" + ESC + "*" + b(0) + b(1) + b(0) +
                         "\xaa\n"},
        {"symbols", GS + "h" + b(50) + GS + "w" + b(2) + GS + "H" + b(2) + GS + "k" + b(4) + "AB1" + b(0) + GS + "k" +
                        b(73) + b(4) + "{B12" + GS + "(k" + b(4) + b(0) + "1C" + b(4) + GS + "(k" + b(5) + b(0) +
                        "1P0ab" + GS + "(k" + b(3) + b(0) + "1Q0"},
        {"drawer", ESC + "p" + b(0) + b(25) + b(250) + DLE + "\x14" + b(1) + b(1) + b(2) + DLE + "\x04" + b(1)},
        {"codepage", ESC + "t" + b(2) + "\x80\x81\xe9" + FS + "." + ESC + "R" + b(3) + "#\n"},
        {"graphics", GS + "(L" + b(14) + b(0) + "0p0" + b(1) + b(2) + "1" + b(8) + b(0) + b(3) + b(0) + "\xff\x81\xff" +
                         GS + "(L" + b(2) + b(0) + "02" + GS + "8L" + b(12) + b(0) + b(0) + b(0) + "0C0AB" + b(1) + b(8) +
                         b(0) + b(1) + b(0) + "1\xaa" + GS + "(L" + b(6) + b(0) + "0EAB" + b(2) + b(1) + GS + "(L" + b(6) +
                         b(0) + "0EZZ" + b(1) + b(1) + FS + "p" + b(1) + b(3)},
        {"printer", ESC + "4" + b(1) + "it" + ESC + "R" + b(2) + "[\\]" + ESC + "t" + b(13) + "\xd5" + GS + "f" + b(1) +
                        GS + "H" + b(2) + GS + "k" + b(66) + b(12) + "012345000065" + "x" + GS + "k" + b(4) + "AB" + b(0) +
                        GS + "v0" + b(0) + b(1) + b(0) + b(1) + b(0) + "\x80" + GS + "k" + b(73) + b(8) + "{A{1{SaB\n"},
        {"cuts", "a" + GS + "V" + b(1) + "b" + GS + "VB" + b(30) + ESC + "i" + ESC + "m"},
        {"skipped", GS + "(L" + b(2) + b(0) + "01" + GS + "8L" + b(1) + b(0) + b(0) + b(0) + "x" + ESC + "(A" + b(1) +
                        b(0) + "z" + FS + "2" + std::string(74, 'q') + ESC + "&" + b(3) + b(65) + b(65) + b(1) + "abc"},
    };
    for (const auto& [name, stream] : seeds) {
        // The target takes the paper from the low bit and the height limit from the rest, 64 +
        // (opt >> 1) * 32. So 0 is 80 mm paper with 64 rows, 1 is 58 mm with 64 rows, and 255 is
        // 58 mm with 64 + 127 * 32 = 4128 rows.
        for (int opt : {0, 1, 255}) {
            // Binary mode keeps line feeds as they are. The cast to char writes the option as one
            // byte; as an int, 255 would come out as three digits and the target would read '2' as
            // the option.
            std::ofstream(std::string(argv[1]) + "/seed-" + name + "-" + std::to_string(opt), std::ios::binary)
                << static_cast<char>(opt) << stream;
        }
    }
    return 0;
}
