/*
 * Writes a whole buffer through the default Env, stopping at the first step that fails.
 */
#include "platform/fs.h"

namespace qvx::platform {

Status WriteWholeFile(const std::string& path, std::span<const std::uint8_t> data, unsigned mode) {
    auto file = Env::Default()->NewWritableFile(path, mode);
    if (!file) return Fail(file.error());
    const std::string_view chunk(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto st = (*file)->Append(std::span(&chunk, 1)); !st) return st;
    // Closed explicitly, since the destructor could not report a failed close.
    return (*file)->Close();
}

}  // namespace qvx::platform
