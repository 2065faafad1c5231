// The network output: raw TCP to port 9100 of a whitelisted address. Each call owns a small
// io_context so that the connect time limit and the transfer deadline are timers cancelling the
// pending operation, the same way on every platform; nothing is shared between calls.

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>

#include "common/text.h"
#include "printout/detail/outputs.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr Duration kDefaultTimeout = std::chrono::seconds(8);
// Longer limits gain nothing and would overflow the timer's clock.
constexpr Duration kLongestTimeout = std::chrono::hours(24 * 365);

// One connection to a printer, used by a single thread: Connect first, then Send. Both follow the
// same pattern: arm() starts the limit, run() drives one asynchronous operation at a time, and
// result() turns the outcome into a Status.
class Connection {
public:
    explicit Connection(Duration limit) : limit_(limit) {}

    ~Connection() {
        error_code ignored;
        socket_.close(ignored);
    }

    // Resolves (IP literals are taken as they are) and connects within the time limit.
    Status Connect(const std::string& host, int port) {
        // One limit covers name resolution and connecting together; it is not restarted between
        // the two.
        arm();
        error_code ec;
        error_code parseErr;
        auto literal = asio::ip::make_address(host, parseErr);
        if (!parseErr) {
            run([&](auto done) { socket_.async_connect(tcp::endpoint(literal, static_cast<unsigned short>(port)), done); },
                ec);
        } else {
            tcp::resolver::results_type endpoints;
            run([&](auto done) {
                    resolver_.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                            [&endpoints, done](error_code e, tcp::resolver::results_type r) {
                                                endpoints = std::move(r);
                                                done(e);
                                            });
                },
                ec);
            if (!ec) {
                // Tries the resolved endpoints in turn until one accepts. The handler drops the
                // endpoint that was chosen, since run() expects an error code alone.
                run([&](auto done) {
                        asio::async_connect(socket_, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
                    },
                    ec);
            }
        }
        return result(ec);
    }

    // Sends everything before one deadline counted from now.
    Status Send(const std::string& addr, std::span<const std::uint8_t> data) {
        // Restarts the limit, so connecting and sending each get the full time: with 8 seconds, a
        // call may take close to 16.
        arm();
        std::size_t sent = 0;
        // One write may take only part of the data. If 4096 of 10000 bytes go out, the next round
        // offers the remaining 5904, still under the same deadline.
        while (sent < data.size()) {
            error_code ec;
            std::size_t n = 0;
            run([&](auto done) {
                    socket_.async_write_some(asio::buffer(data.data() + sent, data.size() - sent),
                                             [&n, done](error_code e, std::size_t count) {
                                                 n = count;
                                                 done(e);
                                             });
                },
                ec);
            if (auto st = result(ec); !st) return FailWrap(fmt::format("cannot write to printer {}", addr), st.error());
            // Without this check, a write that reports success but moves nothing would repeat
            // until the deadline.
            if (n == 0) return Fail(fmt::format("no bytes written to printer {}", addr));
            sent += n;
        }
        return {};
    }

private:
    // (Re)starts the time limit; on expiry the pending operation is cancelled.
    void arm() {
        expired_ = false;
        timer_.expires_after(limit_);
        // This handler runs only while run() is driving the context. Cancelling makes the pending
        // operation complete with an error, which is what lets the loop in run() end.
        timer_.async_wait([this](error_code ec) {
            if (ec) return;  // re-armed or finished
            expired_ = true;
            resolver_.cancel();
            error_code ignored;
            socket_.close(ignored);
        });
    }

    // Starts one operation and runs the context until it completes.
    template <class Start>
    void run(Start start, error_code& ec) {
        bool finished = false;
        // The handler writes to this call's locals by reference, so run() must not return while
        // the operation can still complete.
        start([&finished, &ec](error_code e) {
            ec = e;
            finished = true;
        });
        // A turn may run the timer's handler instead of the operation's, so the loop goes by the
        // flag and not by the first handler run. A return of 0 means the context has no work left.
        while (!finished && io_.run_one() > 0) {
        }
        if (!finished) ec = asio::error::operation_aborted;
    }

    Status result(const error_code& ec) const {
        // Checked before ec, because an operation cut off by the timer reports a cancellation,
        // which would hide the real cause.
        if (expired_) {
            return Fail(Error(fmt::format("i/o timeout after {}", FormatDuration(limit_)),
                              std::make_error_code(std::errc::timed_out)));
        }
        if (ec) return Fail(Error(ec.message(), static_cast<std::error_code>(ec)));
        return {};
    }

    Duration limit_;
    // Declared before the resolver, socket and timer, which are built on it and must be destroyed
    // before it.
    asio::io_context io_{1};
    tcp::resolver resolver_{io_};
    tcp::socket socket_{io_};
    asio::steady_timer timer_{io_};
    bool expired_ = false;
};

class NetworkOutput final : public Output {
public:
    NetworkOutput(std::vector<IPNetwork> whitelist, Duration timeout)
        : whitelist_(std::move(whitelist)), timeout_(timeout) {}

    // Tests the untrimmed value, so a host made only of blanks is still taken here and is trimmed
    // in Print.
    bool Takes(const Destination& dest) const override { return !dest.TargetHost.empty(); }

    // Checks the address against the whitelist before any connection is opened. One matching
    // network is enough, and an empty whitelist refuses every host.
    Status Print(const Destination& dest, std::span<const std::uint8_t> data) const override {
        std::string host(text::TrimSpace(dest.TargetHost));
        auto ip = ParseIP(host);
        if (!ip) return Fail(fmt::format("targetHost {} is not a valid IP", text::Quote(host)));
        bool allowed = false;
        for (const auto& net : whitelist_) {
            if (net.Contains(*ip)) {
                allowed = true;
                break;
            }
        }
        if (!allowed) return Fail(fmt::format("targetHost {} is not allowed by QVX_TCP_WHITELIST", host));
        return PrintRawTCP(host, detail::kPrinterPort, data, timeout_);
    }

private:
    const std::vector<IPNetwork> whitelist_;
    const Duration timeout_;
};

}  // namespace

std::unique_ptr<Output> detail::NewNetworkOutput(std::vector<IPNetwork> whitelist, Duration timeout) {
    return std::make_unique<NetworkOutput>(std::move(whitelist), timeout);
}

// Does not consult the whitelist: NetworkOutput::Print does that before calling. The port check
// here is what makes the narrowing to unsigned short in Connect lossless.
Status PrintRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout) {
    if (host.empty()) return Fail("host is required");
    if (port < 1 || port > 65535) return Fail("port must be between 1 and 65535");
    if (data.empty()) return Fail("payload is empty");

    // Brackets keep an IPv6 address apart from its port: "::1" and 9100 give "[::1]:9100". This
    // form serves only the error messages; Connect gets the bare host.
    std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
    // Zero or a negative value means the default, not "no limit".
    if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
    if (timeout > kLongestTimeout) timeout = kLongestTimeout;

    // The connection is closed when `conn` goes away, on every path.
    Connection conn(timeout);
    if (auto st = conn.Connect(host, port); !st)
        return FailWrap(fmt::format("cannot connect to printer {}", addr), st.error());
    // Success means the system accepted all the bytes for sending, not that the printer has
    // printed them.
    return conn.Send(addr, data);
}

}  // namespace qvx::printout
