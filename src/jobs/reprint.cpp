// Reprinting is built on the store's public operations alone, so it holds whatever the
// store keeps a payload as.
#include "jobs/store.h"

namespace qvx::jobs {

const Error& ErrReprintNotFound() {
    static const Error e("trabajo no encontrado");
    return e;
}

Result<Job> Store::Reprint(const std::string& id) {
    auto original = Get(id);
    if (!original) return Fail(ErrReprintNotFound());
    auto raw = original->Raw.Bytes();
    if (!raw) return FailWrap("payload corrupto en cola", raw.error());
    // No request id: the copy must not be mistaken for the original by a retrying caller.
    auto queued = Enqueue("", original->Dest, original->Source, *raw,
                          std::move(original->Warnings));
    if (!queued) return std::unexpected(queued.error());
    return std::move(queued->job);
}

}  // namespace qvx::jobs
