// Compilation's entry points: a program is lowered, its repeated segments fused, a kernel at a
// time, and the kernels are fused a window at a time (passes.hpp tells which file holds which
// pass).
#include "compile.hpp"

#include <algorithm>
#include <string>

#include "memory.hpp"
#include "passes.hpp"

namespace tamarin::sim {

namespace passes {

namespace {

// The poller of the preparation running on this thread (PollScope), which its passes call
// through poll_point() for every kernel they look at.
thread_local Poller* t_poll = nullptr;

struct PollScope {
    Poller* saved;
    explicit PollScope(Poller* p) : saved(t_poll) { t_poll = p; }
    ~PollScope() { t_poll = saved; }
    PollScope(const PollScope&) = delete;
    PollScope& operator=(const PollScope&) = delete;
};

}  // namespace

void poll_point() {
    if (t_poll) (*t_poll)();
}

namespace {

// Below this many kernels a program is fused as one window, and so is each window of a longer
// program: what fusion holds at once is bounded by a window, whatever the program's length.
constexpr std::size_t kWindowKernels = 16384;

// Bytes fusion holds a kernel of its window, across the passes at their widest (measured: about
// 950 bytes per kernel of a layered circuit), and bytes a kernel of the list holds.
constexpr long double kWindowBytesPerKernel = 1024;
constexpr long double kListBytesPerKernel = 14;

// Fusion of one window: the cheaper of tile programs and blocks.
std::vector<Kernel> fuse_window(std::vector<Kernel> out, int num_qubits, const CompileOptions& options) {
    // Two plans, the cheaper one runs: tile programs, or single-qubit gates folded into
    // two-qubit blocks, diagonal tables and dense blocks.  Each plan's programs or matrices are
    // built only when it may be taken.
    if (options.plan == CompileOptions::Plan::Tiles) return build_tiles(out, plan_tiles(out, num_qubits));
    std::vector<Kernel> blocked = fuse_diagonal(fuse_small(out, num_qubits));
    double cost = plan_cost(blocked);
    std::vector<std::vector<std::size_t>> blocks;
    if (options.max_block_qubits > 2)
        blocks = plan_best_blocks(blocked, std::min(options.max_block_qubits, 6), cost);
    if (options.plan == CompileOptions::Plan::Cheapest) {
        const TilePlan tiles = plan_tiles(out, num_qubits);
        if (plan_floor(out, tiles) < cost) {
            std::vector<Kernel> tiled = build_tiles(std::move(out), tiles);
            if (plan_cost(tiled) < cost) return tiled;
        }
    }
    return blocks.empty() ? std::move(blocked) : build_blocks(std::move(blocked), blocks);
}

std::string preparation_text(const OpList& ops, int num_qubits) {
    return "the preparation of a program of " + std::to_string(ops.size()) + " operations on " +
           std::to_string(num_qubits) + " qubits";
}

}  // namespace

}  // namespace passes

namespace {

// Below this width fusing costs more than it saves.
constexpr int kFuseMinQubits = 12;

}  // namespace

void compile_stream(const OpList& ops, int num_qubits, const CompileOptions& options,
                    const KernelSink& sink) {
    using namespace passes;
    Poller poll(options.poll, 255);
    const PollScope scope(&poll);
    const bool fuse = options.fuse && num_qubits >= kFuseMinQubits;
    const long double count = static_cast<long double>(ops.size());
    // Checked before anything is allocated: the list's 14 bytes a kernel and a window's passes.
    check_memory(options.held_bytes + (fuse ? kListBytesPerKernel * count : 0) +
                     kWindowBytesPerKernel * std::min(count, static_cast<long double>(kWindowKernels)),
                 preparation_text(ops, num_qubits));
    if (ops.size() >= (std::size_t{1} << 32))
        throw StateTooLarge(preparation_text(ops, num_qubits) + " holds more than 2^32 operations");
    std::vector<Kernel> window;
    window.reserve(std::min(ops.size(), kWindowKernels));
    Kernel k;
    if (!fuse) {
        for (const Op& op : ops) {
            poll();
            if (options.skip_measurements && op.is_measure()) continue;
            if (!emit_gate(op, k)) continue;
            window.push_back(std::move(k));
            if (window.size() == kWindowKernels) {
                sink(window);
                window.clear();
            }
        }
        if (!window.empty()) sink(window);
        return;
    }
    fuse_repeats(ops, options.skip_measurements, num_qubits, poll, [&](Kernel& next) {
        window.push_back(std::move(next));
        if (window.size() == kWindowKernels) {
            std::vector<Kernel> fused = fuse_window(std::move(window), num_qubits, options);
            sink(fused);
            window = std::vector<Kernel>();
            window.reserve(kWindowKernels);
        }
    });
    if (!window.empty()) {
        std::vector<Kernel> fused = fuse_window(std::move(window), num_qubits, options);
        sink(fused);
    }
}

std::vector<Kernel> compile(const OpList& ops, int num_qubits, const CompileOptions& options) {
    std::vector<Kernel> all;
    long double kept = 0;  // bytes of the kernels in `all`, beyond the list's own slots
    const long double index =
        (options.fuse && num_qubits >= kFuseMinQubits ? passes::kListBytesPerKernel : 0) *
        static_cast<long double>(ops.size());
    compile_stream(ops, num_qubits, options, [&](std::vector<Kernel>& ks) {
        long double more = 0;
        for (const Kernel& x : ks) more += kernel_bytes(x) - static_cast<long double>(sizeof(Kernel));
        const std::size_t slots = all.size() + ks.size() > all.capacity()
                                      ? std::max(all.capacity() * 2, all.size() + ks.size())
                                      : all.capacity();
        // The kept kernels, checked before the list grows: while it moves, the old slots are held too.
        check_memory(
            options.held_bytes + index + kept + more +
                static_cast<long double>(sizeof(Kernel)) * static_cast<long double>(slots + all.capacity()),
            "the kernels of a program of " + std::to_string(ops.size()) + " operations on " +
                std::to_string(num_qubits) + " qubits");
        if (all.empty() && ks.capacity() >= slots) {
            all = std::move(ks);
        } else {
            all.reserve(slots);
            all.insert(all.end(), std::make_move_iterator(ks.begin()), std::make_move_iterator(ks.end()));
        }
        kept += more;
    });
    return all;
}

}  // namespace tamarin::sim
