/*
 * Sends job and printer events to the clients of the event stream. A request reserves a place,
 * opens its stream and attaches it; Publish then formats an event once, hands it to the attached
 * streams and keeps it in a bounded history, from which Attach replays what a returning client
 * missed. The hub's own thread sends keep-alives and runs the printer watch while a place is
 * taken. The clients, the history and the counters share one mutex, which is let go while the
 * watch runs because the watch publishes. Callbacks hold the hub weakly, so they do not keep it
 * alive.
 */
#include "httpapi/events.h"

#include <fmt/format.h>

#include <vector>

#include "platform/system.h"

namespace qvx::httpapi {

// The thread starts in the body, when the mutex, the condition and the other members loop() uses
// are already built.
EventHub::EventHub(EventHubOptions opts) : opts_(opts) {
    thread_ = std::thread([this] {
        platform::NameThread("qvx-events");
        loop();
    });
}

EventHub::~EventHub() {
    // Must come before the join: loop() ends when it sees stopped_.
    Stop();
    thread_.join();
}

// The place is counted before its stream exists, so clients still connecting count towards
// maxClients. Slot numbers are not reused, so a late Remove for an old stream cannot hit a newer
// client.
std::optional<std::uint64_t> EventHub::Reserve() {
    std::lock_guard lock(mu_);
    if (stopped_ || clients_.size() >= opts_.maxClients) return std::nullopt;
    auto slot = nextSlot_++;
    clients_.emplace(slot, Client{});
    cv_.notify_all();  // the watch may start
    return slot;
}

void EventHub::Release(std::uint64_t slot) { Remove(slot); }

// Erasing an unknown slot does nothing, so it does not matter if Stop or an earlier call has
// removed it already.
void EventHub::Remove(std::uint64_t slot) {
    std::lock_guard lock(mu_);
    clients_.erase(slot);
}

void EventHub::Attach(std::uint64_t slot, std::shared_ptr<StreamSink> sink, std::optional<std::uint64_t> lastEventId) {
    std::unique_lock lock(mu_);
    auto it = clients_.find(slot);
    // The place can be gone by now: the stream may have ended between its opening and this call,
    // and its callback removes the slot.
    if (stopped_ || it == clients_.end()) {
        lock.unlock();
        sink->Close();
        return;
    }
    it->second.sink = sink;
    // The first bytes tell the client the stream is open, and how soon to come back.
    std::string hello = ": ok\nretry: 2000\n\n";
    it->second.sink->Push(hello);
    // The lock is held from setting the sink to the end of the replay, so no Publish can slip in
    // between: no event is missed or sent twice. With events 5 to 9 in the history and a last id
    // of 7, the client gets 8 and 9.
    if (lastEventId) {
        for (const auto& [id, text] : past_) {
            if (id > *lastEventId) deliver(it->second, text);
        }
    }
}

// Drops a client by clearing its sink, not by erasing it, since callers are walking clients_. The
// place stays taken until Remove.
void EventHub::deliver(Client& c, std::string_view text) {
    if (!c.sink) return;
    // A reader at full speed keeps nearly nothing queued; one this far behind has stopped.
    if (c.sink->Unwritten() + text.size() > opts_.maxBehind) {
        // With maxBehind 1000 and 900 bytes unwritten, a text of 100 still goes out and one of 101
        // ends the stream. dropped_ counts this case and not a refused Push.
        c.sink->Close();
        c.sink = nullptr;
        ++dropped_;
        return;
    }
    if (!c.sink->Push(text)) c.sink = nullptr;
}

void EventHub::Publish(std::string_view type, std::string_view data) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // The number advances even with no client connected, and the event is still kept for those who
    // come back. `type` and `data` must hold no line break, since it would end their field in the
    // stream.
    auto id = nextEvent_++;
    std::string text = fmt::format("id: {}\nevent: {}\ndata: {}\n\n", id, type, data);
    for (auto& [slot, c] : clients_) deliver(c, text);
    // Moved into the history after the deliveries, which still need the text. With a history of 0
    // the event is taken out again at once.
    past_.emplace_back(id, std::move(text));
    while (past_.size() > opts_.history) past_.pop_front();
}

void EventHub::Watch(std::function<void()> f) {
    std::lock_guard lock(mu_);
    watch_ = std::move(f);
}

void EventHub::Stop() {
    std::vector<std::shared_ptr<StreamSink>> sinks;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // The sinks are moved out and closed after the lock is released, so a callback that calls
        // Remove during Close finds the mutex free.
        for (auto& [slot, c] : clients_)
            if (c.sink) sinks.push_back(std::move(c.sink));
        clients_.clear();
        past_.clear();
    }
    cv_.notify_all();
    for (auto& s : sinks) s->Close();
}

std::size_t EventHub::Clients() const {
    std::lock_guard lock(mu_);
    return clients_.size();
}

std::uint64_t EventHub::Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
}

void EventHub::loop() {
    using Clock = std::chrono::steady_clock;
    const auto keepAlive = std::chrono::duration_cast<Clock::duration>(opts_.keepAlive);
    const auto watchEvery = std::chrono::duration_cast<Clock::duration>(opts_.watchEvery);
    auto nextComment = Clock::now() + keepAlive;
    // Due at once, so the first client triggers a look at the printers without waiting for
    // watchEvery.
    auto nextWatch = Clock::now();
    std::unique_lock lock(mu_);
    while (!stopped_) {
        if (clients_.empty()) {
            // Nobody listens: nothing to keep open and nobody to watch printers for.
            cv_.wait(lock, [&] { return stopped_ || !clients_.empty(); });
            nextComment = Clock::now() + keepAlive;
            continue;
        }
        auto now = Clock::now();
        if (now >= nextWatch && watch_) {
            // The watch runs on a copy and without the lock: it calls Publish, which takes mu_ and
            // would deadlock, and Watch() may replace the original meanwhile. The `continue` then
            // checks stopped_ and the clients again, as both may have changed.
            auto watch = watch_;
            lock.unlock();
            watch();  // may take a few seconds: queries with deadlines of their own
            lock.lock();
            nextWatch = Clock::now() + watchEvery;
            continue;
        }
        if (now >= nextComment) {
            static constexpr std::string_view kComment = ": keep-alive\n\n";
            for (auto& [slot, c] : clients_) deliver(c, kComment);
            nextComment = now + keepAlive;
        }
        auto until = watch_ ? std::min(nextComment, nextWatch) : nextComment;
        // A new client's notify does not end this wait, since the condition looks at stopped_
        // alone; otherwise the thread sleeps until the nearer of the two times.
        cv_.wait_until(lock, until, [&] { return stopped_; });
    }
}

std::string JobEventData(const jobs::Job& job) {
    jobs::Job copy = job;
    // Emptied before encoding, so a large payload is not turned into base64 just to be cut out.
    copy.Raw = {};
    std::string out;
    jobs::AppendJobJSON(out, copy);
    // An empty payload is written as "rawBase64":"" in its place; the event leaves it out.
    static constexpr std::string_view kEmptyRaw = ",\"rawBase64\":\"\"";
    // Quotes inside a JSON string are escaped, so a job's own text cannot match this pattern.
    if (auto at = out.find(kEmptyRaw); at != std::string::npos) out.erase(at, kEmptyRaw.size());
    return out;
}

}  // namespace qvx::httpapi

// The route and the printers' side of the stream.
#include <charconv>

#include "common/json_text.h"
#include "httpapi/detail/server.h"
#include "printout/detail/outputs.h"

namespace qvx::httpapi {

std::shared_ptr<EventHub> NewEventHub(EventHubOptions opts) { return std::make_shared<EventHub>(opts); }

void PublishJob(EventHub& hub, const jobs::Job& job) { hub.Publish("job", JobEventData(job)); }

void StopEvents(EventHub& hub) { hub.Stop(); }

namespace {

// An empty name or host is left out: name "caja" without a host gives
// {"estado":...,"nombreImpresora":"caja"}.
std::string printerEventData(const printout::PrinterStatus& st, std::string_view name, std::string_view host) {
    std::string out = "{\"estado\":";
    printout::AppendStatusJSON(out, st);
    if (!name.empty()) {
        out.append(",\"nombreImpresora\":");
        json_text::AppendString(out, name);
    }
    if (!host.empty()) {
        out.append(",\"targetHost\":");
        json_text::AppendString(out, host);
    }
    out.push_back('}');
    return out;
}

printout::DrawerOpenLevel levelOf(const config::PrinterProfile& p) {
    return p.cajonAbiertoEn == config::DrawerOpenLevel::Bajo ? printout::DrawerOpenLevel::Low
                                                             : printout::DrawerOpenLevel::High;
}

// What the hub's thread keeps between two looks at the installed named printers.
struct SpoolerWatch {
    // Keyed by the profile's name. Just the watch uses it, on the hub's thread, so it needs no
    // lock.
    std::map<std::string, printout::PrinterStatus> last;
};

// Decides what counts as a change for installed printers: a difference in a field not compared
// here sends no event.
bool sameState(const printout::PrinterStatus& a, const printout::PrinterStatus& b) {
    return a.answered == b.answered && a.online == b.online && a.coverOpen == b.coverOpen && a.paper == b.paper &&
           a.drawerOpen == b.drawerOpen && a.error == b.error;
}

}  // namespace

void Server::watchPrinters() {
    // Weak because the hub itself stores the watch set below: a shared pointer in it would be a
    // cycle and the hub would not be destroyed.
    std::weak_ptr<EventHub> hub = events_;
    // Every change the board learns (the watch, the status route, the check before a ticket)
    // is told once for each named printer at that address, or for the address alone.
    statusBoard_->OnChange([hub, printers = opts_.printers](const std::string& host, const printout::PrinterStatus& st) {
        auto h = hub.lock();
        if (!h) return;
        bool named = false;
        for (const auto& p : printers) {
            if (p.targetHost != host) continue;
            named = true;
            h->Publish("printer", printerEventData(st, p.nombre, host));
        }
        if (!named) h->Publish("printer", printerEventData(st, "", host));
    });
    if (opts_.printers.empty()) return;
    auto spooler = std::make_shared<SpoolerWatch>();
    events_->Watch([hub, board = statusBoard_, printers = opts_.printers, spooler] {
        for (const auto& p : printers) {
            if (!p.targetHost.empty()) {
                // Answered on the board's thread; a change comes back through OnChange.
                board->Query(p.targetHost, printout::detail::kPrinterPort, levelOf(p), [](const printout::PrinterStatus&) {});
                continue;
            }
            auto st = printout::SpoolerStatus(p.impresoraSistema);
            // Without an answer the last known state stays, so a printer that comes back unchanged
            // sends no event.
            if (!st) continue;
            // The first look at a printer inserts its state and is published; later looks are
            // published just when sameState finds a difference.
            auto [it, inserted] = spooler->last.try_emplace(p.nombre, *st);
            if (!inserted && sameState(it->second, *st)) continue;
            it->second = *st;
            if (auto h = hub.lock()) h->Publish("printer", printerEventData(*st, p.nombre, ""));
        }
    });
}

void Server::handleEvents(ResponseWriter& w, Request& r) {
    if (r.method != "GET") return writeJSONError(w, 405, "method not allowed");
    std::optional<std::uint64_t> lastId;
    std::string_view lastText = r.Header("Last-Event-ID");
    std::string fromQuery;
    // The header wins over the query parameter. fromQuery is declared outside this block because
    // lastText views it afterwards.
    if (lastText.empty()) {
        fromQuery = r.QueryValue("lastEventId");
        lastText = fromQuery;
    }
    if (!lastText.empty()) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(lastText.data(), lastText.data() + lastText.size(), v);
        // The whole text must be a number: "12" asks for the events after 12, while "12x" is
        // ignored and the client gets new events alone.
        if (ec == std::errc() && end == lastText.data() + lastText.size()) lastId = v;
    }
    auto slot = events_->Reserve();
    if (!slot) {
        w.SetHeader("Retry-After", "5");
        return writeJSONError(w, 503, "demasiados clientes de eventos");
    }
    auto ex = w.Defer();
    if (!ex) {
        // From Reserve on, each early return must give the place back, or it would count against
        // maxClients until the hub stops.
        events_->Release(*slot);
        return writeJSONError(w, 500, "el flujo de eventos necesita una conexion");
    }
    w.SetHeader("Content-Type", "text/event-stream; charset=utf-8");
    w.SetHeader("Cache-Control", "no-cache");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    // Proxies that buffer answers would hold the events back.
    w.SetHeader("X-Accel-Buffering", "no");
    std::weak_ptr<EventHub> hub = events_;
    auto id = *slot;
    // May run before Attach below, which then finds the slot gone and closes the stream.
    auto sink = ex->OpenStream([hub, id] {
        if (auto h = hub.lock()) h->Remove(id);
    });
    if (!sink) return events_->Release(id);
    events_->Attach(id, std::move(sink), lastId);
}

}  // namespace qvx::httpapi
