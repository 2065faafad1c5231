/*
 * Builds an Operacion from a parsed JSON value, stopping at the first value of the wrong type with
 * an error; keys other than the two it looks up are ignored.
 */
#include <fmt/format.h>

#include "escpos/escpos.h"

namespace qvx::escpos {

Result<Operacion> DecodeOperacion(const json::Value& v) {
    Operacion op;
    // Null yields a default Operacion, just as a missing or null field keeps its default.
    if (v.isNull()) return op;
    const json::Object* obj = std::get_if<json::Object>(&v.v);
    if (obj == nullptr) return Fail(fmt::format("operacion: expected an object, got {}", v.typeName()));

    if (const json::Value* nombre = json::FindField(*obj, "nombre"); nombre != nullptr && !nombre->isNull()) {
        const std::string* s = std::get_if<std::string>(&nombre->v);
        if (s == nullptr) return Fail(fmt::format("field \"nombre\": expected a string, got {}", nombre->typeName()));
        op.nombre = *s;
    }
    if (const json::Value* args = json::FindField(*obj, "argumentos"); args != nullptr && !args->isNull()) {
        const json::Array* a = std::get_if<json::Array>(&args->v);
        if (a == nullptr) return Fail(fmt::format("field \"argumentos\": expected an array, got {}", args->typeName()));
        // Elements are not checked here, so [1, "a"] is accepted as it stands.
        op.argumentos = *a;
    }
    return op;
}

}  // namespace qvx::escpos
