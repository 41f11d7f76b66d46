// The kernels of the widest instruction set the CPU offers, chosen when the library loads: the
// portable ones live in this library, the AVX2 and AVX-512 ones in libraries of their own next
// to it (see CMakeLists.txt), loaded only on a CPU that has those instructions.
#include "kernels.hpp"

#include <atomic>
#include <string>

#if defined(__linux__) || defined(__APPLE__)
#include <dlfcn.h>
#endif

#include "kernels_table.hpp"

namespace tamarin::sim::kernels {

namespace {

// The table of an instruction set: null when the CPU or this build lacks it.
const Table* load(Isa isa) {
    // The portable table is built into this library, so it needs no CPU check and never fails.
    if (isa == Isa::Portable) return &portable::table();
#if (defined(__x86_64__) || defined(__i386__)) && defined(__linux__)
    // Needed before __builtin_cpu_supports when this runs during static initialisation, before the
    // runtime's own CPU probe.
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    // The AVX-512 library also uses AVX2, FMA and BMI2, so its check includes the avx2 one.
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                        __builtin_cpu_supports("avx512vl");
    if (!(isa == Isa::Avx2 ? avx2 : avx512)) return nullptr;
    // The library sits next to this one.
    Dl_info self{};
    // The address of load finds the file holding this code, so the sibling library is looked for
    // next to it.
    if (!dladdr(reinterpret_cast<void*>(&load), &self) || !self.dli_fname) return nullptr;
    std::string dir = self.dli_fname;
    // Keeps the directory with its trailing slash; with no slash, npos + 1 wraps to 0 and erases
    // everything, leaving a bare file name that dlopen looks up along its search path.
    dir.erase(dir.find_last_of('/') + 1);
    const std::string name = isa == Isa::Avx2 ? "avx2" : "avx512";
    // RTLD_NOW resolves every symbol now, so a library that cannot be bound fails here rather than
    // midway through a kernel.
    void* lib = dlopen((dir + "libtamarin_sim_" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;  // a build without it (native), or a copy without the file
    using Entry = const Table* (*)(unsigned);
    auto entry = reinterpret_cast<Entry>(dlsym(lib, ("tamarin_sim_kernels_" + name).c_str()));
    // The library returns null when its table version differs; the handle is then closed and the
    // caller keeps looking.
    const Table* t = entry ? entry(kTableVersion) : nullptr;
    if (!t) dlclose(lib);
    return t;  // kept loaded for the life of the process
#else
    return nullptr;
#endif
}

struct Active {
    std::atomic<const Table*> table;
    std::atomic<Isa> isa;
    // Tries AVX-512 before AVX2 and keeps the portable table when neither loads.
    Active() : table(&portable::table()), isa(Isa::Portable) {
        for (Isa isa_ : {Isa::Avx512, Isa::Avx2}) {
            if (const Table* t = load(isa_)) {
                table.store(t);
                isa.store(isa_);
                break;
            }
        }
    }
};

// A function-local static, built once on first use, even when several threads call at once.
Active& active() {
    static Active a;
    return a;
}

// Relaxed loads are enough because the tables are immutable statics and select is not called while
// kernels run.
inline const Table& t() { return *active().table.load(std::memory_order_relaxed); }

}  // namespace

const char* isa_name(Isa isa) {
    switch (isa) {
        case Isa::Avx2:
            return "avx2";
        case Isa::Avx512:
            return "avx512";
        default:
            return "portable";
    }
}

Isa active_isa() { return active().isa.load(); }

// One cache slot per enum value (three in all). A failed load is not cached, so a later call tries
// again.
const Table* table_of(Isa isa) {
    static std::atomic<const Table*> loaded[3] = {};
    const auto i = static_cast<std::size_t>(isa);
    const Table* tab = loaded[i].load();
    if (!tab && (tab = load(isa))) loaded[i].store(tab);
    return tab;
}

// Both atomics are only written once the table loads; on failure the active set stays as it was.
bool select(Isa isa) {
    const Table* tab = table_of(isa);
    if (!tab) return false;
    active().table.store(tab);
    active().isa.store(isa);
    return true;
}

// Each wrapper reads the active table on every call, so a select takes effect from the next
// kernel.
void dense1(cplx* s, int n, unsigned t0, const cplx* m, index_t ctrl, int threads) {
    t().dense1(s, n, t0, m, ctrl, threads);
}
void diag1(cplx* s, int n, unsigned t0, cplx d0, cplx d1, index_t ctrl, int threads) {
    t().diag1(s, n, t0, d0, d1, ctrl, threads);
}
void phase(cplx* s, int n, index_t mask, cplx ph, int threads) { t().phase(s, n, mask, ph, threads); }
void pauli_x(cplx* s, int n, unsigned t0, index_t ctrl, int threads) { t().pauli_x(s, n, t0, ctrl, threads); }
void swap(cplx* s, int n, unsigned a, unsigned b, index_t ctrl, int threads) {
    t().swap(s, n, a, b, ctrl, threads);
}
void dense2(cplx* s, int n, unsigned t0, unsigned t1, const cplx* m, index_t ctrl, int threads) {
    t().dense2(s, n, t0, t1, m, ctrl, threads);
}
void dense_k(cplx* s, int n, index_t mask, const cplx* m, index_t ctrl, int threads) {
    t().dense_k(s, n, mask, m, ctrl, threads);
}
void diag_table(cplx* s, int n, index_t mask, const cplx* table, index_t ctrl, int threads) {
    t().diag_table(s, n, mask, table, ctrl, threads);
}
void reflection(cplx* s, int n, index_t mask, std::span<const cplx> u, cplx ph, index_t ctrl, int threads) {
    t().reflection(s, n, mask, u, ph, ctrl, threads);
}
void product_phase(cplx* s, int n, index_t mask, const cplx* u, cplx ph, int threads) {
    t().product_phase(s, n, mask, u, ph, threads);
}
double prob_one(const cplx* s, int n, unsigned q, int threads) { return t().prob_one(s, n, q, threads); }
void collapse(cplx* s, int n, unsigned q, int outcome, double prob, int threads) {
    t().collapse(s, n, q, outcome, prob, threads);
}
double norm2(const cplx* s, int n, int threads) { return t().norm2(s, n, threads); }
std::vector<double> marginal(const cplx* s, int n, index_t mask, int threads) {
    return t().marginal(s, n, mask, threads);
}
std::vector<double> block_sums(const cplx* s, int n, index_t block, int threads) {
    return t().block_sums(s, n, block, threads);
}
void tile(cplx* s, int n, const TileProgram& p, int threads) { t().tile(s, n, p, threads); }

}  // namespace tamarin::sim::kernels
