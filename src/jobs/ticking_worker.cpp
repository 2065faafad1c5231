// The single worker: on each tick the store's upkeep, then the earliest due job of the whole
// queue prints, one at a time.
#include "jobs/detail/scheduler.h"
#include "jobs/detail/ticker.h"

namespace qvx::jobs::detail {
namespace {

class TickingWorker final : public Scheduler {
public:
    TickingWorker(Driver& driver, Duration tick) : driver_(driver), tick_(tick) {}

    void Run(std::stop_token stop) override {
        Ticker ticker(tick_);
        while (ticker.Wait(stop)) {
            Guarded("el worker", [&] {
                driver_.Upkeep(false);
                if (auto job = driver_.StartEarliest()) driver_.Print(std::move(*job));
            });
        }
        Guarded("el worker", [&] { driver_.Upkeep(true); });
    }
    void Wake() override {}

private:
    Driver& driver_;
    const Duration tick_;
};

}  // namespace

std::unique_ptr<Scheduler> NewTickingWorker(Driver& driver, Duration tick) {
    return std::make_unique<TickingWorker>(driver, tick);
}

}  // namespace qvx::jobs::detail
