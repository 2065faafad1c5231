// The spooler output and the printer listing against a private CUPS server whose raw queues
// print to fake network printers.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "printout/fake_printer.h"
#include "printout/print_service.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

using qvx::testing::FakePrinter;
using qvx::testing::PrivatePrintService;

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string messageOf(const Status& st) { return st ? "ok" : st.error().message(); }

#define REQUIRE_SERVICE(svc) \
    ASSERT_TRUE((svc).startError().empty()) << (svc).startError()

TEST(PrintService, RawRoundTripThroughTheDispatcher) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    FakePrinter printer("127.0.0.31", FakePrinter::Mode::ReadAll);
    ASSERT_EQ(svc.AddRawQueue("Caja_1", "socket://127.0.0.31:9100"), "");

    std::string data;
    for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
    data += "\x1b@\x1d\x56\x41\x03 %!PS-Adobe\r\n";  // nothing may be taken for another format
    config::Config cfg;  // no stub directory, no target host: the spooler
    auto d = Dispatcher::NewDispatcher(cfg);
    ASSERT_TRUE(d);
    ASSERT_EQ(messageOf((*d)->Print("Caja_1", "", bytes(data))), "ok");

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

TEST(PrintService, UnknownPrinterAndStoppedServiceFailToOpen) {
    PrivatePrintService svc;
    REQUIRE_SERVICE(svc);
    ASSERT_EQ(svc.AddRawQueue("Caja", "socket://127.0.0.32:9100"), "");

    std::string unknown = messageOf(PrintRaw("Nope", bytes("x")));
    EXPECT_TRUE(unknown.starts_with("OpenPrinterW failed: ")) << unknown;
    // The name is taken exactly: blanks and letter case count.
    for (const char* name : {" Caja", "Caja ", "caja", "Caja/1"}) {
        std::string msg = messageOf(PrintRaw(name, bytes("x")));
        EXPECT_TRUE(msg.starts_with("OpenPrinterW failed: ")) << name << ": " << msg;
    }

    svc.Stop();
    std::string stopped = messageOf(PrintRaw("Caja", bytes("x")));
    EXPECT_EQ(stopped.rfind("OpenPrinterW failed: print service at " + svc.socketPath() + " is not available: ", 0), 0u)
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

}  // namespace
}  // namespace qvx::printout
