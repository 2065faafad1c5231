// Reprinting is built on the store's public operations alone, so it holds whatever the
// store keeps a payload as.
#include "jobs/store.h"

namespace qvx::jobs {

const Error& ErrReprintNotFound() {
    static const Error e("trabajo no encontrado");
    return e;
}

const Error& ErrReprintEmpty() {
    static const Error e("la copia no tiene nada que imprimir");
    return e;
}

Result<Job> Store::Reprint(const std::string& id) {
    auto queued = Reprint(id, ReprintOptions{});
    if (!queued) return std::unexpected(queued.error());
    return std::move(queued->job);
}

Result<Enqueued> Store::Reprint(const std::string& id, const ReprintOptions& opts) {
    auto original = Get(id);
    if (!original) return Fail(ErrReprintNotFound());
    auto raw = original->Raw.Bytes();
    if (!raw) return FailWrap("payload corrupto en cola", raw.error());
    std::vector<std::string> warnings = std::move(original->Warnings);
    // Without a request id the copy cannot be mistaken for the original by a retrying caller.
    if (!opts.rewrite) return Enqueue(opts.requestID, original->Dest, original->Source, *raw, std::move(warnings));
    std::vector<std::uint8_t> copy = opts.rewrite(*raw, warnings);
    if (copy.empty()) return Fail(ErrReprintEmpty());
    return Enqueue(opts.requestID, original->Dest, original->Source, copy, std::move(warnings));
}

}  // namespace qvx::jobs
