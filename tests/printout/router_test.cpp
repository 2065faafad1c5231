// The router's choice of output: the first output that takes the destination prints it, and
// its answer comes back unchanged.

#include <gtest/gtest.h>

#include <filesystem>

#include "printout/printout.h"
#include "support/test_support.h"

namespace qvx::printout {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string messageOf(const Status& st) { return st ? "ok" : st.error().message(); }

// Takes the destinations its predicate accepts and answers with its own name.
class NamedOutput final : public Output {
public:
    NamedOutput(std::string name, std::function<bool(const Destination&)> takes, std::vector<std::string>& log)
        : name_(std::move(name)), takes_(std::move(takes)), log_(log) {}
    bool Takes(const Destination& dest) const override { return takes_(dest); }
    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const override {
        log_.push_back(name_ + " " + dest.PrinterName + "|" + dest.TargetHost + " " +
                       std::string(reinterpret_cast<const char*>(data.data()), data.size()));
        return Fail(name_);
    }

private:
    std::string name_;
    std::function<bool(const Destination&)> takes_;
    std::vector<std::string>& log_;
};

TEST(Router, FirstOutputThatTakesTheDestinationPrints) {
    std::vector<std::string> log;
    std::vector<std::unique_ptr<Output>> outputs;
    outputs.push_back(std::make_unique<NamedOutput>(
        "serial", [](const Destination& d) { return d.PrinterName.starts_with("COM"); }, log));
    outputs.push_back(std::make_unique<NamedOutput>(
        "network", [](const Destination& d) { return !d.TargetHost.empty(); }, log));
    Router router(std::move(outputs));

    EXPECT_EQ(messageOf(router.Print({"COM1", "10.0.0.5"}, bytes("a"))), "serial");
    EXPECT_EQ(messageOf(router.Print({"Caja", "10.0.0.5"}, bytes("b"))), "network");
    // Taken by none: an error of its own, and no output is asked to print.
    EXPECT_EQ(messageOf(router.Print({"Caja", ""}, bytes("c"))), "no output takes this destination");
    EXPECT_EQ(log, (std::vector<std::string>{"serial COM1|10.0.0.5 a", "network Caja|10.0.0.5 b"}));
}

// The outputs of the agent, in their order: the network printer whenever there is a target
// host, else the stub files in stub mode, else the spooler.
TEST(Router, NetworkThenStubThenSpooler) {
    qvx::testing::TempDir tmp;
    Options stubMode;
    stubMode.StubDir = (tmp.path() / "stub").string();
    auto stub = Router::NewRouter(stubMode);
    ASSERT_TRUE(stub) << stub.error().message();
    auto spooler = Router::NewRouter(Options{});
    ASSERT_TRUE(spooler) << spooler.error().message();

    // No network is whitelisted, so a target host is refused before anything is dialled.
    for (const auto* r : {&*stub, &*spooler}) {
        EXPECT_EQ(messageOf((*r)->Print({"Caja", "127.0.0.1"}, bytes("x"))),
                  "targetHost 127.0.0.1 is not allowed by QVX_TCP_WHITELIST");
    }
    // The spooler refuses a nameless printer before it reaches the system's spooler; the
    // stub files take it.
    EXPECT_EQ(messageOf((*spooler)->Print({"", ""}, bytes("x"))), "printerName is required");
    EXPECT_EQ(messageOf((*stub)->Print({"", ""}, bytes("x"))), "ok");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path() / "stub"), {}), 3);
}

}  // namespace
}  // namespace qvx::printout
