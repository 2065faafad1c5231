#pragma once
// What a receipt printer says of itself: the four real-time status bytes (DLE EOT 1 to 4) a
// printer answers on its data connection, decoded into paper, cover, drawer and error, and the
// same record filled from a spooler's idea of the printer's state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <span>
#include <string>

#include "common/duration.h"
#include "common/error.h"

namespace qvx::printout {

enum class Paper { Ok, Low, Out };

// Which level of the drawer connector's pin 3 means "open": the printer reports the level
// only, and drawers are wired either way.
enum class DrawerOpenLevel { High, Low };

struct PrinterStatus {
    bool online = false;
    // Each empty where the source does not say (a printer that did not answer; a spooler,
    // which knows no drawer).
    std::optional<bool> coverOpen;
    std::optional<Paper> paper;
    std::optional<bool> drawerOpen;
    // Empty when the printer reports no error; "sin respuesta" when it did not answer.
    std::optional<std::string> error;
    std::chrono::system_clock::time_point checkedAt{};
    // Whether the printer (or its spooler) answered at all.
    bool answered = false;

    friend bool operator==(const PrinterStatus&, const PrinterStatus&) = default;
};

// A named network printer's status settings, matched by the job's printer name and host.
struct NamedStatus {
    std::string name;
    std::string host;
    bool check = false;
    DrawerOpenLevel level = DrawerOpenLevel::High;
};

// The answers to DLE EOT 1 (printer), 2 (off-line cause), 3 (error cause), 4 (roll paper).
struct StatusBytes {
    std::uint8_t printer = 0;
    std::uint8_t offline = 0;
    std::uint8_t error = 0;
    std::uint8_t paper = 0;
};

// The request for one status byte: DLE EOT n.
inline constexpr std::uint8_t kStatusRequest[2] = {0x10, 0x04};

// Whether `b` has the fixed bits every status byte carries (bit 1 and bit 4 set, bits 0 and 7
// clear): anything else is not a status answer (a printer echoing, or another protocol).
constexpr bool IsStatusByte(std::uint8_t b) { return (b & 0x93) == 0x12; }

// Decodes the four bytes; fails when one of them lacks the fixed bits.
Result<PrinterStatus> DecodeStatus(const StatusBytes& bytes, DrawerOpenLevel openLevel = DrawerOpenLevel::High);

// The record of a printer that did not answer in time: off-line, error "sin respuesta".
PrinterStatus NoAnswer();

// Asks the printer at host:port for its four status bytes on a connection of its own: at most
// `answerLimit` to connect and then for each answer. Never fails: a printer that does not
// connect, answer or answers garbage gives NoAnswer().
PrinterStatus QueryNetworkStatus(const std::string& host, int port, DrawerOpenLevel openLevel,
                                 Duration answerLimit = std::chrono::seconds(1));

// Why a print should not be attempted with this status, in the words the job's error takes
// ("impresora sin papel", "tapa de la impresora abierta", "impresora en error: ..."); nothing
// when it may go ahead. A printer that did not answer is not a reason: the print itself tells.
std::optional<std::string> StatusRefusal(const PrinterStatus& st);

// The status a print service gives for an installed printer: its CUPS printer-state (3 idle,
// 4 processing, 5 stopped) and printer-state-reasons ("media-empty", "cover-open", ...), the
// "-report" and "-warning" suffixes taken as the reason itself.
PrinterStatus FromSpoolerReasons(int printerState, const std::vector<std::string>& reasons,
                                 const std::string& stateMessage = {});
// The same from the Windows spooler's PRINTER_STATUS_* flags of a printer.
PrinterStatus FromWindowsPrinterStatus(std::uint32_t flags);

// The error SpoolerStatus gives for a name the spooler has no printer of; compare with
// Error::Is.
const Error& ErrNoSuchPrinter();

// The spooler's state of the installed printer of that exact name (CUPS on POSIX systems,
// the Windows spooler there), mapped as above; at most kSpoolerStatusLimit.
inline constexpr Duration kSpoolerStatusLimit = std::chrono::seconds(5);
Result<PrinterStatus> SpoolerStatus(const std::string& printerName);

// The record as JSON: {"online", "tapaAbierta", "papel", "cajonAbierto", "error"?,
// "consultadoEn"}; for a printer that did not answer {"online": false, "error": ...,
// "consultadoEn"}.
void AppendStatusJSON(std::string& out, const PrinterStatus& st);

// RFC 3339 in UTC with milliseconds, as the status record writes its time.
std::string FormatUTC(std::chrono::system_clock::time_point t);

// The status of the network printers the agent has asked, shared by the status route, the
// pre-print check and the event stream. Many 9100 interfaces take one connection at a time,
// so a printer is never asked while the agent prints to it: the last known status is
// answered then. Callers asking for the same printer at once share one query; queries for
// different printers run on threads of their own, at most `maxQueries` at a time.
class StatusBoard {
public:
    explicit StatusBoard(std::size_t maxQueries = 8, Duration answerLimit = std::chrono::seconds(1));
    ~StatusBoard();  // waits for the queries in progress, each bounded by the answer limit
    StatusBoard(const StatusBoard&) = delete;
    StatusBoard& operator=(const StatusBoard&) = delete;

    // Marks `host` as being printed to until the guard goes.
    class PrintGuard {
    public:
        PrintGuard(StatusBoard* board, std::string host) : board_(board), host_(std::move(host)) {}
        PrintGuard(PrintGuard&& o) noexcept : board_(o.board_), host_(std::move(o.host_)) { o.board_ = nullptr; }
        PrintGuard& operator=(PrintGuard&&) = delete;
        ~PrintGuard();

    private:
        StatusBoard* board_;
        std::string host_;
    };
    PrintGuard Printing(const std::string& host);

    using Done = std::function<void(const PrinterStatus&)>;
    // Gives `done` (on the board's thread, or at once for a printer being printed to) the
    // printer's status. False, and `done` is not called, when `maxQueries` other printers
    // are being asked already.
    bool Query(const std::string& host, int port, DrawerOpenLevel openLevel, Done done);

    // Records a status learnt elsewhere (the pre-print check on the print connection).
    void Record(const std::string& host, const PrinterStatus& st);
    std::optional<PrinterStatus> Last(const std::string& host) const;

    // Called with each status that differs from the one known before, without the board's
    // lock held; it must not block. Replaces the one set before.
    void OnChange(std::function<void(const std::string& host, const PrinterStatus&)> f);

private:
    struct Flight {
        std::vector<Done> waiting;
    };
    void finish(const std::string& host, const PrinterStatus& st);

    const std::size_t maxQueries_;
    const Duration answerLimit_;
    mutable std::mutex mu_;
    std::map<std::string, int> printing_;           // guarded by mu_: prints in progress per host
    std::map<std::string, Flight> flights_;         // guarded by mu_
    std::map<std::string, PrinterStatus> last_;     // guarded by mu_
    std::vector<std::thread> threads_;              // guarded by mu_
    std::vector<std::thread::id> finished_;         // guarded by mu_: threads to join
    std::shared_ptr<const std::function<void(const std::string&, const PrinterStatus&)>> onChange_;  // guarded by mu_
};

}  // namespace qvx::printout
