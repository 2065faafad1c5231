// The network output: raw TCP to port 9100 of a whitelisted address. Each call owns a small
// io_context so that the connect time limit and the transfer deadline are timers cancelling the
// pending operation, the same way on every platform; nothing is shared between calls.
//
// An attempt is connect, then send-and-confirm: the bytes are written, then the attempt waits,
// under the same deadline, until the printer's TCP stack has acknowledged all of them. Only
// a confirmed attempt closes gracefully; every other way out resets the connection, so that
// bytes still queued on our side never reach the printer after the attempt has failed.

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "common/text.h"
#include "platform/net.h"
#include "printout/detail/outputs.h"
#include "printout/detail/tcp.h"
#include "printout/printout.h"

namespace qvx::printout {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr Duration kDefaultTimeout = std::chrono::seconds(8);
// Longer limits gain nothing and would overflow the timer's clock.
constexpr Duration kLongestTimeout = std::chrono::hours(24 * 365);

// How often the acknowledgement is looked at. A printer on the local network acknowledges
// within a millisecond or two of the last write, so for the first milliseconds the looks come
// every few tens of microseconds (an ioctl each); a printer that is still not reading is then
// looked at less and less often, each pause a quarter longer than the one before, so that a
// late acknowledgement is seen at most a quarter of the wait late.
constexpr auto kQuickLook = std::chrono::microseconds(20);
constexpr auto kQuickLooksFor = std::chrono::milliseconds(2);
constexpr auto kSlowestLook = std::chrono::milliseconds(20);

class Connection {
public:
    explicit Connection(Duration limit) : limit_(limit) {}

    // Whatever did not end in Close is cut off with a reset.
    ~Connection() {
        if (socket_.is_open()) platform::AbortConnection(socket_);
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

    // Waits, under the deadline Send started, until the printer has acknowledged all `total`
    // bytes. Where the system cannot tell, the bytes being handed over has to do.
    Status Confirm(const std::string& addr, std::uint64_t total) {
        disarm();
        const auto quickUntil = Clock::now() + kQuickLooksFor;
        auto pause = std::chrono::duration_cast<Clock::duration>(kQuickLook);
        for (;;) {
            auto unacknowledged = platform::UnacknowledgedBytes(socket_, total + statusBytesSent_);
            if (unacknowledged) *unacknowledged = std::min(*unacknowledged, total);
            if (!unacknowledged || *unacknowledged == 0) return {};
            // A printer that resets the connection (power-cycled, or closing on us) will
            // acknowledge nothing more.
            asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> pending;
            error_code ignored;
            socket_.get_option(pending, ignored);
            if (pending.value() != 0) {
                error_code cause(pending.value(), asio::error::get_system_category());
                return Fail(Error(fmt::format("cannot write to printer {}: {}", addr, cause.message()),
                                  static_cast<std::error_code>(cause)));
            }
            auto now = Clock::now();
            if (now >= deadline_) {
                return Fail(Error(fmt::format("printer {} took {} of {} bytes before the {} limit", addr,
                                              total - *unacknowledged, total, FormatDuration(limit_)),
                                  std::make_error_code(std::errc::timed_out)));
            }
            std::this_thread::sleep_for(std::min(pause, deadline_ - now));
            if (now >= quickUntil)
                pause = std::min(pause + pause / 4, std::chrono::duration_cast<Clock::duration>(kSlowestLook));
        }
    }

    // One real-time status request (DLE EOT n) and its one-byte answer, within `limit` of its
    // own. A printer that does not answer in time loses nothing but the wait: the read is
    // cancelled, the connection stays, and the ticket may still follow on it.
    std::optional<std::uint8_t> AskStatus(std::uint8_t n, Duration limit) {
        disarm();
        const std::array<std::uint8_t, 3> request{kStatusRequest[0], kStatusRequest[1], n};
        bool late = false;
        timer_.expires_after(limit);
        timer_.async_wait([this, &late, generation = ++generation_](error_code ec) {
            if (ec || generation != generation_) return;
            late = true;
            error_code ignored;
            socket_.cancel(ignored);
        });
        error_code ec;
        run([&](auto done) {
                asio::async_write(socket_, asio::buffer(request), [done](error_code e, std::size_t) { done(e); });
            },
            ec);
        if (!ec) statusBytesSent_ += request.size();
        std::uint8_t answer = 0;
        if (!ec) {
            run([&](auto done) {
                    asio::async_read(socket_, asio::buffer(&answer, 1), [done](error_code e, std::size_t) { done(e); });
                },
                ec);
        }
        disarm();
        // After a late answer the timer has fired, so the cancelled read was the context's last
        // work and the context stopped itself; the ticket's operations need it running again.
        if (io_.stopped()) io_.restart();
        if (ec || late) return std::nullopt;
        return answer;
    }

    // What the status requests added to the connection's outgoing bytes.
    std::uint64_t statusBytesSent() const { return statusBytesSent_; }

    // The graceful end of a confirmed attempt.
    void Close() {
        error_code ignored;
        socket_.close(ignored);
    }

private:
    // (Re)starts the time limit; on expiry the pending operation is cut off with the
    // connection.
    void arm() {
        expired_ = false;
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit_);
        timer_.expires_at(deadline_);
        timer_.async_wait([this, generation = ++generation_](error_code ec) {
            if (ec || generation != generation_) return;  // re-armed, disarmed or finished
            expired_ = true;
            resolver_.cancel();
            platform::AbortConnection(socket_);
        });
    }

    // The deadline stays, watched by the caller; a timer that already fired unseen does nothing.
    void disarm() {
        ++generation_;
        timer_.cancel();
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
    asio::io_context io_{1};
    tcp::resolver resolver_{io_};
    tcp::socket socket_{io_};
    asio::steady_timer timer_{io_};
    Clock::time_point deadline_{};
    unsigned generation_ = 0;
    bool expired_ = false;
    std::uint64_t statusBytesSent_ = 0;
};

// The four status bytes asked on the print connection; NoAnswer() when one of them does not
// come within the answer limit.
PrinterStatus askOnConnection(Connection& conn, DrawerOpenLevel level) {
    StatusBytes bytes;
    std::uint8_t* slots[] = {&bytes.printer, &bytes.offline, &bytes.error, &bytes.paper};
    for (std::uint8_t n = 1; n <= 4; ++n) {
        auto answer = conn.AskStatus(n, detail::kStatusAnswerLimit);
        if (!answer) return NoAnswer();
        *slots[n - 1] = *answer;
    }
    auto st = DecodeStatus(bytes, level);
    return st ? *st : NoAnswer();
}

class NetworkOutput final : public Output {
public:
    NetworkOutput(std::vector<IPNetwork> whitelist, Duration timeout, detail::StatusChecks checks)
        : whitelist_(std::move(whitelist)), timeout_(timeout), checks_(std::move(checks)) {}

    // Tests the untrimmed value, so a host made only of blanks is still taken here and is trimmed
    // in Print.
    bool Takes(const Destination& dest) const override { return !dest.TargetHost.empty(); }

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
        // The status board asks nobody while this print holds the printer's one connection.
        std::optional<StatusBoard::PrintGuard> guard;
        if (checks_.board) guard.emplace(checks_.board->Printing(host));
        std::optional<detail::PreCheck> check;
        const NamedStatus* named = nullptr;
        for (const auto& n : checks_.named) {
            if (n.name == dest.PrinterName && n.host == host) {
                named = &n;
                break;
            }
        }
        if (checks_.always || (named && named->check))
            check = detail::PreCheck{named ? named->level : DrawerOpenLevel::High, checks_.board.get()};
        return detail::SendRawTCP(host, detail::kPrinterPort, data, timeout_, detail::Delivery::Acknowledged,
                                  check ? &*check : nullptr);
    }

private:
    const std::vector<IPNetwork> whitelist_;
    const Duration timeout_;
    const detail::StatusChecks checks_;
};

}  // namespace

std::unique_ptr<Output> detail::NewNetworkOutput(std::vector<IPNetwork> whitelist, Duration timeout,
                                                 StatusChecks checks) {
    return std::make_unique<NetworkOutput>(std::move(whitelist), timeout, std::move(checks));
}

Status detail::SendRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout,
                          Delivery delivery, const PreCheck* check) {
    if (host.empty()) return Fail("host is required");
    if (port < 1 || port > 65535) return Fail("port must be between 1 and 65535");
    if (data.empty()) return Fail("payload is empty");

    std::string addr = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                          : fmt::format("{}:{}", host, port);
    if (timeout <= Duration::zero()) timeout = kDefaultTimeout;
    if (timeout > kLongestTimeout) timeout = kLongestTimeout;

    Connection conn(timeout);
    if (auto st = conn.Connect(host, port); !st)
        return FailWrap(fmt::format("cannot connect to printer {}", addr), st.error());
    if (check) {
        auto status = askOnConnection(conn, check->level);
        if (check->board) check->board->Record(host, status);
        if (auto refusal = StatusRefusal(status)) {
            // Nothing of the ticket was sent: the connection may end gracefully.
            conn.Close();
            return Fail(*refusal);
        }
    }
    if (auto st = conn.Send(addr, data); !st) return st;
    if (delivery == Delivery::Acknowledged) {
        if (auto st = conn.Confirm(addr, data.size()); !st) return st;
    }
    conn.Close();
    return {};
}

Status PrintRawTCP(const std::string& host, int port, std::span<const std::uint8_t> data, Duration timeout) {
    return detail::SendRawTCP(host, port, data, timeout, detail::Delivery::Acknowledged);
}

}  // namespace qvx::printout
