#pragma once
// The agent's one configuration record, read once at start from "agent.env" beside the
// executable and from QVX_* environment variables (the environment wins key by key).

#include <cstdint>
#include <string>
#include <vector>

#include "common/duration.h"

namespace qvx::config {

struct Config {
    std::string Host;
    std::int64_t Port = 0;
    std::string Token;
    std::vector<std::string> AllowedOrigins;
    std::vector<std::string> TCPWhitelist;
    std::string StubDir;
    std::string QueueFile;
    std::int64_t MaxAttempts = 0;
    std::vector<std::int64_t> BackoffSeconds;
    Duration JobRetention{0};
    Duration JobCleanupEvery{0};
    Duration PrintTCPTimeout{0};
    Duration WaitResultTimeout{0};
    // How the text operations write their text: empty or "utf-8" (unchanged), a code page
    // name or "auto", as QVX_TEXT_ENCODING gives it, trimmed. Read by the print endpoint.
    std::string TextEncoding;
    // QVX_CODES_AS_IMAGES: QR codes and barcodes drawn as raster images by default.
    bool CodesAsImages = false;
    // QVX_PRINT_LANES: a lane per destination, printing at once, instead of the ticking worker.
    bool PrintLanes = false;
    // QVX_QUEUE_JOURNAL: changes appended to "<queue file>.journal" instead of a whole
    // snapshot per change.
    bool QueueJournal = false;
    // A file that receives a copy of every log line; empty: standard error only.
    std::string LogFile;
    // QVX_PRINTERS_FILE: the named printers' JSON file, resolved beside the executable like
    // the queue file; empty: no named printers.
    std::string PrintersFile;
    // QVX_TEXT_CONTROLS=strip: the text operations drop control bytes other than LF, CR and HT.
    // "keep" (the default, also for any other value) writes text as given.
    bool StripTextControls = false;
    // QVX_CHECK_PRINTER_STATUS: a network printer's status is asked before every ticket.
    bool CheckPrinterStatus = false;

    // "host:port"; an IPv6 literal host is put in brackets so that the address can be listened on.
    std::string Address() const;
};

// Never fails: missing, empty or unreadable settings fall back to their defaults.
Config Load();

// "agent.log" beside the executable: where a Windows service logs when QVX_LOG_FILE is not set,
// since it has no standard error.
std::string DefaultServiceLogFile();

}  // namespace qvx::config
