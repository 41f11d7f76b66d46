/*
 * Builds and inspects circuit operations, driven by a per-kind table of static facts that the
 * constructors check against and that splits an Op's own qubits into built-in controls and
 * targets. Wide kinds (barrier, encode) keep their qubit lists in a shared immutable payload, so
 * copies of an Op share it. Control addition validates the whole list before it changes anything,
 * and inversion works on a copy. Long loops call a Poller built from the caller's hook, so a
 * throwing hook can abandon them. Text forms, 2x2 target matrices, gate counts and depth are all
 * read from the same Op fields.
 */
#include "circuit.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <numbers>
#include <unordered_map>

#include "poll.hpp"

namespace tamarin::sim {

namespace {

// gate_info indexes this by the GateKind value, so the rows must stay in the enum's declaration
// order. MEASURE's two "qubits" are the measured qubit and the classical bit.
constexpr GateInfo kGateTable[] = {
    // name       qubits controls params self_inverse diagonal
    {"I", 1, 0, 0, true, true},       {"H", 1, 0, 0, true, false},       {"X", 1, 0, 0, true, false},
    {"Y", 1, 0, 0, true, false},      {"Z", 1, 0, 0, true, true},        {"S", 1, 0, 0, false, true},
    {"T", 1, 0, 0, false, true},      {"RX", 1, 0, 1, false, false},     {"RY", 1, 0, 1, false, false},
    {"RZ", 1, 0, 1, false, true},     {"U1", 1, 0, 1, false, true},      {"U2", 1, 0, 2, false, false},
    {"U3", 1, 0, 3, false, false},    {"CNOT", 2, 1, 0, true, false},    {"CZ", 2, 1, 0, true, true},
    {"CR", 2, 1, 1, false, true},     {"SWAP", 2, 0, 0, true, false},    {"TOFFOLI", 3, 2, 0, true, false},
    {"BARRIER", 0, 0, 0, true, true}, {"ENCODE", 0, 0, 0, false, false}, {"MEASURE", 2, 0, 0, false, false},
};

// Keeps v ascending and distinct: with v = {1, 4}, inserting 3 gives {1, 3, 4}, and inserting 4
// leaves v unchanged.
void insert_sorted_unique(std::vector<qubit_t>& v, qubit_t x) {
    auto it = std::lower_bound(v.begin(), v.end(), x);
    if (it == v.end() || *it != x) v.insert(it, x);
}

// Formats {0, 2} as "[0, 2]" and an empty list as "[]".
std::string qubit_list_text(std::span<const qubit_t> qs) {
    std::string s = "[";
    for (std::size_t i = 0; i < qs.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(qs[i]);
    }
    return s + "]";
}

}  // namespace

// There is no range check, so kind must be one of the declared enumerators.
const GateInfo& gate_info(GateKind kind) { return kGateTable[static_cast<int>(kind)]; }

// to_chars gives the shortest round-trip form, so 1.0 prints as "1"; ".0" is appended only to
// finite values with neither a point nor an exponent, giving "1.0". Values like "1e+20", "inf" and
// "nan" are left as they are.
std::string format_double(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string s(buf, res.ptr);
    if (std::isfinite(value) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// Built-in controls come first in q, so targets start at index num_controls: CNOT(0, 1) gives {1}
// and TOFFOLI(0, 1, 2) gives {2}. For MEASURE only q[0] is returned, because q[1] is a classical
// bit.
std::vector<qubit_t> Op::targets() const {
    switch (kind) {
        case GateKind::BARRIER:
            return {};
        case GateKind::ENCODE:
            return payload->qubits;
        case GateKind::MEASURE:
            return {q[0]};
        default: {
            const auto& info = gate_info(kind);
            return std::vector<qubit_t>(q.begin() + info.num_controls, q.begin() + nq);
        }
    }
}

// Starts from the extra controls, which are already sorted and distinct, and merges in the
// built-in ones, so the result stays sorted and distinct even when the two lists overlap.
std::vector<qubit_t> Op::all_controls() const {
    std::vector<qubit_t> c = ctrl;
    if (kind != GateKind::MEASURE) {
        const auto& info = gate_info(kind);
        for (int i = 0; i < info.num_controls; ++i) insert_sorted_unique(c, q[i]);
    }
    return c;
}

// The targets come in gate order, followed by the sorted controls, so the result as a whole is not
// sorted.
std::vector<qubit_t> Op::touched() const {
    if (kind == GateKind::BARRIER) return {};
    std::vector<qubit_t> t = targets();
    for (qubit_t c : all_controls()) t.push_back(c);
    return t;
}

std::int64_t Op::max_qubit() const {
    // Allocation-free: program widths are computed over every operation at each run.
    std::int64_t m = -1;
    switch (kind) {
        case GateKind::BARRIER:
            return -1;
        case GateKind::MEASURE:
            // q[1] is a classical bit index, so only q[0] counts.
            return q[0];
        case GateKind::ENCODE:
            for (qubit_t x : payload->qubits) m = std::max<std::int64_t>(m, x);
            break;
        default:
            for (int i = 0; i < nq; ++i) m = std::max<std::int64_t>(m, q[static_cast<std::size_t>(i)]);
    }
    // ctrl is kept ascending, so its last entry is its largest.
    if (!ctrl.empty()) m = std::max<std::int64_t>(m, ctrl.back());
    return m;
}

// Wide kinds are refused here. Qubit and angle counts must match the table exactly, and repeats
// are found by a pairwise scan over at most three qubits. Unused q and p entries keep their zero
// defaults.
Op make_gate(GateKind kind, std::span<const qubit_t> qubits, std::span<const double> params) {
    const auto& info = gate_info(kind);
    if (kind == GateKind::BARRIER || kind == GateKind::ENCODE || kind == GateKind::MEASURE)
        throw std::logic_error("make_gate: wide kinds have their own constructors");
    if (static_cast<int>(qubits.size()) != info.num_qubits)
        throw std::invalid_argument(std::string(info.name) + " takes " + std::to_string(info.num_qubits) +
                                    " qubit(s)");
    if (static_cast<int>(params.size()) != info.num_params)
        throw std::invalid_argument(std::string(info.name) + " takes " + std::to_string(info.num_params) +
                                    " angle(s)");
    Op op;
    op.kind = kind;
    op.nq = static_cast<std::uint8_t>(qubits.size());
    for (std::size_t i = 0; i < qubits.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[i] == qubits[j])
                throw std::invalid_argument(std::string(info.name) + ": qubit " + std::to_string(qubits[i]) +
                                            " is used twice");
        op.q[i] = qubits[i];
    }
    for (std::size_t i = 0; i < params.size(); ++i) op.p[i] = params[i];
    return op;
}

// Sorting and deduplicating turns {3, 1, 3} into {1, 3}; a barrier sets no nq and no angles.
Op make_barrier(std::vector<qubit_t> qubits) {
    std::sort(qubits.begin(), qubits.end());
    qubits.erase(std::unique(qubits.begin(), qubits.end()), qubits.end());
    auto payload = std::make_shared<Payload>();
    payload->qubits = std::move(qubits);
    Op op;
    op.kind = GateKind::BARRIER;
    op.payload = std::move(payload);
    return op;
}

Op make_encode(std::vector<qubit_t> qubits, std::span<const cplx> v, PollHook poll) {
    Poller poller(poll, 0xFFFF);
    const std::size_t k = qubits.size();
    // k < 64 is tested first so that the shift 1 << k cannot overflow; two qubits, for example,
    // need exactly 4 entries. The norm of v is not checked here.
    if (k >= 64 || v.size() != (std::size_t{1} << k))
        throw std::invalid_argument(
            "the vector must have 2^len(qubits) = " +
            (k < 64 ? std::to_string(std::uint64_t{1} << k) : "2^" + std::to_string(k)) + " entries, got " +
            std::to_string(v.size()));
    {
        // The duplicate check runs on a sorted copy so that the caller's order, which fixes the
        // amplitude weights, is kept.
        std::vector<qubit_t> sorted = qubits;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
            throw std::invalid_argument("amplitude_encode: a qubit is listed twice");
    }
    // Reflection R = I - 2 u u^dagger with u = (e0 - w)/|e0 - w|, w = e^{-i phi} v and phi the
    // argument of v[0], so that w[0] >= 0 and R e0 = w; the gate is e^{i phi} R.
    auto payload = std::make_shared<Payload>();
    payload->qubits = std::move(qubits);
    const double a0 = std::abs(v[0]);
    // phase is v[0]/|v[0]|, or 1 when v[0] is zero, so w = conj(phase)·v has w[0] = a0, which is
    // real and non-negative.
    const cplx phase = a0 > 0 ? v[0] / a0 : cplx(1.0, 0.0);
    payload->phase = phase;
    std::vector<cplx> u(v.size());
    const cplx back = std::conj(phase);
    double norm2 = 0;
    // Builds u = e0 − w: each entry is −w[i], except entry 0, which is 1 − a0. For v = (0, 1): a0
    // = 0, phase = 1, u = (1, −1) and norm2 = 2, so u normalises to (0.707, −0.707) and R maps e0
    // to (0, 1).
    for (std::size_t i = 0; i < v.size(); ++i) {
        poller();
        u[i] = -v[i] * back;
        if (i == 0) u[i] = cplx(1.0 - a0, 0.0);
        norm2 += std::norm(u[i]);
    }
    // When norm2 is tiny, w equals e0 up to rounding; an empty u then stands for R = I, so the
    // gate reduces to phase·I.
    if (norm2 > 1e-30) {
        const double inv = 1.0 / std::sqrt(norm2);
        for (auto& x : u) {
            poller();
            x *= inv;
        }
    } else {
        u.clear();  // w == e0: the reflection is the identity
    }
    payload->u = std::move(u);
    Op op;
    op.kind = GateKind::ENCODE;
    op.payload = std::move(payload);
    return op;
}

// Neither index is range-checked; nq = 2 lets q[1] carry the classical bit.
Op make_measure(qubit_t qubit, qubit_t cbit) {
    Op op;
    op.kind = GateKind::MEASURE;
    op.nq = 2;
    op.q[0] = qubit;
    op.q[1] = cbit;
    return op;
}

namespace {

// Refuses a control that is one of the operation's targets.  Circuits are controlled copy by
// copy when algorithms build controlled powers, so this runs without allocating.
void check_not_target(const Op& op, std::span<const qubit_t> controls) {
    std::span<const qubit_t> targets;
    if (op.kind == GateKind::ENCODE) {
        targets = op.payload->qubits;
    } else {
        const int own = gate_info(op.kind).num_controls;
        // The span points into the op's own array and skips the built-in controls. Callers filter
        // out BARRIER and MEASURE before this runs.
        targets = std::span<const qubit_t>(op.q.data() + own, static_cast<std::size_t>(op.nq - own));
    }
    for (qubit_t c : controls)
        if (std::find(targets.begin(), targets.end(), c) != targets.end())
            throw std::invalid_argument("control qubit " + std::to_string(c) + " is also a target of " +
                                        op_text(op));
}

}  // namespace

namespace {

// The controls sorted, without repeats.
std::vector<qubit_t> sorted_controls(std::span<const qubit_t> controls) {
    // Turns {5, 2, 5} into {2, 5}.
    std::vector<qubit_t> c(controls.begin(), controls.end());
    std::sort(c.begin(), c.end());
    c.erase(std::unique(c.begin(), c.end()), c.end());
    return c;
}

// Adds `sorted` (ascending, distinct, checked against the targets) to the extra controls of an
// operation: a merge, in time linear in both lists whatever order the caller listed them in.
void merge_controls(Op& op, std::span<const qubit_t> sorted) {
    // Each new control is checked against the built-in controls and, by binary search, against the
    // old sorted prefix of ctrl, then appended. Because sorted is ascending, the appended tail is
    // sorted too, and inplace_merge joins the two runs. For CNOT(2, 3) with ctrl {1, 4} and sorted
    // {2, 4, 6}: 2 is built in and 4 is already present, so ctrl becomes {1, 4, 6}.
    if (op.kind == GateKind::BARRIER || sorted.empty()) return;
    const int own = gate_info(op.kind).num_controls;
    const std::size_t old = op.ctrl.size();
    op.ctrl.reserve(old + sorted.size());
    for (qubit_t c : sorted) {
        bool builtin = false;
        for (int i = 0; i < own; ++i) builtin = builtin || op.q[i] == c;
        if (!builtin &&
            !std::binary_search(op.ctrl.begin(), op.ctrl.begin() + static_cast<std::ptrdiff_t>(old), c))
            op.ctrl.push_back(c);
    }
    std::inplace_merge(op.ctrl.begin(), op.ctrl.begin() + static_cast<std::ptrdiff_t>(old), op.ctrl.end());
}

}  // namespace

// Validation happens before the merge, so a rejected call leaves op unchanged. check_not_target
// gets the raw list, where repeats do no harm.
void add_controls(Op& op, std::span<const qubit_t> controls) {
    if (op.kind == GateKind::BARRIER || controls.empty()) return;
    if (op.kind == GateKind::MEASURE) throw std::invalid_argument("a measurement cannot be controlled");
    check_not_target(op, controls);
    merge_controls(op, sorted_controls(controls));
}

void add_controls(OpList& ops, std::span<const qubit_t> controls, PollHook poll) {
    if (controls.empty()) return;
    // The controls are sorted once here, and every merge below reuses that list.
    const std::vector<qubit_t> sorted = sorted_controls(controls);
    // A step handles every control: with many of them, the clock is read at each step.
    Poller poller(poll, sorted.size() >= 256 ? 0 : 255);
    for (const Op& op : ops) {  // validate everything first: all or nothing
        poller();
        if (op.kind == GateKind::BARRIER) continue;
        if (op.kind == GateKind::MEASURE) throw std::invalid_argument("a measurement cannot be controlled");
        check_not_target(op, controls);
    }
    // All validation errors come from the first pass; here only the poll hook or an allocation can
    // stop the loop part-way.
    for (Op& op : ops) {
        poller();
        merge_controls(op, sorted);
    }
}

// Self-inverse kinds are left unchanged, and the others toggle dagger, so inverting twice restores
// the op. BARRIER counts as self-inverse in the table, while ENCODE does not, so ENCODE's flag
// toggles.
void invert(Op& op) {
    if (op.kind == GateKind::MEASURE) throw std::invalid_argument("a measurement has no inverse");
    if (!gate_info(op.kind).self_inverse) op.dagger = !op.dagger;
}

// Copies the ops in reverse order and inverts each copy, leaving the input unchanged; the copies
// share payloads with the input through their shared_ptrs.
OpList inverse(const OpList& ops, PollHook poll) {
    Poller poller(poll, 255);
    OpList out;
    out.reserve(ops.size());
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
        poller();
        out.push_back(*it);
        invert(out.back());
    }
    return out;
}

namespace {

// exp(i (phi + lam)).  The sum rounds by up to half an ulp of its size, which for large angles
// is far more than a radian apart from the separate phases exp(i phi) and exp(i lam) beside it
// in the same matrix (U2(q, 1e10, 0.5) was no longer unitary); then the rounding error, computed
// exactly, is put back as a phase of its own.  Sums that round by less than the matrix's other
// entries do keep the single phase.
cplx phase_of_sum(double phi, double lam) {
    // b is the part of lam that made it into s, and the two bracketed terms recover what rounding
    // dropped from phi and from lam.
    const double s = phi + lam, b = s - phi;
    const double err = (phi - (s - b)) + (lam - b);  // phi + lam - s, exactly (s finite)
    const cplx p = std::polar(1.0, s);
    return std::abs(err) <= 0x1p-50 ? p : p * std::polar(1.0, err);
}

}  // namespace

// The matrix starts as the identity, and t is the first angle, which stays zero for kinds without
// angles. CNOT and TOFFOLI use X, CZ uses Z and CR uses U1, because only the target action goes
// into the 2x2 matrix. SWAP and the wide kinds throw.
std::array<cplx, 4> target_matrix(const Op& op) {
    using std::cos;
    using std::sin;
    const cplx i1(0.0, 1.0);
    const double r2 = std::numbers::sqrt2 / 2;
    std::array<cplx, 4> m{1.0, 0.0, 0.0, 1.0};
    const double t = op.p[0];
    switch (op.kind) {
        case GateKind::I:
            break;
        case GateKind::H:
            m = {r2, r2, r2, -r2};
            break;
        case GateKind::X:
        case GateKind::CNOT:
        case GateKind::TOFFOLI:
            m = {0.0, 1.0, 1.0, 0.0};
            break;
        case GateKind::Y:
            m = {0.0, -i1, i1, 0.0};
            break;
        case GateKind::Z:
        case GateKind::CZ:
            m = {1.0, 0.0, 0.0, -1.0};
            break;
        case GateKind::S:
            m = {1.0, 0.0, 0.0, i1};
            break;
        case GateKind::T:
            m = {1.0, 0.0, 0.0, std::polar(1.0, std::numbers::pi / 4)};
            break;
        case GateKind::RX:
            m = {cos(t / 2), -i1 * sin(t / 2), -i1 * sin(t / 2), cos(t / 2)};
            break;
        case GateKind::RY:
            m = {cos(t / 2), -sin(t / 2), sin(t / 2), cos(t / 2)};
            break;
        case GateKind::RZ:
            m = {std::polar(1.0, -t / 2), 0.0, 0.0, std::polar(1.0, t / 2)};
            break;
        case GateKind::U1:
        case GateKind::CR:
            m = {1.0, 0.0, 0.0, std::polar(1.0, t)};
            break;
        case GateKind::U2: {
            const double phi = op.p[0], lam = op.p[1];
            m = {r2, -r2 * std::polar(1.0, lam), r2 * std::polar(1.0, phi), r2 * phase_of_sum(phi, lam)};
            break;
        }
        case GateKind::U3: {
            const double th = op.p[0], phi = op.p[1], lam = op.p[2];
            const double c = cos(th / 2), s = sin(th / 2);
            m = {c, -s * std::polar(1.0, lam), s * std::polar(1.0, phi), c * phase_of_sum(phi, lam)};
            break;
        }
        default:
            throw std::logic_error("target_matrix: not a single-target gate");
    }
    // Takes the conjugate transpose in row-major order, which swaps entries 1 and 2; S with dagger
    // set therefore has m[3] = −i.
    if (op.dagger) m = {std::conj(m[0]), std::conj(m[2]), std::conj(m[1]), std::conj(m[3])};
    return m;
}

// A CNOT(0, 1) with ctrl {4} and dagger set prints "CNOT(0, 1).control([4]).dagger()".
std::string op_text(const Op& op) {
    const auto& info = gate_info(op.kind);
    std::string s;
    switch (op.kind) {
        case GateKind::BARRIER:
            return "BARRIER(" + qubit_list_text(op.payload->qubits) + ")";
        case GateKind::MEASURE:
            return "MEASURE(" + std::to_string(op.q[0]) + " -> c" + std::to_string(op.q[1]) + ")";
        case GateKind::ENCODE:
            // An empty u (the identity reflection) still reports 2^k amplitudes, taken from the
            // qubit count.
            s = "ENCODE(" + qubit_list_text(op.payload->qubits) + ", " +
                std::to_string(op.payload->u.empty() ? (std::size_t{1} << op.payload->qubits.size())
                                                     : op.payload->u.size()) +
                " amplitudes)";
            break;
        default: {
            s = std::string(info.name) + "(";
            for (int i = 0; i < op.nq; ++i) s += (i ? ", " : "") + std::to_string(op.q[i]);
            for (int i = 0; i < info.num_params; ++i) s += ", " + format_double(op.p[i]);
            s += ")";
        }
    }
    if (!op.ctrl.empty()) s += ".control(" + qubit_list_text(op.ctrl) + ")";
    if (op.dagger) s += ".dagger()";
    return s;
}

std::string ops_text(const OpList& ops, const std::string& indent, PollHook poll) {
    // A few clock reads per op's text: a wide barrier or control list takes longer.
    Poller poller(poll, 15);
    std::string s;
    for (const Op& op : ops) {
        poller();
        const std::string line = op_text(op);
        // Room is checked against the memory guard before appending, so the string grows by
        // doubling; the lambda builds its message only when the string grows.
        text_room(s, indent.size() + line.size() + 1,
                  [&] { return "the text of " + std::to_string(ops.size()) + " operations"; });
        s += indent;
        s += line;
        s += '\n';
    }
    return s;
}

// ENCODE counts as a gate.
std::size_t count_gates(const OpList& ops) {
    return static_cast<std::size_t>(std::count_if(ops.begin(), ops.end(), [](const Op& op) {
        return op.kind != GateKind::BARRIER && op.kind != GateKind::MEASURE;
    }));
}

// Each qubit's level is the layer of the latest operation touching it, and an operation sits one
// layer above the highest level among its qubits. A barrier adds no layer but lifts all its qubits
// to that highest level. For example, after H(0), the barrier BARRIER(0, 2) sets qubit 2 to level
// 1, so a later H(2) lands at level 2.
std::size_t depth(const OpList& ops, PollHook poll) {
    // Polled at every qubit looked at: an operation may touch a million of them.
    Poller poller(poll, 1023);
    std::unordered_map<qubit_t, std::size_t> level;
    std::size_t best = 0;
    for (const Op& op : ops) {
        poller();
        const bool barrier = op.kind == GateKind::BARRIER;
        const auto qs = barrier ? op.payload->qubits : op.touched();
        std::size_t l = 0;
        for (qubit_t x : qs) {
            poller();
            auto it = level.find(x);
            if (it != level.end()) l = std::max(l, it->second);
        }
        if (!barrier) ++l;
        for (qubit_t x : qs) {
            poller();
            level[x] = l;
        }
        best = std::max(best, l);
    }
    return best;
}

}  // namespace tamarin::sim
