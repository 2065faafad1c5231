// Writes the agent.env template of one package, to FILE or to standard output:
//   qvx_env_template linux|windows [FILE]
#include <cstdio>
#include <string_view>

#include "config/settings.h"

int main(int argc, char** argv) {
    using qvx::config::TemplateFlavour;
    if (argc < 2 || argc > 3 || (std::string_view(argv[1]) != "linux" && std::string_view(argv[1]) != "windows")) {
        std::fputs("usage: qvx_env_template linux|windows [FILE]\n", stderr);
        return 2;
    }
    auto flavour = std::string_view(argv[1]) == "windows" ? TemplateFlavour::Windows : TemplateFlavour::Linux;
    const std::string text = qvx::config::RenderEnvTemplate(flavour);
    // Binary, so that the Windows template keeps its line ends exactly wherever this runs.
    std::FILE* out = argc == 3 ? std::fopen(argv[2], "wb") : stdout;
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = (out == stdout ? std::fflush(out) : std::fclose(out)) == 0 && ok;
    if (!ok) std::fputs("qvx_env_template: write failed\n", stderr);
    return ok ? 0 : 1;
}
