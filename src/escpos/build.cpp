/*
 * Compiles a list of named ticket operations into one ESC/POS byte stream plus a list of warnings.
 * Build trims and looks up each name, then either appends the command bytes itself or has a helper
 * make them, and everything lands in a Stream that enforces the size limit. Text goes through
 * appendText, which can drop control bytes and pass the rest to a transcoder that lives as long as
 * the whole compilation, so the order of operations matters to it. A failing operation ends the
 * build with an error and no bytes, while an unknown name only adds a warning.
 */
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/text.h"
#include "escpos/detail/argtext.h"
#include "escpos/detail/codepage.h"
#include "escpos/escpos.h"
#include "escpos/detail/raster.h"
#include "escpos/detail/till_ops.h"

namespace qvx::escpos {
namespace {

// Unknown has no entry in kOps; it is what lookup gives for a name it does not find. A new
// operation needs an enumerator, a kOps entry and a case in Build, and one built through
// appendTillOp needs a case there as well.
enum class Op {
    Iniciar,
    EscribirTexto,
    TextoSegunPaginaDeCodigos,
    EstablecerAlineacion,
    EstablecerEnfatizado,
    EstablecerTamanoFuente,
    Feed,
    Corte,
    CorteParcial,
    ImprimirImagenEnBase64,
    AbrirCajon,
    ImprimirCodigoQR,
    ImprimirCodigoBarras,
    EstablecerSubrayado,
    EstablecerInvertido,
    EstablecerFuente,
    EstablecerInterlineado,
    EnviarBytesEnBase64,
    Unknown,
};

struct NamedOp {
    std::string_view name;
    Op op;
};

// Names compare as raw UTF-8 bytes, case-sensitively; the "ñ" is C3 B1.
constexpr NamedOp kOps[] = {
    {"Iniciar", Op::Iniciar},
    {"EscribirTexto", Op::EscribirTexto},
    {"TextoSegunPaginaDeCodigos", Op::TextoSegunPaginaDeCodigos},
    {"EstablecerAlineacion", Op::EstablecerAlineacion},
    {"EstablecerEnfatizado", Op::EstablecerEnfatizado},
    {"EstablecerTama\xC3\xB1oFuente", Op::EstablecerTamanoFuente},
    {"Feed", Op::Feed},
    {"Corte", Op::Corte},
    {"CorteParcial", Op::CorteParcial},
    {"ImprimirImagenEnBase64", Op::ImprimirImagenEnBase64},
    {"AbrirCajon", Op::AbrirCajon},
    {"ImprimirCodigoQR", Op::ImprimirCodigoQR},
    {"ImprimirCodigoBarras", Op::ImprimirCodigoBarras},
    {"EstablecerSubrayado", Op::EstablecerSubrayado},
    {"EstablecerInvertido", Op::EstablecerInvertido},
    {"EstablecerFuente", Op::EstablecerFuente},
    {"EstablecerInterlineado", Op::EstablecerInterlineado},
    {"EnviarBytesEnBase64", Op::EnviarBytesEnBase64},
};

Op lookup(std::string_view name) {
    for (const auto& n : kOps)
        if (n.name == name) return n.op;
    return Op::Unknown;
}

// Most names have no surrounding blanks; skip the rune-by-rune trim for them.
std::string_view trimName(std::string_view s) {
    if (s.empty()) return s;
    // Looks at the two end bytes only. Bytes from 0x80 up go to the full trim, because they may
    // belong to a blank outside ASCII.
    auto plain = [](unsigned char c) { return c > ' ' && c < 0x80; };
    if (plain(static_cast<unsigned char>(s.front())) && plain(static_cast<unsigned char>(s.back()))) return s;
    return text::TrimSpace(s);
}

// Collects the output and keeps it within kMaxStreamBytes. A call that fails leaves the content as
// it was before.
class Stream {
public:
    Stream() { bytes_.reserve(4096); }

    // Room for n more bytes within the bound.
    Status reserve(std::uint64_t n) {
        // Despite the name this allocates nothing; it only checks. The sum can wrap: with 10 bytes
        // held and n = 2^64 - 1, total is 9. That is why n is also tested alone, and why the
        // message shows n in that case.
        std::uint64_t total = bytes_.size() + n;
        if (n > kMaxStreamBytes || total > kMaxStreamBytes)
            return Fail(fmt::format("trabajo demasiado grande ({} > {} bytes)",
                                    n > kMaxStreamBytes ? n : total, kMaxStreamBytes));
        return {};
    }

    // Command bytes: a few at a time, so element by element beats a general insert.
    Status append(std::initializer_list<std::uint8_t> b) {
        if (auto st = reserve(b.size()); !st) return st;
        for (std::uint8_t x : b) bytes_.push_back(x);
        return {};
    }
    Status append(std::string_view s) { return append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }
    Status append(const std::uint8_t* p, size_t n) {
        if (auto st = reserve(n); !st) return st;
        bytes_.insert(bytes_.end(), p, p + n);
        return {};
    }
    // The count stays 64 bits wide until the check has passed, so a huge Feed is refused before
    // the cast to size_t or any allocation.
    Status fill(std::uint64_t n, std::uint8_t b) {
        if (auto st = reserve(n); !st) return st;
        bytes_.resize(bytes_.size() + static_cast<size_t>(n), b);
        return {};
    }

    // Bytes that `write` appends straight to the stream; beyond the bound they are taken back.
    template <class Write>
    Status appendWith(Write write) {
        // The size is known only after writing, so the stream may pass the bound for a moment.
        // After the rollback, reserve(n) is sure to fail, since before + n was over the limit, and
        // it supplies the usual message. The callable must only append; a change to earlier bytes
        // would not be undone.
        size_t before = bytes_.size();
        write(bytes_);
        if (bytes_.size() <= kMaxStreamBytes) return {};
        size_t n = bytes_.size() - before;
        bytes_.resize(before);
        return reserve(n);
    }

    // Moves the bytes out, so it belongs at the very end of a build.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// How the text operations write: UTF-8 unchanged when there is no transcoder.
struct TextOut {
    std::optional<TextTranscoder> transcoder;
    // Not owned: it points at the vector in Build, which must outlive this object.
    std::vector<std::string>* warnings;
    bool stripControls = false;
    std::uint64_t stripped = 0;  // control bytes dropped in the whole compilation
};

// Takes an unsigned char on purpose: as a signed char, UTF-8 bytes from 0x80 up would be negative
// and count as controls. 0x7F is kept.
bool isStrippedControl(unsigned char c) { return c < 0x20 && c != '\n' && c != '\r' && c != '\t'; }

// An argument that is not a string is written in its text form, so the number 12 prints as 12.
// scratch is a buffer shared across operations, and s points either at the argument or at scratch.
Status appendText(Stream& out, const json::Value& arg, std::string& scratch, TextOut& text) {
    const std::string* s = std::get_if<std::string>(&arg.v);
    if (s == nullptr) {
        scratch.clear();
        appendArgText(scratch, arg);
        s = &scratch;
    }
    // UTF-8 never uses bytes below 80 inside a character, so dropping bytes keeps it valid.
    if (text.stripControls && std::any_of(s->begin(), s->end(), [](char c) { return isStrippedControl(static_cast<unsigned char>(c)); })) {
        // Filtered into a separate string because s may already point at scratch, which cannot be
        // read and rebuilt at once.
        std::string kept;
        kept.reserve(s->size());
        for (char c : *s) {
            if (isStrippedControl(static_cast<unsigned char>(c))) ++text.stripped;
            else kept.push_back(c);
        }
        scratch = std::move(kept);
        s = &scratch;
    }
    if (!text.transcoder) return out.append(*s);
    return out.appendWith([&](std::vector<std::uint8_t>& bytes) { text.transcoder->Write(*s, bytes, *text.warnings); });
}

// A missing argument, one that is not an integer and one outside lo..hi all give the fallback
// without a warning. An alignment of 3, with range 0 to 2, becomes 0.
std::int64_t intInRange(const std::vector<json::Value>& args, size_t i, std::int64_t lo, std::int64_t hi,
                        std::int64_t fallback) {
    std::int64_t v = 0;
    if (i >= args.size() || !readInt(args[i], v)) return fallback;
    return v >= lo && v <= hi ? v : fallback;
}

// Only the QR and barcode helpers can fail; the others return nothing, so their cases report
// success. The bytes go to command, not to the stream, which leaves the size check to the caller.
Status appendTillOp(Op op, std::vector<std::uint8_t>& command, const std::vector<json::Value>& args,
                    const BuildOptions& opts) {
    switch (op) {
        case Op::AbrirCajon: appendDrawerKick(command, args); return {};
        case Op::EstablecerSubrayado: appendUnderline(command, args); return {};
        case Op::EstablecerInvertido: appendInverse(command, args); return {};
        case Op::EstablecerFuente: appendFont(command, args); return {};
        case Op::EstablecerInterlineado: appendLineSpacing(command, args); return {};
        case Op::ImprimirCodigoQR: return appendQR(command, args, opts.CodesAsImages);
        case Op::ImprimirCodigoBarras: return appendBarcode(command, args, opts.CodesAsImages);
        default: return {};
    }
}

bool isBase64Symbol(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The standard alphabet, padding optional, nothing else: no blanks, no line breaks, no data URL.
Result<std::vector<std::uint8_t>> rawBytes(const std::vector<json::Value>& args, std::string& scratch) {
    constexpr std::string_view kMissing = "EnviarBytesEnBase64 requiere el base64 en argumentos[0]";
    if (args.empty() || args.front().isNull()) return Fail(std::string(kMissing));
    const std::string* s = std::get_if<std::string>(&args.front().v);
    if (s == nullptr) {
        scratch.clear();
        appendArgText(scratch, args.front());
        s = &scratch;
    }
    if (s->empty()) return Fail(std::string(kMissing));
    // Checked up front so that the error can name the exact byte, counted from 0, of the first
    // symbol outside the alphabet.
    for (std::size_t i = 0; i < s->size(); ++i) {
        if (!isBase64Symbol(static_cast<unsigned char>((*s)[i])))
            return Fail(fmt::format("EnviarBytesEnBase64 invalido: illegal base64 data at input byte {}", i));
    }
    Result<std::vector<std::uint8_t>> decoded;
    if (s->size() % 4 == 0) {
        decoded = base64::Decode(*s);
    } else {
        // Fills the text up to a multiple of four: "QUI" becomes "QUI=" and decodes to the two
        // bytes of "AB". Three "=" are added when one symbol is left over.
        std::string padded;
        padded.reserve(s->size() + 3);
        padded.append(*s).append(4 - s->size() % 4, '=');
        decoded = base64::Decode(padded);
        // Past the caller's text, the padding we added is what is wrong: the text ended too soon.
        if (!decoded && s->find('=') == std::string::npos)
            return Fail(fmt::format("EnviarBytesEnBase64 invalido: illegal base64 data at input byte {}", s->size()));
    }
    if (!decoded) return FailWrap("EnviarBytesEnBase64 invalido", decoded.error());
    return decoded;
}

}  // namespace

Result<Compiled> Build(const std::vector<Operacion>& ops, const BuildOptions& opts) {
    if (ops.empty()) return Fail("operaciones es requerido");
    if (ops.size() > kMaxOperaciones)
        return Fail(fmt::format("operaciones excede el maximo permitido ({})", kMaxOperaciones));

    Stream out;
    std::vector<std::string> warnings;
    std::string scratch;
    TextOut text{std::nullopt, &warnings, opts.StripControls};
    // Made once for the whole list, so what it tracks carries over from one text operation to the
    // next. For UTF-8 it stays empty and text is copied as it is.
    if (opts.Encoding != TextEncoding::Utf8) text.transcoder.emplace(opts.Encoding);
    std::vector<std::uint8_t> command;
    for (size_t pos = 0; pos < ops.size(); ++pos) {
        const Operacion& op = ops[pos];
        std::string_view name = trimName(op.nombre);
        if (name.empty()) return Fail(fmt::format("operacion {} no tiene nombre", pos));
        const auto& args = op.argumentos;
        // Starts out as success, so an operation that writes nothing, such as a text without
        // arguments, passes the check after the switch.
        Status st;
        Op kind = lookup(name);
        switch (kind) {
            case Op::Iniciar:
                st = out.append({0x1B, 0x40});
                // ESC @ puts the printer back to its initial settings, the character table
                // included, so the transcoder has to start over with it.
                if (text.transcoder) text.transcoder->Reset();
                break;
            case Op::EscribirTexto:
                if (!args.empty()) st = appendText(out, args.front(), scratch, text);
                break;
            case Op::TextoSegunPaginaDeCodigos:
                // Reads the last argument, where EscribirTexto reads the first: of two arguments,
                // the second is printed.
                if (!args.empty()) st = appendText(out, args.back(), scratch, text);
                break;
            case Op::EstablecerAlineacion:
                st = out.append({0x1B, 0x61, static_cast<std::uint8_t>(intInRange(args, 0, 0, 2, 0))});
                break;
            case Op::EstablecerEnfatizado:
                st = out.append({0x1B, 0x45, static_cast<std::uint8_t>(!args.empty() && readFlag(args.front()))});
                break;
            case Op::EstablecerTamanoFuente: {
                std::int64_t w = intInRange(args, 0, 1, 8, 1);
                std::int64_t h = intInRange(args, 1, 1, 8, 1);
                // GS ! packs width - 1 in the high four bits and height - 1 in the low four: width
                // 2 and height 3 give 0x12. With both held to 1..8 the largest value is 0x77.
                st = out.append({0x1D, 0x21, static_cast<std::uint8_t>((w - 1) * 16 + (h - 1))});
                break;
            }
            case Op::Feed: {
                std::int64_t k = 1;
                // Zero, negative and unreadable counts all become one line feed. There is no upper
                // limit here; the stream's bound stops an excessive count.
                if (std::int64_t v = 0; !args.empty() && readInt(args.front(), v) && v > 0) k = v;
                st = out.fill(static_cast<std::uint64_t>(k), 0x0A);
                break;
            }
            case Op::Corte:
            case Op::CorteParcial:
                st = out.append({0x1D, 0x56, 0x41, 0x00});
                break;
            case Op::ImprimirImagenEnBase64: {
                if (args.empty()) return Fail("ImprimirImagenEnBase64 requiere el base64 en argumentos[0]");
                const json::Value& arg = args.front();
                Result<std::vector<std::uint8_t>> raster;
                if (const std::string* s = std::get_if<std::string>(&arg.v)) {
                    raster = imageToRaster(*s);
                } else {
                    scratch.clear();
                    appendArgText(scratch, arg);
                    raster = imageToRaster(scratch);
                }
                if (!raster) return FailWrap("ImprimirImagenEnBase64 invalida", raster.error());
                st = out.append(raster->data(), raster->size());
                break;
            }
            case Op::AbrirCajon:
            case Op::ImprimirCodigoQR:
            case Op::ImprimirCodigoBarras:
            case Op::EstablecerSubrayado:
            case Op::EstablecerInvertido:
            case Op::EstablecerFuente:
            case Op::EstablecerInterlineado:
                // The buffer is reused between operations, so without this the bytes of an earlier
                // command would be sent again.
                command.clear();
                if (auto built = appendTillOp(kind, command, args, opts); !built)
                    return std::unexpected(built.error());
                st = out.append(command.data(), command.size());
                break;
            case Op::EnviarBytesEnBase64: {
                auto raw = rawBytes(args, scratch);
                if (!raw) return std::unexpected(raw.error());
                st = out.append(raw->data(), raw->size());
                // Raw bytes may carry commands that select another code page, so the transcoder is
                // told that the printer's state is no longer known.
                if (text.transcoder) text.transcoder->Unsure();
                break;
            }
            case Op::Unknown:
                // The ticket goes on without this operation; the caller learns of it from the
                // warning alone.
                warnings.push_back(fmt::format("operacion {} ignorada (no soportada)", text::Quote(name)));
                break;
        }
        // The shared exit for append failures, the size limit above all; what was compiled so far
        // is dropped.
        if (!st) return std::unexpected(st.error());
    }
    // One warning with the total for the whole ticket, rather than one for each text operation.
    if (text.stripped > 0) warnings.push_back(fmt::format("caracteres de control eliminados del texto ({})", text.stripped));
    return Compiled{out.take(), std::move(warnings)};
}

}  // namespace qvx::escpos
