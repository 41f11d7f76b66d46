// Kernel and fusion tests of the simulator core (run by ctest, one entry per case):
//
//   sim_kernel_tests <portable|avx2|avx512|four-lanes> [--case NAME]
//   sim_kernel_tests --list
//
// For every kernel kind and the fusion passes, on random states: the named instruction set on
// 1, 2, 3 and 8 threads gives exactly the bits of the portable kernels on one thread; the
// dense and diagonal kernels agree with a plain matrix product, tile programs with a plain
// step-by-step reference, and fused circuits (either plan) with unfused ones.  "four-lanes" is
// the kernels built with an emulated four-lane register (kernels_four_lanes.cpp): the code paths
// of AVX-512 on any CPU.  Exit code 77 (skipped) when the CPU or the build lacks the instruction
// set.  The portable run also checks how the memory guard reads cgroup limits.
//
// Without --case every case of the instruction set runs.  --list prints a line per case,
// "<set>\t<case>", for the sets this CPU and build offer, and the bare name of each set they
// lack (ctest runs that one whole, and reports it skipped).
#include <bit>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "sim/bits.hpp"
#include "sim/circuit.hpp"
#include "sim/compile.hpp"
#include "sim/kernel.hpp"
#include "sim/kernels.hpp"
#include "sim/kernels_table.hpp"
#include "sim/memory.hpp"
#include "sim/tiles.hpp"
#include "sim/types.hpp"

namespace tamarin::sim::kernels::four_lanes {
const Table& table();  // kernels_four_lanes.cpp
}

namespace {

using namespace tamarin::sim;
namespace K = tamarin::sim::kernels;

int failures = 0;

void fail(const std::string& what) {
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
}

std::vector<cplx> random_state(int n, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> d;
    std::vector<cplx> s(std::size_t{1} << n);
    double norm = 0;
    for (cplx& a : s) {
        a = {d(g), d(g)};
        norm += std::norm(a);
    }
    for (cplx& a : s) a /= std::sqrt(norm);
    return s;
}

std::vector<cplx> random_matrix(std::size_t dim, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<cplx> m(dim * dim);
    for (cplx& x : m) x = {d(g), d(g)};
    return m;
}

// One kernel call on a state: its result is the state after the call plus any returned numbers.
// Kernel cases call the table they are given; fusion cases run through the active one.
struct Case {
    std::string name;
    int n;
    std::function<std::vector<double>(const K::Table& t, cplx* s, int threads)> run;
};

// Bits of the state and the returned numbers.
std::vector<unsigned char> bits_of(const std::vector<cplx>& s, const std::vector<double>& extra) {
    std::vector<unsigned char> b(s.size() * sizeof(cplx) + extra.size() * sizeof(double));
    std::memcpy(b.data(), s.data(), s.size() * sizeof(cplx));
    if (!extra.empty())
        std::memcpy(b.data() + s.size() * sizeof(cplx), extra.data(), extra.size() * sizeof(double));
    return b;
}

std::vector<unsigned char> run_case(const Case& c, const K::Table& t, int threads,
                                    std::vector<cplx>* out = nullptr) {
    std::vector<cplx> s = random_state(c.n, 1234 + static_cast<std::uint64_t>(c.n));
    const std::vector<double> extra = c.run(t, s.data(), threads);
    if (out) *out = s;
    return bits_of(s, extra);
}

// Plain reference of a dense matrix on the qubits at `off` (anchors: indices with every `fixed`
// bit equal to `set`).
std::vector<cplx> reference_dense(std::vector<cplx> s, int n, index_t fixed, index_t set,
                                  const std::vector<index_t>& off, const std::vector<cplx>& m) {
    const std::size_t dim = off.size();
    for (index_t x = 0; x < (index_t{1} << n); ++x) {
        if ((x & fixed) != set) continue;
        std::vector<cplx> v(dim), w(dim, 0.0);
        for (std::size_t j = 0; j < dim; ++j) v[j] = s[x + off[j]];
        for (std::size_t i = 0; i < dim; ++i)
            for (std::size_t j = 0; j < dim; ++j) w[i] += m[i * dim + j] * v[j];
        for (std::size_t i = 0; i < dim; ++i) s[x + off[i]] = w[i];
    }
    return s;
}

void expect_close(const std::string& what, const std::vector<cplx>& a, const std::vector<cplx>& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    if (!(worst < 1e-12)) fail(what + ": differs from the plain product by " + std::to_string(worst));
}

std::vector<Case> kernel_cases() {
    std::vector<Case> cases;
    const int n = 16;
    auto add = [&](std::string name, std::function<std::vector<double>(const K::Table&, cplx*, int)> f) {
        cases.push_back({std::move(name), n, std::move(f)});
    };
    const auto m2 = random_matrix(2, 1), m4 = random_matrix(4, 2);
    for (unsigned t : {0u, 1u, 2u, 7u, 15u})
        for (index_t ctrl : {index_t{0}, bit(t == 3 ? 4 : 3) | bit(t == 12 ? 13 : 12)}) {
            const std::string tag = "(t=" + std::to_string(t) + ", ctrl=" + std::to_string(ctrl) + ")";
            add("dense1" + tag, [=](const K::Table& kt, cplx* s, int th) {
                kt.dense1(s, n, t, m2.data(), ctrl, th);
                return std::vector<double>{};
            });
            add("diag1" + tag, [=](const K::Table& kt, cplx* s, int th) {
                kt.diag1(s, n, t, m2[0], m2[3], ctrl, th);
                return std::vector<double>{};
            });
            add("pauli_x" + tag, [=](const K::Table& kt, cplx* s, int th) {
                kt.pauli_x(s, n, t, ctrl, th);
                return std::vector<double>{};
            });
            add("phase" + tag, [=](const K::Table& kt, cplx* s, int th) {
                kt.phase(s, n, ctrl | bit(t), m2[1], th);
                return std::vector<double>{};
            });
        }
    for (auto [a, b] : {std::pair{0u, 1u}, {1u, 0u}, {0u, 9u}, {14u, 3u}, {5u, 15u}}) {
        const std::string tag = "(" + std::to_string(a) + ", " + std::to_string(b) + ")";
        add("dense2" + tag, [=](const K::Table& kt, cplx* s, int th) {
            kt.dense2(s, n, a, b, m4.data(), 0, th);
            return std::vector<double>{};
        });
        add("dense2 controlled" + tag, [=](const K::Table& kt, cplx* s, int th) {
            kt.dense2(s, n, a, b, m4.data(), bit(11) | bit(6), th);
            return std::vector<double>{};
        });
        add("swap" + tag, [=](const K::Table& kt, cplx* s, int th) {
            kt.swap(s, n, a, b, bit(12), th);
            return std::vector<double>{};
        });
    }
    for (index_t mask : {index_t{0b111}, index_t{0b1011000}, index_t{0b1000100010001}, index_t{0b11111},
                         index_t{0b110000000011100}, index_t{0b111111}, index_t{0b1010101010100},
                         index_t{0b11110000000000}}) {
        const std::size_t dim = std::size_t{1} << std::popcount(mask);
        const auto m = random_matrix(dim, mask);
        for (index_t ctrl : {index_t{0}, bit(15)}) {
            if (mask & ctrl) continue;
            add("dense_k(mask=" + std::to_string(mask) + ", ctrl=" + std::to_string(ctrl) + ")",
                [=](const K::Table& kt, cplx* s, int th) {
                    kt.dense_k(s, n, mask, m.data(), ctrl, th);
                    return std::vector<double>{};
                });
        }
    }
    for (index_t mask : {index_t{0b1011}, index_t{0b1111111111}}) {
        const auto table = random_matrix(32, mask);  // 1024 entries: enough for 10 qubits
        add("diag_table(mask=" + std::to_string(mask) + ")", [=](const K::Table& kt, cplx* s, int th) {
            kt.diag_table(s, n, mask, table.data(), bit(13), th);
            return std::vector<double>{};
        });
    }
    // Reflections: many small anchors, and few large ones (the team inside an anchor).
    for (index_t mask : {index_t{0b111}, index_t{0b0111111111111110}}) {
        std::vector<cplx> u = random_state(std::popcount(mask), mask);
        add("reflection(mask=" + std::to_string(mask) + ")", [=](const K::Table& kt, cplx* s, int th) {
            kt.reflection(s, n, mask, u, cplx(0.6, 0.8), 0, th);
            return std::vector<double>{};
        });
    }
    for (index_t mask : {index_t{0b111100}, index_t{0b0111111111111111}}) {
        std::vector<cplx> u;
        int i = 0;
        for (index_t m = mask; m; m &= m - 1, ++i) {
            if (i % 5 == 4) {
                u.push_back(0.0), u.push_back(1.0);  // a basis-state factor
            } else {
                const double a = 0.3 + 0.1 * i;
                u.push_back(std::cos(a)), u.push_back(cplx(0.0, std::sin(a)));
            }
        }
        add("product_phase(mask=" + std::to_string(mask) + ")", [=](const K::Table& kt, cplx* s, int th) {
            kt.product_phase(s, n, mask, u.data(), cplx(0.0, 1.0), th);
            return std::vector<double>{};
        });
    }
    for (unsigned q : {0u, 9u, 15u}) {
        add("prob_one + collapse(q=" + std::to_string(q) + ")", [=](const K::Table& kt, cplx* s, int th) {
            const double p = kt.prob_one(s, n, q, th);
            kt.collapse(s, n, q, 1, p, th);
            return std::vector<double>{p};
        });
    }
    add("norm2",
        [=](const K::Table& kt, cplx* s, int th) { return std::vector<double>{kt.norm2(s, n, th)}; });
    for (index_t mask : {index_t{0b1}, index_t{0b1000000001100}, index_t{0x7FFF}, index_t{0xFFFF}})
        add("marginal(mask=" + std::to_string(mask) + ")",
            [=](const K::Table& kt, cplx* s, int th) { return kt.marginal(s, n, mask, th); });
    add("block_sums", [=](const K::Table& kt, cplx* s, int th) { return kt.block_sums(s, n, 4096, th); });
    return cases;
}

// A random circuit of every gate kind, with controls, compiled with fusion and applied.
OpList random_circuit(int n, int gates, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_int_distribution<int> kind(0, 17), qubit(0, n - 1);
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    const GateKind kinds[] = {GateKind::H,    GateKind::X,       GateKind::Y,    GateKind::Z,  GateKind::S,
                              GateKind::T,    GateKind::RX,      GateKind::RY,   GateKind::RZ, GateKind::U1,
                              GateKind::U2,   GateKind::U3,      GateKind::CNOT, GateKind::CZ, GateKind::CR,
                              GateKind::SWAP, GateKind::TOFFOLI, GateKind::H};
    OpList ops;
    while (static_cast<int>(ops.size()) < gates) {
        const GateKind k = kinds[kind(g)];
        const GateInfo& info = gate_info(k);
        std::vector<qubit_t> qs;
        while (static_cast<int>(qs.size()) < info.num_qubits) {
            const auto q = static_cast<qubit_t>(qubit(g));
            if (std::find(qs.begin(), qs.end(), q) == qs.end()) qs.push_back(q);
        }
        const double ps[3] = {angle(g), angle(g), angle(g)};
        Op op = make_gate(k, qs, std::span<const double>(ps, static_cast<std::size_t>(info.num_params)));
        if (g() % 9 == 0) {
            const auto c = static_cast<qubit_t>(qubit(g));
            if (std::find(qs.begin(), qs.end(), c) == qs.end())
                add_controls(op, std::span<const qubit_t>(&c, 1));
        }
        ops.push_back(std::move(op));
    }
    return ops;
}

// Brick layers: a random U3 on every qubit, then CNOTs on alternating neighbour pairs.
OpList brick_circuit(int n, int layers, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> angle(0.0, 6.2);
    OpList ops;
    for (int layer = 0; layer < layers; ++layer) {
        for (qubit_t q = 0; q < static_cast<qubit_t>(n); ++q) {
            const qubit_t qs[1] = {q};
            const double ps[3] = {angle(g), angle(g), angle(g)};
            ops.push_back(make_gate(GateKind::U3, qs, ps));
        }
        for (qubit_t q = static_cast<qubit_t>(layer % 2); q + 1 < static_cast<qubit_t>(n); q += 2) {
            const qubit_t qs[2] = {q, q + 1};
            ops.push_back(make_gate(GateKind::CNOT, qs));
        }
    }
    return ops;
}

constexpr CompileOptions::Plan kPlans[] = {CompileOptions::Plan::Tiles, CompileOptions::Plan::Blocks};
const char* plan_name(CompileOptions::Plan p) {
    return p == CompileOptions::Plan::Tiles ? "tiles" : "blocks";
}

std::vector<Case> fusion_cases() {
    std::vector<Case> cases;
    std::vector<std::pair<std::string, OpList>> circuits;
    for (int n : {12, 16})
        for (std::uint64_t seed : {1u, 2u})
            circuits.push_back(
                {"random circuit (n=" + std::to_string(n) + ", seed=" + std::to_string(seed) + ")",
                 random_circuit(n, 300, seed)});
    circuits.push_back({"brick circuit (n=17)", brick_circuit(17, 8, 3)});
    for (const auto& [name, ops] : circuits) {
        int n = 0;
        for (const Op& op : ops) n = std::max<int>(n, static_cast<int>(op.max_qubit()) + 1);
        for (CompileOptions::Plan plan : kPlans) {
            const std::vector<Kernel> ks = compile(ops, n, {true, 5, plan});
            cases.push_back({std::string("fused ") + name + ", " + plan_name(plan), n,
                             [ks, n](const K::Table&, cplx* s, int th) {
                                 StateVector st(n, 1);
                                 std::memcpy(static_cast<void*>(st.data()), s, sizeof(cplx) << n);
                                 apply_all(ks, st, th);
                                 std::memcpy(static_cast<void*>(s), st.data(), sizeof(cplx) << n);
                                 return std::vector<double>{};
                             }});
        }
    }
    return cases;
}

// ---- tile programs -------------------------------------------------------------------------------

using K::TileStep;

struct Program {
    index_t mask = 0;
    std::vector<TileStep> steps;
    std::vector<double> data;
    K::TileProgram view() const { return {mask, steps.data(), steps.size(), data.data()}; }
};

// A program of every step kind, on the tile of `mask`: rotations and switched rotations on low
// and high local qubits (alone and in pairs, selecting by a lower, a higher, a lane-internal
// qubit and by the other rotation's qubit), controlled ones, complex matrices, diagonals of
// every table shape, flips and exchanges with and without controls.
Program tile_program(index_t mask, std::uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> angle(-3.2, 3.2);
    const unsigned k = static_cast<unsigned>(std::popcount(mask));
    Program p;
    p.mask = mask;
    auto step = [&](TileStep::Kind kind, unsigned q, unsigned q2, index_t ctrl) {
        if (q >= k || q2 >= k || ctrl >= bit(k) || (ctrl & (bit(q) | bit(q2)))) return;
        TileStep st;
        st.kind = kind, st.q = static_cast<std::uint8_t>(q), st.q2 = static_cast<std::uint8_t>(q2),
        st.ctrl = ctrl;
        st.at = static_cast<std::uint32_t>(p.data.size());
        auto rotation = [&] {
            const double a = angle(g), c = std::cos(a), sn = std::sin(a), sign = g() % 2 ? 1.0 : -1.0;
            p.data.insert(p.data.end(), {c, -sn * sign, sn, c * sign});
        };
        switch (kind) {
            case TileStep::Rotate:
                rotation();
                break;
            case TileStep::Switched:
                rotation(), rotation();
                break;
            case TileStep::Matrix: {
                const double t = angle(g), ph = angle(g), la = angle(g);
                const cplx m[4] = {std::cos(t / 2), -std::sin(t / 2) * std::polar(1.0, la),
                                   std::sin(t / 2) * std::polar(1.0, ph),
                                   std::cos(t / 2) * std::polar(1.0, ph + la)};
                for (cplx z : m) p.data.push_back(z.real());
                for (cplx z : m) p.data.push_back(z.imag());
                break;
            }
            case TileStep::Diagonal:
                for (index_t y = 0; y < (index_t{1} << std::popcount(ctrl)); ++y) {
                    const cplx z = std::polar(1.0, angle(g));
                    p.data.push_back(z.real()), p.data.push_back(z.imag());
                }
                break;
            default:
                break;
        }
        p.steps.push_back(st);
    };
    const unsigned top = k - 1;
    for (unsigned q : {0u, 1u, 2u, top}) step(TileStep::Rotate, q, q, 0);
    step(TileStep::Rotate, 3, 3, 0), step(TileStep::Rotate, top, top, 0);          // a pair
    step(TileStep::Rotate, 2, 2, bit(0)), step(TileStep::Rotate, 0, 0, bit(top));  // controlled
    step(TileStep::Switched, 1, 0, 0), step(TileStep::Switched, top, 2, 0),
        step(TileStep::Switched, 0, top, 0);
    step(TileStep::Switched, 2, 1, 0),
        step(TileStep::Rotate, 4, 4, 0);  // a pair, selector inside a lane group
    step(TileStep::Switched, 2, 3, 0), step(TileStep::Rotate, 3, 3, 0);      // selecting by the other's qubit
    step(TileStep::Rotate, 3, 3, 0), step(TileStep::Switched, 4, 2, 0);      // selector below both
    step(TileStep::Switched, 2, top, 0), step(TileStep::Switched, 3, 0, 0);  // two switched ones
    step(TileStep::Matrix, 1, 1, bit(0)), step(TileStep::Matrix, top, top, 0),
        step(TileStep::Matrix, 0, 0, 0);
    step(TileStep::Diagonal, 0, 0, bit(k) - 1);                  // every qubit
    step(TileStep::Diagonal, 0, 0, (bit(k) - 1) & ~index_t{3});  // from qubit 2 up
    step(TileStep::Diagonal, 0, 0, bit(1) | bit(3));             // scattered
    step(TileStep::Diagonal, 0, 0, 3), step(TileStep::Diagonal, 0, 0, bit(1)),
        step(TileStep::Diagonal, 0, 0, bit(top));
    step(TileStep::Flip, 0, 0, 0), step(TileStep::Flip, 2, 2, bit(0)),
        step(TileStep::Flip, 1, 1, bit(0) | bit(top));
    step(TileStep::Exchange, 0, top, 0), step(TileStep::Exchange, 1, 2, bit(3)),
        step(TileStep::Exchange, 0, 1, 0);
    for (unsigned q = 0; q < k; ++q) step(TileStep::Rotate, q, q, 0);  // a rotation on every qubit
    return p;
}

// The tile masks of the tests on 14 qubits: in place, gathered in runs (grouped with the next
// tiles, or alone), in runs of two, of one amplitude, and a tile too small for a lane group pair.
constexpr index_t kTileMasks[] = {0x3FF, 0x3F03, 0x20F1, 0x30C0, 0x3, 0x3FFF};

std::vector<Case> tile_cases() {
    std::vector<Case> cases;
    for (index_t mask : kTileMasks) {
        const Program p = tile_program(mask, mask);
        cases.push_back(
            {"tile(mask=" + std::to_string(mask) + ")", 14, [p](const K::Table& kt, cplx* s, int th) {
                 kt.tile(s, 14, p.view(), th);
                 return std::vector<double>{};
             }});
    }
    return cases;
}

// A tile program applied step by step with plain complex arithmetic.
std::vector<cplx> reference_tile(std::vector<cplx> s, int n, const Program& p) {
    const index_t free = ~p.mask & ((index_t{1} << n) - 1);
    const unsigned k = static_cast<unsigned>(std::popcount(p.mask));
    for (index_t a = 0; a < (index_t{1} << (n - static_cast<int>(k))); ++a) {
        const index_t base = deposit(a, free);
        auto at = [&](index_t j) -> cplx& { return s[base | deposit(j, p.mask)]; };
        for (const TileStep& st : p.steps) {
            const double* d = p.data.data() + st.at;
            const index_t h = bit(st.q);
            for (index_t j = 0; j < bit(k); ++j) {
                if ((j & st.ctrl) != st.ctrl && st.kind != TileStep::Diagonal) continue;
                switch (st.kind) {
                    case TileStep::Rotate:
                    case TileStep::Switched: {
                        if (j & h) break;
                        const double* r = st.kind == TileStep::Switched && (j >> st.q2 & 1) ? d + 4 : d;
                        const cplx x = at(j), y = at(j | h);
                        at(j) = r[0] * x + r[1] * y;
                        at(j | h) = r[2] * x + r[3] * y;
                        break;
                    }
                    case TileStep::Matrix: {
                        if (j & h) break;
                        const cplx m[4] = {{d[0], d[4]}, {d[1], d[5]}, {d[2], d[6]}, {d[3], d[7]}};
                        const cplx x = at(j), y = at(j | h);
                        at(j) = m[0] * x + m[1] * y;
                        at(j | h) = m[2] * x + m[3] * y;
                        break;
                    }
                    case TileStep::Diagonal: {
                        const index_t e = extract(j, st.ctrl);
                        at(j) *= cplx(d[2 * e], d[2 * e + 1]);
                        break;
                    }
                    case TileStep::Flip:
                        if (!(j & h)) std::swap(at(j), at(j | h));
                        break;
                    case TileStep::Exchange:
                        if ((j & h) && !(j & bit(st.q2))) std::swap(at(j), at(j ^ h ^ bit(st.q2)));
                        break;
                }
            }
        }
    }
    return s;
}

void check_tiles_against_reference(const std::string& isa, const K::Table& kt) {
    const int n = 14;
    const std::vector<cplx> s0 = random_state(n, 17);
    for (index_t mask : kTileMasks) {
        const Program p = tile_program(mask, mask);
        std::vector<cplx> s = s0;
        kt.tile(s.data(), n, p.view(), 3);
        expect_close(isa + " tile(mask=" + std::to_string(mask) + ")", s, reference_tile(s0, n, p));
    }
    // A single-qubit kernel that is not unitary keeps its complex matrix in a tile program.
    const kernel::Dense1 skew{3, bit(5), {cplx(0.9, 0.1), cplx(0.3, 0.0), cplx(0.0, 0.2), cplx(1.1, -0.4)}};
    const Kernel ks[1] = {skew};
    const kernel::Tile t = tiles::build(0x3F, ks);
    std::vector<cplx> a = s0, b = s0;
    kt.tile(a.data(), n, {t.mask, t.steps.data(), t.steps.size(), t.data.data()}, 2);
    kt.dense1(b.data(), n, skew.t, skew.m.data(), skew.ctrl, 2);
    expect_close(isa + " tile of a non-unitary 2x2 matrix", a, b);
}

// The dense kernels against plain matrix products.
void check_against_products(const std::string& isa, const K::Table& kt) {
    const int n = 14;
    const std::vector<cplx> s0 = random_state(n, 99);
    for (index_t mask : {index_t{0b1}, index_t{0b10000}, index_t{0b11}, index_t{0b100000001}, index_t{0b1101},
                         index_t{0b11110}, index_t{0b10000010101}, index_t{0b111111}, index_t{0b1111111}}) {
        const std::size_t dim = std::size_t{1} << std::popcount(mask);
        const auto m = random_matrix(dim, 7 + mask);
        std::vector<index_t> off(dim);
        for (index_t j = 0; j < dim; ++j) off[j] = deposit(j, mask);
        for (index_t ctrl : {index_t{0}, bit(13) | bit(7)}) {
            if (mask & ctrl) continue;
            std::vector<cplx> s = s0;
            kt.dense_k(s.data(), n, mask, m.data(), ctrl, 3);
            expect_close(
                isa + " dense_k(mask=" + std::to_string(mask) + ", ctrl=" + std::to_string(ctrl) + ")", s,
                reference_dense(s0, n, mask | ctrl, ctrl, off, m));
        }
    }
    const auto m2 = random_matrix(2, 5), m4 = random_matrix(4, 6);
    for (unsigned t : {0u, 1u, 6u, 13u}) {
        std::vector<cplx> s = s0;
        kt.dense1(s.data(), n, t, m2.data(), bit(t == 2 ? 3 : 2), 2);
        expect_close(
            isa + " dense1(t=" + std::to_string(t) + ")", s,
            reference_dense(s0, n, bit(t) | bit(t == 2 ? 3 : 2), bit(t == 2 ? 3 : 2), {0, bit(t)}, m2));
        s = s0;
        kt.diag1(s.data(), n, t, m2[0], m2[3], 0, 2);
        expect_close(isa + " diag1(t=" + std::to_string(t) + ")", s,
                     reference_dense(s0, n, bit(t), 0, {0, bit(t)}, {m2[0], 0.0, 0.0, m2[3]}));
    }
    for (auto [a, b] : {std::pair{0u, 1u}, {4u, 0u}, {12u, 5u}}) {
        std::vector<cplx> s = s0;
        kt.dense2(s.data(), n, a, b, m4.data(), 0, 2);
        expect_close(isa + " dense2(" + std::to_string(a) + ", " + std::to_string(b) + ")", s,
                     reference_dense(s0, n, bit(a) | bit(b), 0, {0, bit(a), bit(b), bit(a) | bit(b)}, m4));
    }
}

// Fusion reorders and merges kernels: the fused circuit must give the unfused state (random
// circuits of every gate kind, brick layers, and a Fourier transform).
void check_fusion_against_unfused(const std::string& isa) {
    std::vector<std::pair<std::string, OpList>> circuits;
    for (int n : {12, 14})
        for (std::uint64_t seed : {3u, 4u, 5u}) circuits.push_back({"random", random_circuit(n, 400, seed)});
    OpList bricks, fourier;
    std::mt19937_64 g(8);
    std::uniform_real_distribution<double> angle(0.0, 6.2);
    for (int layer = 0; layer < 8; ++layer) {
        for (qubit_t q = 0; q < 14; ++q) {
            const qubit_t qs[1] = {q};
            const double ps[3] = {angle(g), angle(g), angle(g)};
            bricks.push_back(make_gate(GateKind::U3, qs, ps));
        }
        for (qubit_t q = static_cast<qubit_t>(layer % 2); q + 1 < 14; q += 2) {
            const qubit_t qs[2] = {q, q + 1};
            bricks.push_back(make_gate(GateKind::CNOT, qs));
        }
    }
    for (int i = 13; i >= 0; --i) {
        const qubit_t h[1] = {static_cast<qubit_t>(i)};
        fourier.push_back(make_gate(GateKind::H, h));
        for (int j = i - 1; j >= 0; --j) {
            const qubit_t qs[2] = {static_cast<qubit_t>(j), static_cast<qubit_t>(i)};
            const double ps[1] = {3.141592653589793 / (1 << (i - j))};
            fourier.push_back(make_gate(GateKind::CR, qs, ps));
        }
    }
    circuits.push_back({"bricks", bricks});
    circuits.push_back({"fourier", fourier});
    for (const auto& [name, ops] : circuits) {
        int n = 0;
        for (const Op& op : ops) n = std::max<int>(n, static_cast<int>(op.max_qubit()) + 1);
        n = std::max(n, 12);
        for (CompileOptions::Plan plan : kPlans)
            for (int width : {3, 4, 5, 6}) {
                if (plan == CompileOptions::Plan::Tiles && width > 3) break;  // the block width plays no part
                StateVector fused(n, 1), plain(n, 1);
                const std::vector<cplx> s0 = random_state(n, 5);
                std::memcpy(static_cast<void*>(fused.data()), s0.data(), sizeof(cplx) << n);
                std::memcpy(static_cast<void*>(plain.data()), s0.data(), sizeof(cplx) << n);
                apply_all(compile(ops, n, {true, width, plan}), fused, 2);
                apply_all(compile(ops, n, {false, width}), plain, 2);
                expect_close(isa + " fusion (" + plan_name(plan) + ", blocks up to " + std::to_string(width) +
                                 " qubits) of " + name + " (n=" + std::to_string(n) + ")",
                             std::vector<cplx>(fused.data(), fused.data() + fused.size()),
                             std::vector<cplx>(plain.data(), plain.data() + plain.size()));
            }
    }
}

// The memory guard's cgroup limit, on a fake hierarchy: the lowest limit of the listed cgroup and
// its parents, "max" and v1's page-rounded maximum meaning none, a listed path missing below the
// mount (a container's view) falling back to the mount's own files.
void check_cgroup_memory_limits() {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path() / ("tamarin-cgroup-test-" + std::to_string(getpid()));
    auto put = [&](const std::string& file, const std::string& text) {
        fs::create_directories((root / file).parent_path());
        std::ofstream(root / file) << text << "\n";
    };
    put("memory.max", "max");
    put("user/memory.max", "8000");
    put("user/app/memory.max", "max");
    put("user/app/job/memory.max", "12000");
    put("memory/memory.limit_in_bytes", "9223372036854771712");
    put("memory/box/memory.limit_in_bytes", "5000");
    put("memory/free/memory.limit_in_bytes", "9223372036854771712");
    const std::string r = root.string();
    const struct {
        const char* proc;
        std::uint64_t want;
    } cases[] = {
        {"0::/user/app/job\n", 8000},                 // v2: a parent's limit is the lower
        {"0::/user/app\n", 8000},                     // v2: "max" on the cgroup itself
        {"0::/\n", 0},                                // v2 root: no limit
        {"0::/elsewhere/deep\n", 0},                  // missing path, mount without a limit
        {"4:memory:/box\n1:cpu:/\n0::/\n", 5000},     // v1 memory controller
        {"4:cpuacct,memory:/free\n", 0},              // v1 "unlimited"
        {"4:memory:/box\n0::/user/app/job\n", 5000},  // hybrid: the lowest of both
        {"garbage\n::\n9:memory:relative\n", 0},      // unreadable lines are skipped
    };
    for (const auto& c : cases) {
        const std::uint64_t got = cgroup_memory_limit(c.proc, r);
        if (got != c.want)
            fail(std::string("cgroup limit of ") + c.proc + ": got " + std::to_string(got) + ", want " +
                 std::to_string(c.want));
    }
    fs::remove(root / "memory.max");
    put("memory.max", "3000");  // a container whose cgroup is the mount itself
    if (cgroup_memory_limit("0::/docker/abc\n", r) != 3000)
        fail("cgroup limit read from the mount's own files");
    fs::remove_all(root);
}

// A named check of one instruction set: a kernel case compared bit for bit with the portable
// kernels, or one of the checks against references above.
struct Check {
    std::string name;
    std::function<void()> run;
};

struct Isa {
    const char* name;
    K::Isa id;        // the set selected while its checks run
    bool four_lanes;  // the emulated four-lane build, tested beside the portable set
};

constexpr Isa kIsas[] = {{"portable", K::Isa::Portable, false},
                         {"avx2", K::Isa::Avx2, false},
                         {"avx512", K::Isa::Avx512, false},
                         {"four-lanes", K::Isa::Portable, true}};

// The kernels of `isa`; null when this CPU or build lacks them.
const K::Table* tested_table(const Isa& isa) {
    const K::Table* t = isa.four_lanes ? &K::four_lanes::table() : K::table_of(isa.id);
    return t && K::select(isa.id) ? t : nullptr;
}

// Every check of `isa` on the kernels `tested`, in the order a whole run takes them; `compared`
// counts the bitwise comparisons made.
std::vector<Check> checks_of(const Isa& isa, const K::Table* tested, int& compared) {
    const std::string name = isa.name;
    std::vector<Check> checks;
    if (name == "portable") checks.push_back({"cgroup memory limits", check_cgroup_memory_limits});
    checks.push_back({"plain products", [=] { check_against_products(name, *tested); }});
    checks.push_back({"tile reference", [=] { check_tiles_against_reference(name, *tested); }});
    std::vector<Case> cases = kernel_cases();
    for (Case& c : tile_cases()) cases.push_back(std::move(c));
    if (!isa.four_lanes) {  // the fused circuits run on the active instruction set
        checks.push_back({"fusion against unfused", [=] { check_fusion_against_unfused(name); }});
        for (Case& c : fusion_cases()) cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        const std::string case_name = c.name;
        checks.push_back({case_name, [c = std::move(c), name, id = isa.id, tested, &compared] {
                              K::select(K::Isa::Portable);
                              const auto want = run_case(c, K::portable::table(), 1);
                              K::select(id);
                              for (int threads : {1, 2, 3, 8}) {
                                  if (run_case(c, *tested, threads) != want)
                                      fail(c.name + ": " + name + " on " + std::to_string(threads) +
                                           " threads differs from portable on 1");
                                  ++compared;
                              }
                          }});
    }
    return checks;
}

// The cases of every instruction set for ctest.  A case name is one ctest argument and one
// entry of a CMake list: no tab, newline, semicolon or bracket.
int list_cases() {
    int compared = 0;
    for (const Isa& isa : kIsas) {
        const K::Table* tested = tested_table(isa);
        if (!tested) {
            std::printf("%s\n", isa.name);
            continue;
        }
        std::set<std::string> seen;
        for (const Check& c : checks_of(isa, tested, compared)) {
            if (c.name.find_first_of("\t\n;[]") != std::string::npos || !seen.insert(c.name).second) {
                std::fprintf(stderr, "%s: case name \"%s\" is repeated or holds a tab, newline, ; [ or ]\n",
                             isa.name, c.name.c_str());
                return 1;
            }
            std::printf("%s\t%s\n", isa.name, c.name.c_str());
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string usage = std::string("usage: ") + argv[0] +
                              " <portable|avx2|avx512|four-lanes> [--case NAME]\n       " + argv[0] +
                              " --list\n";
    const std::string first = argc > 1 ? argv[1] : "portable";
    if (first == "--list" && argc == 2) return list_cases();
    const Isa* isa = nullptr;
    for (const Isa& x : kIsas)
        if (first == x.name) isa = &x;
    const bool one = argc == 4 && std::string(argv[2]) == "--case";
    if (!isa || !(argc <= 2 || one)) {
        std::printf("%s", usage.c_str());
        return 2;
    }
    const K::Table* tested = tested_table(*isa);
    if (!tested) {
        std::printf("%s: not offered by this CPU or build, skipped\n", isa->name);
        return 77;
    }
    int compared = 0, ran = 0;
    for (const Check& c : checks_of(*isa, tested, compared)) {
        if (one && c.name != argv[3]) continue;
        K::select(isa->id);
        c.run();
        ++ran;
    }
    if (one && ran == 0) {
        std::printf("%s: no case named \"%s\" (--list lists them)\n", isa->name, argv[3]);
        return 2;
    }
    if (one)
        std::printf("%s, %s: %d comparisons, %d failures\n", isa->name, argv[3], compared, failures);
    else
        std::printf("%s: %d comparisons over %d cases, %d failures\n", isa->name, compared, ran, failures);
    return failures ? 1 : 0;
}
