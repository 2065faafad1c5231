// Runs a fuzz target once on each given input, the way libFuzzer replays a corpus, so that an
// ordinary build (any compiler, any sanitizer) keeps every target compiling and every seed and
// past finding passing:
//   <target>_replay <file-or-directory>...
// A directory contributes its files in name order (not those of its subdirectories; names
// starting with "." are skipped, so an empty corpus can hold a .gitkeep). A missing argument,
// an unreadable file or no input at all fails the run: a mistyped path must not pass silently.
// A broken invariant ends the process (trap or abort) with the input named just before.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fs = std::filesystem;

namespace {

bool readAll(const fs::path& file, std::vector<char>& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The inputs an argument names, or false when it names nothing readable.
bool collect(const fs::path& arg, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (fs::is_regular_file(arg, ec)) {
        inputs.push_back(arg);
        return true;
    }
    if (!fs::is_directory(arg, ec)) return false;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
        if (entry.path().filename().string().starts_with('.')) continue;
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    }
    if (ec) return false;
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file-or-directory>...\n", argv[0]);
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], inputs)) {
            std::fprintf(stderr, "%s: no such file or directory\n", argv[i]);
            return 1;
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::vector<char> bytes;
    for (const auto& file : inputs) {
        if (!readAll(file, bytes)) {
            std::fprintf(stderr, "%s: cannot read\n", file.c_str());
            return 1;
        }
        std::fprintf(stderr, "Running: %s\n", file.c_str());
        // A buffer of the input's exact size, as libFuzzer passes it, so that a sanitizer
        // catches a read one byte past the end; never a null pointer, even for an empty input.
        auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(bytes.size(), 1));
        std::copy(bytes.begin(), bytes.end(), copy.get());
        LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    }
    std::fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
