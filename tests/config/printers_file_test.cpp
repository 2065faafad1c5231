/*
 * Feeds JSON text to ParsePrintersFile and checks the profiles it returns, or the error message
 * when it refuses. A refusal covers the whole text: one bad entry gives an error and no list, and
 * the message carries the entry's zero-based index so that it can be found. FindPrinterProfile
 * looks a name up in a parsed list, and LoadPrintersFile does the same parsing for a path on disk
 * and puts that path in front of the error.
 */
#include "config/printers_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace qvx::config {
namespace {

// Keys match in any case, so NOMBRE works, and unknown keys such as notaDelTecnico are passed
// over. In the third entry null counts as not given, which leaves targetHost as its one
// destination.
TEST(PrintersFile, ReadsEveryKeyWithDefaults) {
    auto profiles = ParsePrintersFile(R"([
        {"nombre": "Cocina", "targetHost": " 192.168.1.50 ", "anchoPapel": 384, "codificacion": "cp858",
         "codigosComoImagen": true, "filtrarControles": false, "comprobarEstado": true, "cajonAbiertoEn": "bajo",
         "notaDelTecnico": "ignored"},
        {"NOMBRE": "Caja 1", "ImpresoraSistema": "EPSON TM-T20 Receipt"},
        {"nombre": "Barra", "targetHost": "10.0.0.9", "impresoraSistema": null, "cajonAbiertoEn": "alto"}
    ])");
    ASSERT_TRUE(profiles) << profiles.error().message();
    ASSERT_EQ(profiles->size(), 3u);
    const PrinterProfile& cocina = (*profiles)[0];
    EXPECT_EQ(cocina.nombre, "Cocina");
    EXPECT_EQ(cocina.targetHost, "192.168.1.50");
    EXPECT_EQ(cocina.impresoraSistema, "");
    EXPECT_EQ(cocina.anchoPapel, 384);
    EXPECT_EQ(cocina.codificacion, "cp858");
    EXPECT_EQ(cocina.codigosComoImagen, true);
    // The field is an optional, so false here means that the file said false; in the second
    // profile the key is missing and the field stays unset.
    EXPECT_EQ(cocina.filtrarControles, false);
    EXPECT_TRUE(cocina.comprobarEstado);
    EXPECT_EQ(cocina.cajonAbiertoEn, DrawerOpenLevel::Bajo);

    const PrinterProfile& caja = (*profiles)[1];
    EXPECT_EQ(caja.nombre, "Caja 1");
    EXPECT_EQ(caja.targetHost, "");
    EXPECT_EQ(caja.impresoraSistema, "EPSON TM-T20 Receipt");
    EXPECT_EQ(caja.anchoPapel, 576);
    EXPECT_EQ(caja.codificacion, "");
    EXPECT_FALSE(caja.codigosComoImagen.has_value());
    EXPECT_FALSE(caja.filtrarControles.has_value());
    EXPECT_FALSE(caja.comprobarEstado);
    EXPECT_EQ(caja.cajonAbiertoEn, DrawerOpenLevel::Alto);

    // Names match exactly: a front-end's "caja 1" is not the technician's "Caja 1".
    EXPECT_EQ(FindPrinterProfile(*profiles, "Caja 1"), &caja);
    // The result points into the list, as the check above shows by address, so it lasts no longer
    // than the vector. nullptr means that no profile has exactly that name, spaces and case
    // included.
    EXPECT_EQ(FindPrinterProfile(*profiles, "caja 1"), nullptr);
    EXPECT_EQ(FindPrinterProfile(*profiles, "Caja 1 "), nullptr);

    auto empty = ParsePrintersFile(" [] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// The index comes first, and the name follows in quotes once nombre has been read as a string,
// even a blank one; a missing or numeric nombre leaves the index alone. Values are strict where
// keys are not: "Alto" is refused, and so is 576 in quotes.
TEST(PrintersFile, RefusesWhatItCannotUseAndSaysWhere) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid JSON: "},
        {"[{\"nombre\": \"A\", \"targetHost\": \"10.0.0.1\"},]", "invalid JSON: "},
        {R"({"nombre": "A", "targetHost": "10.0.0.1"})", "expected an array of printers, got object"},
        {R"([42])", "printers[0]: expected an object, got number"},
        {R"([{"targetHost": "10.0.0.1"}])", "printers[0]: nombre is required"},
        {R"([{"nombre": "  ", "targetHost": "10.0.0.1"}])", "printers[0] \"  \": nombre is required"},
        {R"([{"nombre": 7, "targetHost": "10.0.0.1"}])", "printers[0]: nombre: expected a string, got number"},
        {R"([{"nombre": "A"}])", "printers[0] \"A\": exactly one of targetHost and impresoraSistema is required"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "impresoraSistema": "X"}])",
         "printers[0] \"A\": exactly one of targetHost and impresoraSistema is required"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1"}, {"nombre": "A", "impresoraSistema": "X"}])",
         "printers[1] \"A\": nombre used twice"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "anchoPapel": 500}])",
         "printers[0] \"A\": anchoPapel must be 576 or 384, got 500"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "anchoPapel": "576"}])",
         "printers[0] \"A\": anchoPapel: expected a number, got string"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "filtrarControles": "true"}])",
         "printers[0] \"A\": filtrarControles: expected true or false, got string"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "comprobarEstado": 1}])",
         "printers[0] \"A\": comprobarEstado: expected true or false, got number"},
        {R"([{"nombre": "A", "targetHost": "10.0.0.1", "cajonAbiertoEn": "Alto"}])",
         "printers[0] \"A\": cajonAbiertoEn must be \"alto\" or \"bajo\", got \"Alto\""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.text);
        auto got = ParsePrintersFile(tc.text);
        ASSERT_FALSE(got);
        // Just the start is compared, because the invalid JSON cases go on with further detail
        // that is not pinned here.
        EXPECT_TRUE(got.error().message().starts_with(tc.message)) << got.error().message();
    }
}

TEST(PrintersFile, CallersCheckRunsOnEveryProfile) {
    std::vector<std::string> seen;
    // An empty Status accepts the profile. Each name is recorded before the verdict, so seen shows
    // the order of the calls, A then B, with the refused profile included.
    ProfileCheck check = [&](const PrinterProfile& p) -> Status {
        seen.push_back(p.nombre);
        if (p.codificacion == "cp999") return Fail("codificacion no soportada");
        return {};
    };
    auto got = ParsePrintersFile(R"([{"nombre": "A", "targetHost": "10.0.0.1"},
                                     {"nombre": "B", "targetHost": "10.0.0.2", "codificacion": "cp999"}])",
                                 check);
    ASSERT_FALSE(got);
    // The caller's text is placed after the same index and name that the built-in errors carry.
    EXPECT_EQ(got.error().message(), "printers[1] \"B\": codificacion no soportada");
    EXPECT_EQ(seen, (std::vector<std::string>{"A", "B"}));
}

TEST(PrintersFile, LoadNamesTheFile) {
    testing::TempDir dir;
    // One path goes through three states in turn: no file, a good one, a broken one. The first
    // load has to come before anything is written.
    std::string path = (dir.path() / "printers.json").string();
    auto missing = LoadPrintersFile(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), path + ": file does not exist");

    testing::WriteFile(path, R"([{"nombre": "Cocina", "targetHost": "127.0.0.1"}])");
    auto ok = LoadPrintersFile(path);
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(ok->size(), 1u);
    EXPECT_EQ((*ok)[0].targetHost, "127.0.0.1");

    testing::WriteFile(path, "[{");
    auto bad = LoadPrintersFile(path);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with(path + ": invalid JSON: ")) << bad.error().message();

    // A directory where the file should be does not read either.
    auto dirAsFile = LoadPrintersFile(dir.str());
    EXPECT_FALSE(dirAsFile);
}

}  // namespace
}  // namespace qvx::config
