// The network output against fake printers on 127.0.0.x port 9100, each test on an address
// of its own so that tests may run side by side.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <cstring>
#include <thread>

#include "printout/fake_printer.h"
#include "printout/printout.h"
#include "support/test_support.h"

namespace qvx::printout {
namespace {

using std::chrono::milliseconds;
using qvx::testing::FakePrinter;
using Mode = FakePrinter::Mode;

// Every byte value, in an order that a dropped or repeated chunk would disturb.
std::string payload(std::size_t n) {
    std::string s(n, '\0');
    // A fixed, non-zero start for a xorshift generator: the same bytes come out on every run, and
    // a zero state would yield nothing but zeros.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The last word is cut to what is left: for n = 6 the second round copies 2 bytes, for n =
        // 1 the only round copies 1.
        std::memcpy(&s[i], &x, std::min<std::size_t>(4, n - i));
    }
    return s;
}

// The span points into the string. A temporary, as in bytes(payload(n)), lives until the end of
// the full expression, which is long enough for a print call made in it.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Folds success into "ok", so that one string comparison covers both outcomes and a failing test
// shows the actual message.
std::string messageOf(const Status& st) { return st ? "ok" : st.error().message(); }

TEST(PrintRawTCP, ArgumentChecksInOrder) {
    struct Case {
        std::string host;
        int port;
        std::string data;
        std::string message;
    };
    // The first row breaks all three rules and must report the host; the second breaks two and
    // must report the port. That fixes the order host, port, payload. 0 and 65536 are the nearest
    // values outside the valid range.
    const Case cases[] = {
        {"", 0, "", "host is required"},
        {"127.0.0.1", 0, "", "port must be between 1 and 65535"},
        {"127.0.0.1", 65536, "x", "port must be between 1 and 65535"},
        {"127.0.0.1", -1, "x", "port must be between 1 and 65535"},
        {"127.0.0.1", 9100, "", "payload is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf(PrintRawTCP(c.host, c.port, bytes(c.data), milliseconds(100))), c.message);
}

TEST(PrintRawTCP, DeliversEveryByte) {
    FakePrinter printer("127.0.0.11", Mode::ReadAll);
    // One byte, then 3 MiB, through the same fake printer on two successive connections.
    for (std::size_t size : {std::size_t{1}, std::size_t{3} << 20}) {
        std::string data = payload(size);
        ASSERT_EQ(messageOf(PrintRawTCP("127.0.0.11", 9100, bytes(data), std::chrono::seconds(10))), "ok");
        auto got = printer.NextReceived();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), data.size());
        // A plain truth check, so that a mismatch does not print megabytes of binary data; the
        // size check above gives the useful hint.
        EXPECT_TRUE(*got == data);
    }
}

TEST(PrintRawTCP, RefusedConnection) {
    // No fake printer is started on this address, so the kernel itself refuses the connection.
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.12", 9100, bytes("x"), std::chrono::seconds(5))),
              "cannot connect to printer 127.0.0.12:9100: Connection refused");
}

TEST(PrintRawTCP, PrinterThatNeverReadsHitsTheDeadline) {
    FakePrinter printer("127.0.0.13", Mode::NeverRead);
    // The 16 MiB must outgrow the socket buffers on both sides. A small payload would fit into
    // them, and the write would finish without ever waiting for the printer.
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.13", 9100, bytes(payload(16 << 20)), milliseconds(300))),
              "cannot write to printer 127.0.0.13:9100: i/o timeout after 300ms");
}

TEST(PrintRawTCP, DeadlineCoversTheWholeTransfer) {
    // Every write makes a little progress; a deadline renewed per write would never fire.
    FakePrinter printer("127.0.0.14", Mode::SlowRead);
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.14", 9100, bytes(payload(16 << 20)), milliseconds(400))),
              "cannot write to printer 127.0.0.14:9100: i/o timeout after 400ms");
}

// What the kernels on both ends hold without the printer reading: far less than this, so the
// attempt reaches the wait for the acknowledgement with most of the ticket still unread.
constexpr std::size_t kTicket = 48 << 10;

bool tookFewerThanAll(const std::string& msg, const std::string& addr, const std::string& limit) {
    unsigned long took = 0, of = 0;
    std::string prefix = "printer " + addr + " took ";
    if (!msg.starts_with(prefix)) return false;
    char tail[64] = {};
    if (std::sscanf(msg.c_str() + prefix.size(), "%lu of %lu bytes before the %63s", &took, &of, tail) != 3)
        return false;
    return of == kTicket && took < of && std::string(tail) == limit && msg.ends_with(" limit");
}

TEST(PrintRawTCP, APrinterThatNeverReadsFailsAtTheDeadlineNamingWhatItTook) {
    FakePrinter printer("127.0.0.22", Mode::NeverRead);
    std::string msg = messageOf(PrintRawTCP("127.0.0.22", 9100, bytes(payload(kTicket)), milliseconds(300)));
    EXPECT_TRUE(tookFewerThanAll(msg, "127.0.0.22:9100", "300ms")) << msg;
}

TEST(PrintRawTCP, APrinterThatReadsAfterAPauseIsDoneOnceItHasEveryByte) {
    FakePrinter printer("127.0.0.23", Mode::PausedRead);
    std::string data = payload(kTicket);
    ASSERT_EQ(messageOf(PrintRawTCP("127.0.0.23", 9100, bytes(data), std::chrono::seconds(10))), "ok");
    // Done only after the printer started reading: the kernels alone cannot hold the ticket.
    EXPECT_GT(printer.BytesRead(), 0u);
    auto ended = printer.NextEnded();
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(ended->reset);
    EXPECT_TRUE(ended->bytes == data) << ended->bytes.size();
}

TEST(PrintRawTCP, NothingMoreReachesAPrinterAfterTheAttemptFailed) {
    // A slow reader past the deadline: some of the ticket is in its kernel, the rest in ours.
    FakePrinter printer("127.0.0.24", Mode::SlowRead);
    std::string data = payload(kTicket);
    std::string msg = messageOf(PrintRawTCP("127.0.0.24", 9100, bytes(data), milliseconds(300)));
    const std::size_t atFailure = printer.BytesRead();
    EXPECT_TRUE(tookFewerThanAll(msg, "127.0.0.24:9100", "300ms")) << msg;
    auto ended = printer.NextEnded();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->reset);
    // At most what its own receive buffer already held (under 16 KiB) arrives after the
    // failure; a graceful close would have delivered the whole ticket.
    EXPECT_LT(ended->bytes.size(), data.size());
    EXPECT_LT(ended->bytes.size() - atFailure, std::size_t{16} << 10);
}

TEST(PrintRawTCP, AWriteThatTimesOutAlsoResets) {
    FakePrinter printer("127.0.0.25", Mode::SlowRead);
    std::string data = payload(16 << 20);
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.25", 9100, bytes(data), milliseconds(300))),
              "cannot write to printer 127.0.0.25:9100: i/o timeout after 300ms");
    auto ended = printer.NextEnded();
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->reset);
    EXPECT_LT(ended->bytes.size(), std::size_t{1} << 20);
}

TEST(PrintRawTCP, PrinterThatClosesAtOnce) {
    FakePrinter printer("127.0.0.15", Mode::CloseAtOnce);
    // Too much for the kernels, the reset ends a write; a ticket they take ends the wait for
    // the acknowledgement at once, not at the deadline.
    for (std::size_t size : {std::size_t{16} << 20, kTicket}) {
        std::string msg = messageOf(PrintRawTCP("127.0.0.15", 9100, bytes(payload(size)), std::chrono::seconds(10)));
        EXPECT_TRUE(msg == "cannot write to printer 127.0.0.15:9100: Broken pipe" ||
                    msg == "cannot write to printer 127.0.0.15:9100: Connection reset by peer")
            << size << ": " << msg;
    }
}

// Fills a stalled printer's listen queue, whereupon further connection attempts go unanswered.
class QueueFiller {
public:
    // The printer must already be listening when this runs, otherwise the attempts are refused
    // instead of queued.
    explicit QueueFiller(const char* ip) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(9100);
        inet_pton(AF_INET, ip, &addr.sin_addr);
        // The sockets are non-blocking, so connect returns at once even when the queue has no room
        // left and the attempt stays pending.
        for (int i = 0; i < 3; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
            fds_.push_back(fd);
        }
    }
    ~QueueFiller() {
        for (int fd : fds_) ::close(fd);
    }

private:
    // Held open for the life of the object, because closing them would give up their hold on the
    // queue.
    std::vector<int> fds_;
};

TEST(PrintRawTCP, ConnectTimeLimit) {
    FakePrinter printer("127.0.0.16", Mode::Stalled);
    QueueFiller filler("127.0.0.16");
    // The message says "connect", not "write": the time limit also governs the phase before any
    // byte is sent.
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.16", 9100, bytes("x"), milliseconds(300))),
              "cannot connect to printer 127.0.0.16:9100: i/o timeout after 300ms");
}

TEST(PrintRawTCP, NoTimeLimitMeansEightSeconds) {
    FakePrinter printer("127.0.0.21", Mode::Stalled);
    QueueFiller filler("127.0.0.21");
    // A zero duration selects a default instead of expiring at once, so this test takes about
    // eight seconds to run.
    EXPECT_EQ(messageOf(PrintRawTCP("127.0.0.21", 9100, bytes("x"), Duration::zero())),
              "cannot connect to printer 127.0.0.21:9100: i/o timeout after 8s");
}

TEST(PrintRawTCP, IPv6AddressIsBracketed) {
    if (!qvx::testing::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // A port that was free a moment ago, so the connection is refused.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor is closed before the print, so nothing
    // listens there any more.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v6::loopback(), 0});
    int port = probe.local_endpoint().port();
    probe.close();
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(messageOf(PrintRawTCP("::1", port, bytes("x"), std::chrono::seconds(5))),
              fmt::format("cannot connect to printer [::1]:{}: Connection refused", port));
}

Options tcpOptions(const std::vector<std::string>& whitelist, std::string stubDir = "") {
    Options o;
    for (const auto& entry : whitelist) o.Whitelist.push_back(ParseCIDR(entry).value());
    o.StubDir = std::move(stubDir);
    // Print takes no time limit of its own, so the limit has to travel in the options.
    o.PrintTimeout = std::chrono::seconds(10);
    return o;
}

const std::vector<std::string> kDefaultWhitelist = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.1/32"};

TEST(RouterTCP, TargetHostWinsOverStubMode) {
    qvx::testing::TempDir stub;
    FakePrinter printer("127.0.0.17", Mode::ReadAll);
    auto d = Router::NewRouter(tcpOptions({"127.0.0.0/8"}, stub.str()));
    ASSERT_TRUE(d);
    // White space around the target is not part of the address.
    ASSERT_EQ(messageOf((*d)->Print({"Caja", " 127.0.0.17\t"}, bytes("\x1b@hola"))), "ok");
    EXPECT_EQ(printer.NextReceived(), "\x1b@hola");
    // An empty directory shows that the job went to the printer alone and was not also written as
    // a stub.
    EXPECT_TRUE(std::filesystem::is_empty(stub.path()));
}

TEST(RouterTCP, RejectedTargetsAreNeverDialled) {
    // The printer listens on an address the list excludes, so a print that dialled it by mistake
    // would be seen here.
    FakePrinter printer("127.0.0.2", Mode::ReadAll);
    auto d = Router::NewRouter(tcpOptions(kDefaultWhitelist));
    ASSERT_TRUE(d);
    struct Case {
        std::string target, message;
    };
    const Case cases[] = {
        {"printer.local", "targetHost \"printer.local\" is not a valid IP"},
        {"fe80::1%3", "targetHost \"fe80::1%3\" is not a valid IP"},
        {"010.0.0.5", "targetHost \"010.0.0.5\" is not a valid IP"},
        {" ", "targetHost \"\" is not a valid IP"},
        {"127.0.0.2\n", "targetHost 127.0.0.2 is not allowed by QVX_TCP_WHITELIST"},
        {"8.8.8.8", "targetHost 8.8.8.8 is not allowed by QVX_TCP_WHITELIST"},
        {"::1", "targetHost ::1 is not allowed by QVX_TCP_WHITELIST"},
        {"::ffff:127.0.0.2", "targetHost ::ffff:127.0.0.2 is not allowed by QVX_TCP_WHITELIST"},
    };
    for (const auto& c : cases) EXPECT_EQ(messageOf((*d)->Print({"p", c.target}, bytes("x"))), c.message);

    // A connection of our own, after the prints: had any print dialled, it would be first.
    ASSERT_EQ(messageOf(PrintRawTCP("127.0.0.2", 9100, bytes("marker"), std::chrono::seconds(5))), "ok");
    EXPECT_EQ(printer.NextReceived(), "marker");
    // The count also rules out a connection that carried no data.
    EXPECT_EQ(printer.Accepted(), 1);
}

TEST(RouterTCP, MappedAndIPv6Targets) {
    if (!qvx::testing::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    FakePrinter v4("127.0.0.18", Mode::ReadAll);
    auto d = Router::NewRouter(tcpOptions({"127.0.0.18/32", "::1/128"}));
    ASSERT_TRUE(d);
    // Mapped: admitted by the IPv4 network, dialled as written.
    ASSERT_EQ(messageOf((*d)->Print({"p", "::ffff:127.0.0.18"}, bytes("mapped"))), "ok");
    EXPECT_EQ(v4.NextReceived(), "mapped");

    FakePrinter v6("::1", Mode::ReadAll);
    // Another spelling of ::1, admitted by "::1/128" because addresses are compared by value, not
    // as text.
    ASSERT_EQ(messageOf((*d)->Print({"p", "0:0::1"}, bytes("six"))), "ok");
    EXPECT_EQ(v6.NextReceived(), "six");
}

TEST(RouterTCP, ConcurrentPrintsToSeveralPrinters) {
    FakePrinter a("127.0.0.19", Mode::ReadAll);
    FakePrinter b("127.0.0.20", Mode::ReadAll);
    auto d = Router::NewRouter(tcpOptions({"127.0.0.0/8"}));
    ASSERT_TRUE(d);
    // Both payloads start from the same seed, so the smaller equals the first half of the larger;
    // the comparisons below tell them apart by length.
    std::string pa = payload(1 << 20), pb = payload(1 << 19);
    // Each thread writes only its own result, and both are read after the joins, so no lock is
    // needed.
    Status ra, rb;
    std::thread ta([&] { ra = (*d)->Print({"", "127.0.0.19"}, bytes(pa)); });
    std::thread tb([&] { rb = (*d)->Print({"", "127.0.0.20"}, bytes(pb)); });
    ta.join();
    tb.join();
    EXPECT_EQ(messageOf(ra), "ok");
    EXPECT_EQ(messageOf(rb), "ok");
    EXPECT_TRUE(a.NextReceived() == pa);
    EXPECT_TRUE(b.NextReceived() == pb);
}

}  // namespace
}  // namespace qvx::printout
