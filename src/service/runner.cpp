#include "service/service.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <fmt/format.h>

#include "common/log.h"
#include "common/stop.h"
#include "common/text.h"
#include "config/printers_file.h"
#include "escpos/escpos.h"
#include "httpapi/httpapi.h"
#include "jobs/store.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"
#include "printout/printout.h"

namespace qvx::service {
namespace {

// How long requests in progress may run on after the stop before the pipeline stops anyway.
constexpr Duration kShutdownLimit = std::chrono::seconds(10);

// What Run waits for: the stop request or the listener's result, whichever comes first.
// The listener's slot holds one value, so the listening task never blocks on it, whether
// Run still waits or not.
class Outcome {
public:
    void ListenerEnded(Status result) {
        {
            std::lock_guard lock(mu_);
            listener_ = std::move(result);
        }
        cv_.notify_all();
    }
    // Nothing when the stop came first, otherwise the listener's result.
    std::optional<Status> Wait(std::stop_token stop) {
        WaitUnlessStopped(mu_, cv_, std::move(stop), [&] { return listener_.has_value(); });
        std::lock_guard lock(mu_);
        return listener_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Status> listener_;
};

// Once armed, stops the store on every way out of Run, after everything else.
class PipelineStop {
public:
    explicit PipelineStop(std::shared_ptr<jobs::Store> store) : store_(std::move(store)) {}
    PipelineStop(const PipelineStop&) = delete;
    PipelineStop& operator=(const PipelineStop&) = delete;
    ~PipelineStop() {
        if (listening_.joinable()) listening_.join();
        // Stop waits for the worker to leave; without a worker thread (its creation failed)
        // it would wait for ever, and no cleanup thread was started after it either.
        if (worker_.joinable()) {
            store_->Stop();
            worker_.join();
        }
        // The cleanup loop ends at its next turn, after a pass in progress, which a
        // rename-based snapshot makes short.
        if (cleanup_.joinable()) cleanup_.join();
    }
    std::thread& worker() { return worker_; }
    std::thread& cleanup() { return cleanup_; }
    std::thread& listening() { return listening_; }

private:
    std::shared_ptr<jobs::Store> store_;
    std::thread worker_;
    std::thread cleanup_;
    std::thread listening_;
};

bool addressInUse(const Error& e) {
    return e.FindCode().value() == boost::asio::error::address_in_use;
}

// The listener, or the next one when a bind that found the address in use is tried again (a
// listener serves once). Shutdown reaches whichever is current and ends the retries.
class ListenerSlot {
public:
    ListenerSlot(std::shared_ptr<httpapi::Server> server, std::function<void()> listening)
        : server_(std::move(server)), listening_(std::move(listening)), current_(make()) {}

    Status Serve(const std::string& address, Duration retry) {
        const auto giveUp = std::chrono::steady_clock::now() + retry;
        bool told = false;
        for (;;) {
            std::shared_ptr<httpapi::Listener> listener;
            {
                std::lock_guard lock(mu_);
                listener = current_;
            }
            Status st = listener->ListenAndServe(address);
            if (st || !addressInUse(st.error()) || std::chrono::steady_clock::now() >= giveUp) return st;
            if (!told) {
                Logf("address {} is in use; trying again every second for up to {}", address, FormatDuration(retry));
                told = true;
            }
            std::unique_lock lock(mu_);
            if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return closed_; })) return Fail(httpapi::ServerClosed());
            current_ = make();
        }
    }

    void Shutdown(Duration limit) {
        std::shared_ptr<httpapi::Listener> listener;
        {
            std::lock_guard lock(mu_);
            closed_ = true;
            listener = current_;
        }
        cv_.notify_all();
        listener->Shutdown(limit);
    }

private:
    std::shared_ptr<httpapi::Listener> make() {
        httpapi::Listener::Options opts;
        if (listening_) opts.onListen = [f = listening_](std::uint16_t) { f(); };
        return std::make_shared<httpapi::Listener>(server_, std::move(opts));
    }

    std::shared_ptr<httpapi::Server> server_;
    std::function<void()> listening_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<httpapi::Listener> current_;  // guarded by mu_
    bool closed_ = false;                         // guarded by mu_
};

// The store must outlive request handlers that the shutdown limit left running.
void keepForProcessLifetime(std::shared_ptr<jobs::Store> store) {
    static std::mutex mu;
    static auto* kept = new std::vector<std::shared_ptr<jobs::Store>>();  // never freed
    std::lock_guard lock(mu);
    kept->push_back(std::move(store));
}

Status run(const config::Config& cfg, std::stop_token stopToken, RunHooks hooks, bool& leftRequestsRunning) {
    // Before anything starts: a technician's typo must stop the agent, not print elsewhere.
    auto printers = LoadPrinters(cfg);
    if (!printers) return FailWrap("printers file", printers.error());
    auto options = OutputOptions(cfg);
    if (!options) return FailWrap("dispatcher", options.error());
    // One board for the network output, the status route and the events: a printer being
    // printed to is never asked, and what the pre-print check learns is the last known status.
    auto board = std::make_shared<printout::StatusBoard>();
    options->Board = board;
    for (const auto& p : *printers) {
        if (p.targetHost.empty()) continue;
        options->NamedChecks.push_back({p.nombre, p.targetHost, p.comprobarEstado,
                                        p.cajonAbiertoEn == config::DrawerOpenLevel::Bajo
                                            ? printout::DrawerOpenLevel::Low
                                            : printout::DrawerOpenLevel::High});
    }
    auto router = printout::Router::NewRouter(*options);
    if (!router) return FailWrap("dispatcher", router.error());

    // Made before the store, which tells it every job change.
    auto events = httpapi::NewEventHub();

    // The store owns the router through its print function.
    jobs::PrintFunc print = [r = std::move(*router)](const Destination& dest, std::span<const std::uint8_t> data) -> Status {
        auto st = r->Print(dest, data);
        // A printer still busy with an earlier print was not tried: the job waits for it
        // without using up an attempt.
        if (!st && st.error().Is(printout::PrinterBusy())) return Fail(Error(st.error().message(), jobs::ErrNotAttempted()));
        return st;
    };
    // One agent per queue: a second one (a console run beside the service) would print the
    // same jobs and overwrite the first one's file. The lock is on a file of its own, since
    // the queue file is replaced by rename; it lasts until Run returns.
    if (auto dir = platform::ParentDir(cfg.QueueFile); !dir.empty()) (void)platform::CreateDirs(dir, 0755);
    auto queueLock = platform::LockFile(cfg.QueueFile + ".lock");
    if (!queueLock) {
        if (queueLock.error().Is(platform::LockHeld()))
            return Fail(Error(fmt::format("queue {} is in use by another agent", cfg.QueueFile), queueLock.error()));
        return FailWrap("load queue", queueLock.error());
    }

    jobs::StoreOptions storeOptions;
    storeOptions.lanes = cfg.PrintLanes;
    storeOptions.journal = cfg.QueueJournal;
    storeOptions.onJobChange = [events](const jobs::Job& job) { httpapi::PublishJob(*events, job); };
    std::shared_ptr<jobs::Store> store = jobs::Store::NewStore(cfg.QueueFile, cfg.MaxAttempts, cfg.BackoffSeconds,
                                                               cfg.JobRetention, std::move(print),
                                                               std::move(storeOptions));
    if (auto loaded = store->Load(); !loaded) return FailWrap("load queue", loaded.error());

    PipelineStop stop(store);
    stop.worker() = std::thread([s = store.get()] {
        platform::NameThread("qvx-worker");
        s->RunWorker();
    });
    stop.cleanup() = std::thread([s = store.get(), every = cfg.JobCleanupEvery] {
        platform::NameThread("qvx-cleanup");
        s->RunCleanup(every);
    });

    const std::string address = cfg.Address();
    auto serverOptions = ServerOptionsFor(cfg, std::move(*printers));
    serverOptions.statusBoard = board;
    serverOptions.events = events;
    auto server = httpapi::NewServer(std::move(serverOptions), store.get());
    auto slot = std::make_shared<ListenerSlot>(server, hooks.listening);
    auto outcome = std::make_shared<Outcome>();

    stop.listening() = std::thread([slot, outcome, address, stubDir = cfg.StubDir, retry = hooks.bindRetry] {
        platform::NameThread("qvx-listen");
        if (stubDir.empty()) {
            Logf("quorvex_printing_service listening on {}", address);
        } else {
            Logf("quorvex_printing_service listening on {} (MODO STUB: las impresiones van a {})", address, stubDir);
        }
        outcome->ListenerEnded(slot->Serve(address, retry));
    });

    auto result = outcome->Wait(stopToken);
    // Also after a listener failure: connections it accepted before failing get the same
    // bounded drain as on an orderly stop (nothing to wait for when it never opened).
    auto began = std::chrono::steady_clock::now();
    // The streams have no end of their own to wait for: the stop ends them at once.
    httpapi::StopEvents(*events);
    slot->Shutdown(kShutdownLimit);
    if (std::chrono::steady_clock::now() - began >= kShutdownLimit) {
        // Requests still running are left to end with the process; they use the store.
        keepForProcessLifetime(store);
        leftRequestsRunning = true;
    }
    if (!result || *result || result->error().Is(httpapi::ServerClosed())) return {};
    return *result;
}

}  // namespace

Result<printout::Options> OutputOptions(const config::Config& cfg) {
    printout::Options options;
    options.Whitelist.reserve(cfg.TCPWhitelist.size());
    for (const auto& entry : cfg.TCPWhitelist) {
        auto net = printout::ParseCIDR(text::TrimSpace(entry));
        if (!net) return FailWrap(fmt::format("invalid QVX_TCP_WHITELIST entry {}", text::Quote(entry)), net.error());
        options.Whitelist.push_back(*net);
    }
    options.StubDir = cfg.StubDir;
    options.PrintTimeout = cfg.PrintTCPTimeout;
    options.CheckStatus = cfg.CheckPrinterStatus;
    return options;
}

httpapi::ServerOptions ServerOptionsFor(const config::Config& cfg, std::vector<config::PrinterProfile> printers) {
    return {.token = cfg.Token,
            .allowedOrigins = cfg.AllowedOrigins,
            .stubMode = !cfg.StubDir.empty(),
            .waitResultTimeout = cfg.WaitResultTimeout,
            .textEncoding = cfg.TextEncoding,
            .codesAsImages = cfg.CodesAsImages,
            .stripTextControls = cfg.StripTextControls,
            .printers = std::move(printers),
            // A list that does not parse stops the start before the server is built.
            .whitelist = OutputOptions(cfg).value_or(printout::Options{}).Whitelist};
}

Result<std::vector<config::PrinterProfile>> LoadPrinters(const config::Config& cfg) {
    if (cfg.PrintersFile.empty()) return std::vector<config::PrinterProfile>{};
    return config::LoadPrintersFile(cfg.PrintersFile, [](const config::PrinterProfile& p) -> Status {
        // The whitelist is the network output's to judge at print time, as for any request.
        if (!p.targetHost.empty() && !printout::ParseIP(p.targetHost))
            return Fail(fmt::format("targetHost {} is not an IP address", text::Quote(p.targetHost)));
        if (!p.codificacion.empty() && !escpos::ParseTextEncoding(p.codificacion))
            return Fail(fmt::format("codificacion no soportada: {}", text::Quote(p.codificacion)));
        return {};
    });
}

Status Runner::Run(std::stop_token stop, RunHooks hooks) {
    try {
        return run(cfg_, std::move(stop), std::move(hooks), leftRequestsRunning_);
    } catch (const std::exception& e) {
        // Thread creation (or memory running out) is all that throws here; the pipeline's own
        // operations return errors. The pipeline has been stopped by then.
        return Fail(std::string("run: ") + e.what());
    }
}

}  // namespace qvx::service
