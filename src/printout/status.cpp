// Real-time status of a receipt printer. Each byte answers one DLE EOT request; the bit
// meanings are the ones the common 80 mm thermal printers document:
//   DLE EOT 1 (printer):   bit 2 drawer connector pin 3 level, bit 3 off-line
//   DLE EOT 2 (off-line):  bit 2 cover open, bit 5 printing stopped at paper end, bit 6 error
//   DLE EOT 3 (error):     bit 3 autocutter, bit 5 unrecoverable, bit 6 auto-recoverable
//   DLE EOT 4 (roll paper): bits 2-3 near end, bits 5-6 end

#include "printout/status.h"

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <array>

#include "common/json_text.h"
#include "platform/system.h"

namespace qvx::printout {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The shift is done on `b` promoted to int, with bit 0 the lowest: for 0x16 (0001 0110) bit 2
// gives true and bit 3 gives false.
constexpr bool bit(std::uint8_t b, int n) { return (b >> n) & 1; }

const char* paperText(Paper p) {
    switch (p) {
        case Paper::Ok: return "ok";
        case Paper::Low: return "pocoPapel";
        case Paper::Out: return "sinPapel";
    }
    return "ok";
}

// One blocking exchange at a time on a private context, each bounded by the same limit.
class StatusConnection {
public:
    explicit StatusConnection(Duration limit) : limit_(limit) {}
    ~StatusConnection() {
        // The overload taking an error_code reports failure without throwing, which matters in a
        // destructor; it also covers a socket that was never opened or that the timer has already
        // closed.
        error_code ignored;
        socket_.close(ignored);
    }

    // Only a numeric IPv4 or IPv6 address is accepted. make_address does no name lookup, so a host
    // name returns false before any connection is tried.
    bool Connect(const std::string& host, int port) {
        error_code parseErr;
        auto ip = asio::ip::make_address(host, parseErr);
        if (parseErr) return false;
        return run([&](auto done) { socket_.async_connect(tcp::endpoint(ip, static_cast<unsigned short>(port)), done); });
    }

    // Runs two bounded steps, the write and then the one-byte read, each with the full limit. Both
    // buffers are locals, which works because run() does not return until the handlers using them
    // have completed. After a timeout the socket is closed, so the connection cannot be asked
    // again.
    std::optional<std::uint8_t> Ask(std::uint8_t n) {
        const std::array<std::uint8_t, 3> request{kStatusRequest[0], kStatusRequest[1], n};
        if (!run([&](auto done) {
                asio::async_write(socket_, asio::buffer(request), [done](error_code e, std::size_t) { done(e); });
            }))
            return std::nullopt;
        std::uint8_t answer = 0;
        if (!run([&](auto done) {
                asio::async_read(socket_, asio::buffer(&answer, 1), [done](error_code e, std::size_t) { done(e); });
            }))
            return std::nullopt;
        return answer;
    }

private:
    template <class Start>
    bool run(Start start) {
        bool finished = false;
        error_code ec;
        // The previous run() ended by running out of work, which leaves the context stopped;
        // without the restart the next run() would return at once with the operation still
        // pending.
        io_.restart();
        timer_.expires_after(limit_);
        timer_.async_wait([this](error_code e) {
            if (e) return;
            error_code ignored;
            socket_.close(ignored);
        });
        start([&](error_code e) {
            ec = e;
            finished = true;
            // Without the cancel, io_.run() would keep waiting for the timer and every successful
            // exchange would take the whole limit.
            timer_.cancel();
        });
        io_.run();
        return finished && !ec;
    }

    Duration limit_;
    // Declared before the socket and the timer because both are built on it and must be destroyed
    // before it.
    asio::io_context io_{1};
    tcp::socket socket_{io_};
    asio::steady_timer timer_{io_};
};

}  // namespace

// All four bytes are checked before any is decoded, so one bad byte gives no partial record.
// Example: printer 0x16 has bit 3 clear and bit 2 set, which gives online, and a drawer that is
// open for High and closed for Low.
Result<PrinterStatus> DecodeStatus(const StatusBytes& b, DrawerOpenLevel openLevel) {
    for (auto byte : {b.printer, b.offline, b.error, b.paper}) {
        if (!IsStatusByte(byte)) return Fail(fmt::format("not a status byte: {:02X}", byte));
    }
    PrinterStatus st;
    st.answered = true;
    st.checkedAt = std::chrono::system_clock::now();
    st.online = !bit(b.printer, 3);
    bool pinHigh = bit(b.printer, 2);
    st.drawerOpen = openLevel == DrawerOpenLevel::High ? pinHigh : !pinHigh;
    st.coverOpen = bit(b.offline, 2);
    // The roll byte must have both bits of a pair set, while the off-line byte's paper-end bit is
    // enough alone. Roll byte 0x72 gives Out and 0x1E gives Low; 0x7E has both pairs set and gives
    // Out, because the end is tested first.
    bool paperEnd = (bit(b.paper, 5) && bit(b.paper, 6)) || bit(b.offline, 5);
    bool nearEnd = bit(b.paper, 2) && bit(b.paper, 3);
    st.paper = paperEnd ? Paper::Out : nearEnd ? Paper::Low : Paper::Ok;

    std::string error;
    auto add = [&error](const char* what) {
        if (!error.empty()) error.append(", ");
        error.append(what);
    };
    // Causes accumulate in this order, separated by commas: error byte 0x3A has bits 3 and 5 set
    // and gives "error del cortador, error irrecuperable".
    if (bit(b.error, 3)) add("error del cortador");
    if (bit(b.error, 5)) add("error irrecuperable");
    if (bit(b.error, 6)) add("error recuperable");
    // The off-line byte's error flag without a cause the error byte names.
    if (error.empty() && bit(b.offline, 6)) add("error de la impresora");
    if (!error.empty()) st.error = std::move(error);
    return st;
}

// `answered` and `online` keep their false defaults, and cover, paper and drawer stay empty, so
// the JSON leaves those three out and StatusRefusal does not hold the print back.
PrinterStatus NoAnswer() {
    PrinterStatus st;
    st.error = "sin respuesta";
    st.checkedAt = std::chrono::system_clock::now();
    return st;
}

PrinterStatus QueryNetworkStatus(const std::string& host, int port, DrawerOpenLevel openLevel, Duration answerLimit) {
    // A zero or negative limit would expire the timer immediately and make every printer look
    // silent, so it becomes one second.
    if (answerLimit <= Duration::zero()) answerLimit = std::chrono::seconds(1);
    StatusConnection conn(answerLimit);
    if (!conn.Connect(host, port)) return NoAnswer();
    StatusBytes bytes;
    // The slot order must follow the request numbers 1 to 4, since answer n is stored in slots[n -
    // 1]. A single missing answer discards the ones already read.
    std::uint8_t* slots[] = {&bytes.printer, &bytes.offline, &bytes.error, &bytes.paper};
    for (std::uint8_t n = 1; n <= 4; ++n) {
        auto answer = conn.Ask(n);
        if (!answer) return NoAnswer();
        *slots[n - 1] = *answer;
    }
    auto st = DecodeStatus(bytes, openLevel);
    return st ? *st : NoAnswer();
}

// The first match wins, in the order paper, cover, error. Low paper does not refuse, nor does
// being off-line by itself, and an unknown cover counts as closed.
std::optional<std::string> StatusRefusal(const PrinterStatus& st) {
    if (!st.answered) return std::nullopt;
    if (st.paper == Paper::Out) return "impresora sin papel";
    if (st.coverOpen.value_or(false)) return "tapa de la impresora abierta";
    if (st.error) return fmt::format("impresora en error: {}", *st.error);
    return std::nullopt;
}

PrinterStatus FromSpoolerReasons(int printerState, const std::vector<std::string>& reasons,
                                 const std::string& stateMessage) {
    PrinterStatus st;
    st.answered = true;
    st.checkedAt = std::chrono::system_clock::now();
    st.online = printerState != 5;
    // Cover and paper start as closed and Ok and change only when a reason says otherwise; the
    // drawer is left empty.
    st.coverOpen = false;
    st.paper = Paper::Ok;
    std::string error;
    auto add = [&error](std::string_view what) {
        if (!error.empty()) error.append(", ");
        error.append(what);
    };
    // Each reason is copied because its suffix is cut off in place. At most one suffix goes:
    // "media-low-report" becomes "media-low".
    for (std::string r : reasons) {
        for (std::string_view suffix : {"-report", "-warning", "-error"}) {
            if (r.size() > suffix.size() && r.ends_with(suffix)) {
                r.resize(r.size() - suffix.size());
                break;
            }
        }
        if (r == "none" || r.empty()) continue;
        if (r == "media-empty" || r == "media-needed") {
            st.paper = Paper::Out;
        } else if (r == "media-low") {
            // Keeps the result independent of the order of the reasons: once Out is set, a later
            // "media-low" does not weaken it.
            if (st.paper != Paper::Out) st.paper = Paper::Low;
        } else if (r == "cover-open" || r == "door-open" || r == "interlock-open") {
            st.coverOpen = true;
        } else if (r == "offline" || r == "shutdown" || r == "paused" || r == "connecting-to-device" ||
                   r == "timed-out") {
            st.online = false;
        } else if (r == "media-jam" || r == "marker-supply-empty" || r == "other" || r == "cutter-error" ||
                   r.find("jam") != std::string::npos) {
            add(r);
        }
    }
    // A stopped queue with no reason the keys above tell: the server's own words say why.
    if (!st.online && error.empty() && st.paper != Paper::Out && !*st.coverOpen && !stateMessage.empty())
        error = stateMessage;
    if (!error.empty()) st.error = std::move(error);
    return st;
}

const Error& ErrNoSuchPrinter() {
    static const Error e("impresora no encontrada");
    return e;
}

PrinterStatus FromWindowsPrinterStatus(std::uint32_t flags) {
    // The PRINTER_STATUS_* values of the Win32 documentation, written out so that this
    // mapping is the same (and tested) on every platform.
    constexpr std::uint32_t kPaused = 0x1, kError = 0x2, kPaperJam = 0x8, kPaperOut = 0x10, kPaperProblem = 0x40,
                            kOffline = 0x80, kUserIntervention = 0x100000, kDoorOpen = 0x400000,
                            kNotAvailable = 0x1000, kNoToner = 0x40000, kServerUnknown = 0x800000;
    PrinterStatus st;
    st.answered = true;
    st.checkedAt = std::chrono::system_clock::now();
    // Any one of these flags takes the printer off-line, whatever the others say.
    st.online = !(flags & (kPaused | kOffline | kNotAvailable | kServerUnknown));
    st.coverOpen = (flags & kDoorOpen) != 0;
    st.paper = (flags & kPaperOut) ? Paper::Out : Paper::Ok;
    std::string error;
    auto add = [&error](std::string_view what) {
        if (!error.empty()) error.append(", ");
        error.append(what);
    };
    if (flags & kPaperJam) add("atasco de papel");
    if (flags & kPaperProblem) add("problema con el papel");
    if (flags & kNoToner) add("sin tinta");
    if (flags & kUserIntervention) add("requiere intervención");
    // The general flag adds text only when no specific cause did: 0x0A (error and jam) gives just
    // "atasco de papel", while 0x02 gives "error de la impresora".
    if (error.empty() && (flags & kError)) add("error de la impresora");
    if (!error.empty()) st.error = std::move(error);
    return st;
}

std::string FormatUTC(std::chrono::system_clock::time_point t) {
    // floor rounds towards the past, also before 1970, so the time of day is never negative: one
    // millisecond before the epoch gives 1969-12-31T23:59:59.999Z.
    auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
    auto days = std::chrono::floor<std::chrono::days>(ms);
    std::chrono::year_month_day ymd{days};
    std::chrono::hh_mm_ss hms{ms - days};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

void AppendStatusJSON(std::string& out, const PrinterStatus& st) {
    // Keys in sorted order, as every other answer writes them.
    out.push_back('{');
    // The drawer entry carries a trailing comma because "consultadoEn" always follows it; the
    // optional entries after that begin with their own comma, so no combination leaves a stray
    // one.
    if (st.drawerOpen) {
        out.append("\"cajonAbierto\":");
        out.append(*st.drawerOpen ? "true" : "false");
        out.push_back(',');
    }
    out.append("\"consultadoEn\":\"");
    out.append(FormatUTC(st.checkedAt));
    out.push_back('"');
    if (st.error) {
        out.append(",\"error\":");
        // The error can hold the print server's own message, so it goes through the JSON string
        // writer; the other values are fixed words or a formatted time.
        json_text::AppendString(out, *st.error);
    }
    out.append(",\"online\":");
    out.append(st.online ? "true" : "false");
    if (st.paper) {
        out.append(",\"papel\":\"");
        out.append(paperText(*st.paper));
        out.push_back('"');
    }
    if (st.coverOpen) {
        out.append(",\"tapaAbierta\":");
        out.append(*st.coverOpen ? "true" : "false");
    }
    out.push_back('}');
}

}  // namespace qvx::printout

namespace qvx::printout {
namespace {

// Leaves out checkedAt, which the defaulted operator== would compare; with it, every new query
// would count as a change.
bool sameState(const PrinterStatus& a, const PrinterStatus& b) {
    return a.answered == b.answered && a.online == b.online && a.coverOpen == b.coverOpen && a.paper == b.paper &&
           a.drawerOpen == b.drawerOpen && a.error == b.error;
}

}  // namespace

// A maximum of 0 is raised to 1, since otherwise Query would refuse every new printer.
StatusBoard::StatusBoard(std::size_t maxQueries, Duration answerLimit)
    : maxQueries_(maxQueries == 0 ? 1 : maxQueries), answerLimit_(answerLimit) {}

StatusBoard::~StatusBoard() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mu_);
        // The threads are moved out under the lock but joined without it, because each one still
        // needs mu_ in finish() before it can end.
        threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
}

StatusBoard::PrintGuard::~PrintGuard() {
    // A moved-from guard has no board and does nothing. Prints are counted per host, so of two
    // overlapping guards the first to go leaves 1 and the second erases the entry. Query tests
    // only whether the key exists, so a zero count must not remain. The board must outlive its
    // guards.
    if (!board_) return;
    std::lock_guard lock(board_->mu_);
    if (auto it = board_->printing_.find(host_); it != board_->printing_.end() && --it->second == 0)
        board_->printing_.erase(it);
}

StatusBoard::PrintGuard StatusBoard::Printing(const std::string& host) {
    std::lock_guard lock(mu_);
    ++printing_[host];
    return PrintGuard(this, host);
}

void StatusBoard::OnChange(std::function<void(const std::string&, const PrinterStatus&)> f) {
    std::lock_guard lock(mu_);
    // Held through a shared_ptr so that Record can copy it under the lock and call it afterwards,
    // even if another callback replaces it meanwhile.
    onChange_ = std::make_shared<const std::function<void(const std::string&, const PrinterStatus&)>>(std::move(f));
}

std::optional<PrinterStatus> StatusBoard::Last(const std::string& host) const {
    std::lock_guard lock(mu_);
    auto it = last_.find(host);
    if (it == last_.end()) return std::nullopt;
    return it->second;
}

void StatusBoard::Record(const std::string& host, const PrinterStatus& st) {
    bool changed = false;
    std::shared_ptr<const std::function<void(const std::string&, const PrinterStatus&)>> tell;
    {
        std::lock_guard lock(mu_);
        auto [it, inserted] = last_.try_emplace(host, st);
        // A newly inserted entry already equals `st`, so the comparison alone would miss a host's
        // first status.
        changed = inserted || !sameState(it->second, st);
        it->second = st;
        tell = onChange_;
    }
    // Called with the lock released, so the callback may use the board, for example Last().
    if (changed && tell && *tell) (*tell)(host, st);
}

bool StatusBoard::Query(const std::string& host, int port, DrawerOpenLevel openLevel, Done done) {
    std::vector<std::thread> joinable;
    std::optional<PrinterStatus> now;
    {
        std::lock_guard lock(mu_);
        // Threads that have finished are joined here, off their own stack.
        for (auto id : finished_) {
            for (auto it = threads_.begin(); it != threads_.end(); ++it) {
                if (it->get_id() == id) {
                    joinable.push_back(std::move(*it));
                    threads_.erase(it);
                    break;
                }
            }
        }
        finished_.clear();
        // The order of the cases matters: a host being printed to is answered from memory, a host
        // already being asked gains a waiter even when the board is full, and only a new query
        // counts against the limit.
        if (printing_.contains(host)) {
            auto it = last_.find(host);
            if (it != last_.end()) {
                now = it->second;
            } else {
                now = NoAnswer();
                now->error = "impresora ocupada";
            }
        } else if (auto f = flights_.find(host); f != flights_.end()) {
            f->second.waiting.push_back(std::move(done));
            done = nullptr;
        } else if (flights_.size() >= maxQueries_) {
            // They must be joined before returning, as destroying a joinable std::thread ends the
            // process. Joining with mu_ held cannot deadlock here: these threads listed their ids
            // as their last use of the lock.
            for (auto& t : joinable) t.join();
            return false;
        } else {
            flights_[host].waiting.push_back(std::move(done));
            done = nullptr;
            // The host is captured by value because the thread outlives this call. The lock is
            // still held, so finish() cannot look for the flight or list the thread's id before
            // both are in place.
            threads_.emplace_back([this, host, port, openLevel] {
                platform::NameThread("qvx-status");
                auto st = QueryNetworkStatus(host, port, openLevel, answerLimit_);
                finish(host, st);
            });
        }
    }
    for (auto& t : joinable) t.join();
    // Only the printing case sets `now`; its callback runs on the caller's thread, after the lock
    // is released.
    if (now && done) done(*now);
    return true;
}

void StatusBoard::finish(const std::string& host, const PrinterStatus& st) {
    Record(host, st);
    std::vector<Done> waiting;
    {
        std::lock_guard lock(mu_);
        auto f = flights_.find(host);
        if (f != flights_.end()) {
            waiting = std::move(f->second.waiting);
            // Erased before the callbacks run, so a callback that queries the same host starts a
            // new query instead of joining one whose waiters have already been taken.
            flights_.erase(f);
        }
    }
    for (auto& d : waiting) d(st);
    std::lock_guard lock(mu_);
    // The id is listed last, after the callbacks: a Query made from inside one would otherwise
    // find its own thread here and try to join itself.
    finished_.push_back(std::this_thread::get_id());
}

}  // namespace qvx::printout
