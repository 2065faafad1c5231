// The spooler output and the printer listing against a private CUPS server whose raw queues
// print to fake network printers.

#include <cups/cups.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include <chrono>

#include "printout/fake_printer.h"
#include "printout/print_service.h"
#include "jobs/store.h"
#include "printout/printout.h"
#include "printout/detail/cups_posix.h"

namespace qvx::printout {
namespace {

using qvx::testing::FakePrinter;
using qvx::testing::PrivatePrintService;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string messageOf(const Status& st) { return st ? "ok" : st.error().message(); }

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#define REQUIRE_SERVICE(svc) \
    ASSERT_TRUE((svc).startError().empty()) << (svc).startError()

TEST(PrintService, RawRoundTripThroughTheRouter) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    FakePrinter printer("127.0.0.31", FakePrinter::Mode::ReadAll);
    ASSERT_EQ(svc.AddRawQueue("Caja_1", "socket://127.0.0.31:9100"), "");

    std::string data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    data += "\x1b@\x1d\x56\x41\x03 %!PS-Adobe\r\n";  // nothing may be taken for another format
    auto d = Router::NewRouter(Options{});  // no stub directory, no target host: the spooler
    ASSERT_TRUE(d);
    ASSERT_EQ(messageOf((*d)->Print({"Caja_1", ""}, bytes(data))), "ok");

    auto got = printer.NextReceived(std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value()) << svc.ErrorLog();
    EXPECT_TRUE(*got == data) << "received " << got->size() << " bytes";

    http_t* http = httpConnect2(svc.socketPath().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    ASSERT_NE(http, nullptr);
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(http, &jobs, "Caja_1", 0, CUPS_WHICHJOBS_ALL);
    ASSERT_EQ(n, 1);
    EXPECT_STREQ(jobs[0].title, "Quorvex Raw Ticket");
    EXPECT_STREQ(jobs[0].format, "application/vnd.cups-raw");
    cupsFreeJobs(n, jobs);
    httpClose(http);
}

// The server's jobs on a queue, newest last: their states.
std::vector<ipp_jstate_t> jobStates(const PrivatePrintService& svc, const char* queue) {
    std::vector<ipp_jstate_t> out;
    http_t* http = httpConnect2(svc.socketPath().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
    if (http == nullptr) return out;
    cups_job_t* jobs = nullptr;
    int n = cupsGetJobs2(http, &jobs, queue, 0, CUPS_WHICHJOBS_ALL);
    for (int i = 0; i < n; ++i) out.push_back(jobs[i].state);
    cupsFreeJobs(n, jobs);
    httpClose(http);
    return out;
}

TEST(PrintService, FollowBoundGrowsWithTheNetworkLimit) {
    // Submission bound in, following bound out: twice the limit (connect, then send) and the margin.
    EXPECT_EQ(detail::CupsFollowBound(SpoolerBound(Duration::zero())), std::chrono::seconds(18));
    EXPECT_EQ(detail::CupsFollowBound(SpoolerBound(std::chrono::seconds(1))), std::chrono::seconds(4));
    EXPECT_GT(detail::CupsFollowBound(SpoolerBound(Duration::max() - std::chrono::seconds(2))), Duration::zero());
}

// The server's socket backend retries a printer that does not answer for days; the print
// fails at its bound with what the server says, and the job is canceled so that a retry
// cannot print it a second time.
TEST(PrintService, AJobThatCannotReachItsPrinterFailsAtTheBoundAndIsCanceled) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    ASSERT_EQ(svc.AddRawQueue("Caja", "socket://127.0.0.35:9100"), "");  // nothing listens
    const auto began = Clock::now();
    std::string msg = messageOf(PrintRaw("Caja", bytes("\x1b@hola"), 1s));
    const auto took = Clock::now() - began;
    // The reason, then the printer's message as the server words it.
    EXPECT_TRUE(msg.starts_with("end document failed: printer Caja: job-printing: ")) << msg;
    EXPECT_GE(took, detail::CupsFollowBound(SpoolerBound(1s)));
    EXPECT_LT(took, SpoolerBound(1s) + detail::CupsFollowBound(SpoolerBound(1s)) + 2s);
    EXPECT_EQ(jobStates(svc, "Caja"), std::vector<ipp_jstate_t>{IPP_JSTATE_CANCELED});
}

// A stopped queue keeps the job pending: the same at the bound.
TEST(PrintService, AJobHeldInAStoppedQueueFailsAndIsCanceled) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    ASSERT_EQ(svc.AddRawQueue("Barra", "socket://127.0.0.36:9100"), "");
    ASSERT_EQ(qvx::testing::RunProgram({"/usr/sbin/cupsdisable", "-r", "Sin papel", "Barra"}).status, 0);
    std::string msg = messageOf(PrintRaw("Barra", bytes("x"), 1s));
    EXPECT_EQ(msg, "end document failed: printer Barra: pending: Sin papel");
    EXPECT_EQ(jobStates(svc, "Barra"), std::vector<ipp_jstate_t>{IPP_JSTATE_CANCELED});
}

// By default the backend waits, after the last byte, for the printer to close the connection,
// which some printers never do: the job is printed once all of it was sent. Without that wait
// (the README's recipe for such printers) the job completes at once.
TEST(PrintService, DoneOnceTheDataWasAllSentToAPrinterThatKeepsTheConnection) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    FakePrinter printer("127.0.0.37", FakePrinter::Mode::HoldOpen);
    struct Case {
        const char* queue;
        const char* uri;
        ipp_jstate_t state;
    };
    const Case cases[] = {
        {"Caja", "socket://127.0.0.37:9100", IPP_JSTATE_PROCESSING},
        {"Barra", "socket://127.0.0.37:9100/?waiteof=false", IPP_JSTATE_COMPLETED},
    };
    std::string data(20000, 'x');
    for (const auto& c : cases) {
        ASSERT_EQ(svc.AddRawQueue(c.queue, c.uri), "");
        ASSERT_EQ(messageOf(PrintRaw(c.queue, bytes(data), 1s)), "ok") << c.queue << svc.ErrorLog();
        EXPECT_EQ(printer.NextReceived(5s), data) << c.queue;
        EXPECT_EQ(jobStates(svc, c.queue), std::vector<ipp_jstate_t>{c.state}) << c.queue;
    }
}

TEST(PrintService, UnknownPrinterAndStoppedServiceFailToOpen) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    ASSERT_EQ(svc.AddRawQueue("Caja", "socket://127.0.0.32:9100"), "");

    std::string unknown = messageOf(PrintRaw("Nope", bytes("x")));
    EXPECT_TRUE(unknown.starts_with("open printer failed: ")) << unknown;
    // The name is taken exactly: blanks and letter case count.
    for (const char* name : {" Caja", "Caja ", "caja", "Caja/1"}) {
        std::string msg = messageOf(PrintRaw(name, bytes("x")));
        EXPECT_TRUE(msg.starts_with("open printer failed: ")) << name << ": " << msg;
    }

    svc.Stop();
    std::string stopped = messageOf(PrintRaw("Caja", bytes("x")));
    EXPECT_EQ(stopped.rfind("open printer failed: print service at " + svc.socketPath() + " is not available: ", 0), 0u)
        << stopped;
    EXPECT_NE(unknown, stopped);

    auto list = ListInstalled();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().message().starts_with("cannot query printers from cups: print service at "))
        << list.error().message();
}

TEST(PrintService, ListingShowsTheQueues) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    auto none = ListInstalled();
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());

    ASSERT_EQ(svc.AddRawQueue("Barra", "socket://127.0.0.33:9100"), "");
    ASSERT_EQ(svc.AddRawQueue("Caja_1", "socket://127.0.0.34:9100"), "");
    auto list = ListInstalled();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].Name, "Barra");
    EXPECT_EQ((*list)[0].PortName, "socket://127.0.0.33:9100");
    EXPECT_EQ((*list)[1].Name, "Caja_1");
    EXPECT_EQ((*list)[1].PortName, "socket://127.0.0.34:9100");
    EXPECT_FALSE((*list)[1].DriverName.empty());
}

// A print server that accepts connections and never answers: CUPS_SERVER points at it while
// the object lives.
// Each test takes its own address: ctest runs them side by side.
class SilentPrintServer {
public:
    // On a port of the system's choosing: another checkout's tests may hold a fixed one.
    explicit SilentPrintServer(const std::string& ip) : listener_(ip, FakePrinter::Mode::NeverRead, 0) {
        ::setenv("CUPS_SERVER", fmt::format("{}:{}", ip, listener_.Port()).c_str(), 1);
    }
    ~SilentPrintServer() { ::unsetenv("CUPS_SERVER"); }

private:
    FakePrinter listener_;
};

TEST(PrintService, ASilentServerCostsAPrintAtMostItsBound) {
    SilentPrintServer silent("127.0.0.141");
    EXPECT_EQ(SpoolerBound(1s), 3s);
    const auto began = Clock::now();
    std::string msg = messageOf(PrintRaw("Caja", bytes("x"), 1s));
    const auto took = Clock::now() - began;
    EXPECT_EQ(msg, "open printer failed: printer lookup timed out after 3s");
    EXPECT_LT(took, 3s + 1s);
}

// The spooler ticket ahead in the queue holds the worker for the bound and no longer: the
// network ticket behind it prints right after.
TEST(PrintService, ANetworkTicketBehindASilentSpoolerPrintsWithinTheBound) {
    SilentPrintServer silent("127.0.0.143");
    FakePrinter network("127.0.0.142", FakePrinter::Mode::ReadAll);
    Options options;
    options.Whitelist = {ParseCIDR("127.0.0.0/8").value()};
    options.PrintTimeout = 1s;
    auto d = Router::NewRouter(options);
    ASSERT_TRUE(d);
    jobs::PrintFunc print = [d = *d](const Destination& dest, std::span<const std::uint8_t> b) {
        return d->Print(dest, b);
    };
    testing::TempDir dir;
    auto store = jobs::Store::NewStore((dir.path() / "q.json").string(), 1, {}, 1h, print);
    auto spooled = store->Enqueue("", {"Caja", ""}, "", bytes("spooler"), {});
    auto networked = store->Enqueue("", {"", "127.0.0.142"}, "", bytes("network"), {});
    ASSERT_TRUE(spooled && networked);
    const auto began = Clock::now();
    std::thread worker([&] { store->RunWorker(); });

    auto done = store->WaitResult(networked->job.ID, 30s);
    const auto took = Clock::now() - began;
    auto failed = store->Get(spooled->job.ID);
    store->Stop();
    worker.join();

    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->Status, jobs::JobStatus::Done);
    EXPECT_EQ(network.NextReceived(5s), "network");
    // Two ticks of the worker, the bound, and room for a busy machine.
    EXPECT_LT(took, 1s + SpoolerBound(1s) + 1s);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->Status, jobs::JobStatus::Error);
    EXPECT_EQ(failed->Error, "open printer failed: printer lookup timed out after 3s");
}

TEST(PrintService, ASilentServerEndsTheListingAtItsLimit) {
    SilentPrintServer silent("127.0.0.144");
    const auto began = Clock::now();
    auto list = ListInstalled();
    const auto took = Clock::now() - began;
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "cannot query printers from cups: listing timed out after 20s");
    // The limit must end the listing; the slack only absorbs a loaded machine's scheduling.
    EXPECT_LT(took, kListingLimit + 5s);
}

}  // namespace
}  // namespace qvx::printout
