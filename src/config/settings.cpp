/*
 * Holds the table of settings and renders it as a commented agent.env for either package. Settings
 * hands the table out as a span, and RenderEnvTemplate walks the same table after writing the
 * header of the chosen Layout. Texts are kept with plain line feeds and the flavour's line end is
 * added only as a line is written, so the two templates differ in header and line ends but list
 * the same settings in the same order. The data is constant, so calls share no changing state and
 * may come in any order.
 */
#include "config/settings.h"

#include <array>
#include <initializer_list>

namespace qvx::config {
namespace {

// Adding a setting to the code means adding it here; tests/config checks that every key the
// agent consults has an entry, and that the templates and the README name each one. The
// templates are then rewritten with: cmake --build --preset release --target agent-env-templates
constexpr std::array kSettings = {
    Setting{"QVX_HOST", "127.0.0.1", "Address the HTTP API listens on; 0.0.0.0 opens it, token included, to the network."},
    Setting{"QVX_PORT", "17891", "TCP port of the HTTP API, 1 to 65535."},
    Setting{"QVX_TOKEN", "", "Shared token that local programs present (X-Agent-Token header or ?token=); empty: none."},
    Setting{"QVX_ALLOWED_ORIGINS", "app.quorvex.com,pos.quorvex.com,admin.quorvex.com,localhost,127.0.0.1,::1",
            "Host names of the web front-ends whose pages may call the agent, comma-separated."},
    Setting{"QVX_TCP_WHITELIST", "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,127.0.0.1/32",
            "Networks (CIDR) into which a network printer's address must fall, comma-separated."},
    Setting{"QVX_PRINTER_STUB_DIR", "", "Stub mode: tickets are written as files into this folder instead of being printed; empty: off."},
    Setting{"QVX_QUEUE_FILE", "print_queue.json", "The job queue's snapshot file."},
    Setting{"QVX_MAX_ATTEMPTS", "4", "Attempts per job before it ends in error."},
    Setting{"QVX_BACKOFF_SECONDS", "2,4,8", "Waits between a job's attempts, in seconds, comma-separated."},
    Setting{"QVX_JOB_RETENTION_MINUTES", "1440", "How long finished jobs stay listed, in minutes."},
    Setting{"QVX_JOB_CLEANUP_EVERY_MINUTES", "5", "How often finished jobs past their retention are removed, in minutes."},
    Setting{"QVX_PRINT_TCP_TIMEOUT_SECONDS", "8", "Time limit of one network print, in seconds."},
    Setting{"QVX_WAIT_RESULT_TIMEOUT_SECONDS", "20", "Longest wait for a job's outcome (X-Wait header, ?wait=1), in seconds."},
    Setting{"QVX_TEXT_ENCODING", "",
            "How text reaches the printer: empty or utf-8 (unchanged), a code page such as cp858 (Spanish), or auto."},
    Setting{"QVX_CODES_AS_IMAGES", "0", "1 or true: QR codes and barcodes print as images, for printers without their own commands."},
    Setting{"QVX_LOG_FILE", "",
            "A copy of every log line, capped at 10 MiB with one older file (.1) kept; its folder is made if missing."},
    Setting{"QVX_PRINTERS_FILE", "", "The named printers' JSON file; one that is missing or does not read stops the start. Empty: none."},
    Setting{"QVX_TEXT_CONTROLS", "keep", "strip: text operations drop control bytes other than LF, CR and HT; keep: they stay."},
    Setting{"QVX_PRINT_LANES", "0", "1 or true: a lane per printer, so that different printers print at once."},
    Setting{"QVX_QUEUE_JOURNAL", "0",
            "1 or true: each change is appended to <queue file>.journal instead of a whole snapshot per change."},
    Setting{"QVX_CHECK_PRINTER_STATUS", "0",
            "1 or true: a network printer's status is asked before each ticket; no paper, cover open or an error fails the attempt."},
};

// The header uses "\n" alone, whatever eol says, and its last line must end in "\n" too:
// RenderEnvTemplate writes a header line only once it finds the line feed, so a tail without one
// would be lost.
struct Layout {
    std::string_view header;
    std::string_view eol;
};

// Where the two packages differ: how the service is restarted, where relative paths point and
// where the log lines go without QVX_LOG_FILE.
constexpr Layout kLinux{
    "# Settings of the Quorvex Printing Service, read by the agent itself when it starts\n"
    "# (sudo systemctl restart quorvex-printing-service after a change). One KEY=value a line;\n"
    "# lines starting with \"#\" are comments; blanks around key and value are trimmed, quotes\n"
    "# stay part of the value. Remove the \"#\" in front of a setting to change it; the value\n"
    "# shown is the default. Relative paths are taken from /var/lib/quorvex-printing-service,\n"
    "# the only folder besides /var/log/quorvex-printing-service that the service may write to.\n"
    "# Log lines go to the journal (journalctl -u quorvex-printing-service); QVX_LOG_FILE adds a\n"
    "# file, for example /var/log/quorvex-printing-service/agent.log. QVX_* environment\n"
    "# variables, where set, win over this file.\n",
    "\n",
};

// The lines end in "\n" although eol is "\r\n"; a "\r\n" written here would come out as "\r\r\n".
constexpr Layout kWindows{
    "# Settings of the Quorvex Printing Service. One KEY=value a line; lines starting with \"#\"\n"
    "# are comments; blanks around key and value are trimmed, quotes stay part of the value.\n"
    "# Remove the \"#\" in front of a setting to change it; the value shown is the default.\n"
    "# Restart the service afterwards (services.msc, or: sc stop / sc start\n"
    "# QuorvexPrintingService). Relative paths are taken from this folder. The service logs to\n"
    "# agent.log in this folder when QVX_LOG_FILE is empty. The QVX_* environment variables of\n"
    "# the service, if any, win over this file.\n",
    "\r\n",
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run.
std::span<const Setting> Settings() { return kSettings; }

std::string RenderEnvTemplate(TemplateFlavour flavour) {
    // Any flavour other than Windows gets the Linux layout, so a new enumerator needs its own
    // choice here.
    const Layout& layout = flavour == TemplateFlavour::Windows ? kWindows : kLinux;
    std::string out;
    // Joins the parts and closes them with the flavour's line end; an empty list therefore gives a
    // blank line.
    auto line = [&](std::initializer_list<std::string_view> parts) {
        for (auto p : parts) out.append(p);
        out.append(layout.eol);
    };
    // This is a copy of the view: remove_prefix shortens the copy and leaves the constant layout
    // untouched.
    std::string_view header = layout.header;
    // Cuts the header at its line feeds. From "a\nb\n" it writes a, then b, and stops with nothing
    // left over.
    for (auto nl = header.find('\n'); nl != std::string_view::npos; nl = header.find('\n')) {
        line({header.substr(0, nl)});
        header.remove_prefix(nl + 1);
    }
    // A setting takes three lines: a blank one, its note, and the assignment, such as
    // "#QVX_PORT=17891" or, with an empty default, "#QVX_TOKEN=". The missing blank after "#" sets
    // assignments apart from prose. A note has to stay on one line, since text after a line feed
    // in it would reach the file without a "#" and no longer be a comment.
    for (const Setting& s : kSettings) {
        line({});
        line({"# ", s.Note});
        line({"#", s.Key, "=", s.Default});
    }
    return out;
}

}  // namespace qvx::config
