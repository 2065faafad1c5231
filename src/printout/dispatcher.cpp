/*
 * Sends each ticket to one of three outputs and refuses network targets outside the configured
 * networks. The factory parses the whitelist and creates the stub directory before it builds the
 * dispatcher, so bad settings surface there and not at the first print. Print then only reads the
 * two const members filled at construction. A target host takes precedence over the stub
 * directory, which takes precedence over the system spooler.
 */
#include <fmt/format.h>

#include <vector>

#include "common/text.h"
#include "platform/fs.h"
#include "printout/ipnet.h"
#include "printout/printout.h"
#include "printout/stub.h"

namespace qvx::printout {
namespace {

constexpr int kPrinterPort = 9100;
constexpr unsigned kStubDirMode = 0755;

class OutputDispatcher final : public Dispatcher {
public:
    OutputDispatcher(config::Config cfg, std::vector<IPNetwork> whitelist)
        : cfg_(std::move(cfg)), whitelist_(std::move(whitelist)) {}

    Status Print(const std::string& printerName, const std::string& targetHost,
                 std::span<const std::uint8_t> data) override {
        // Tested before trimming: a host of blanks alone still takes this branch and fails as an
        // invalid IP instead of falling through to another output.
        if (!targetHost.empty()) return printTCP(targetHost, data);
        if (!cfg_.StubDir.empty()) return detail::WriteStub(cfg_.StubDir, printerName, data, std::chrono::system_clock::now());
        return PrintRaw(printerName, data, cfg_.PrintTCPTimout);
    }

private:
    Status printTCP(const std::string& targetHost, std::span<const std::uint8_t> data) const {
        // The same trimmed text is parsed, reported and dialled, so the address checked is the
        // address contacted.
        std::string host(text::TrimSpace(targetHost));
        auto ip = ParseIP(host);
        if (!ip) return Fail(fmt::format("targetHost {} is not a valid IP", text::Quote(host)));
        // Stays false for an empty whitelist, which therefore refuses every target host.
        bool allowed = false;
        for (const auto& net : whitelist_) {
            if (net.Contains(*ip)) {
                allowed = true;
                break;
            }
        }
        if (!allowed) return Fail(fmt::format("targetHost {} is not allowed by QVX_TCP_WHITELIST", host));
        return PrintRawTCP(host, kPrinterPort, data, cfg_.PrintTCPTimout);
    }

    const config::Config cfg_;
    const std::vector<IPNetwork> whitelist_;
};

}  // namespace

Result<std::shared_ptr<Dispatcher>> Dispatcher::NewDispatcher(const config::Config& cfg) {
    std::vector<IPNetwork> whitelist;
    whitelist.reserve(cfg.TCPWhitelist.size());
    for (const auto& entry : cfg.TCPWhitelist) {
        auto net = ParseCIDR(text::TrimSpace(entry));
        // One malformed entry fails the whole construction; skipping it would silently narrow the
        // whitelist.
        if (!net) return FailWrap(fmt::format("invalid QVX_TCP_WHITELIST entry {}", text::Quote(entry)), net.error());
        whitelist.push_back(*net);
    }
    if (!cfg.StubDir.empty()) {
        if (auto st = platform::CreateDirs(cfg.StubDir, kStubDirMode); !st)
            return FailWrap(fmt::format("cannot create stub dir {}", text::Quote(cfg.StubDir)), st.error());
    }
    return std::make_shared<OutputDispatcher>(cfg, std::move(whitelist));
}

}  // namespace qvx::printout
