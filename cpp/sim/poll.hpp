// Polling from long loops of the core: the caller's hook (the bindings' Ctrl-C check) is called
// about every 100 ms of work, and may throw to abandon the loop.
#pragma once

#include <chrono>
#include <functional>

namespace tamarin::sim {

// Calls `poll` when 100 ms have passed since the last call.  Callers whose steps take well
// under a microsecond look at the clock only every stride_mask + 1 steps: reading it costs
// more than such a step.  A null `poll` makes every call a no-op.
class Poller {
  public:
    explicit Poller(const std::function<void()>* poll, unsigned stride_mask = 0)
        : poll_(poll), stride_mask_(stride_mask), last_(std::chrono::steady_clock::now()) {}
    void operator()() {
        if (!poll_ || (++calls_ & stride_mask_)) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        (*poll_)();
    }

  private:
    const std::function<void()>* poll_;
    unsigned stride_mask_;
    unsigned calls_ = 0;
    std::chrono::steady_clock::time_point last_;
};

}  // namespace tamarin::sim
