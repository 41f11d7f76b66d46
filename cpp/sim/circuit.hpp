// Circuit representation: a flat vector of operations.
//
// An Op is one gate (or barrier, state-preparation block or measurement) with its own qubits,
// up to three angles, a list of extra control qubits and an inverse flag.  Circuits and
// programs are plain std::vector<Op>; the compiler (compile.hpp) turns them into kernels.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "memory.hpp"
#include "types.hpp"

namespace tamarin::sim {

enum class GateKind : std::uint8_t {
    I,
    H,
    X,
    Y,
    Z,
    S,
    T,
    RX,
    RY,
    RZ,
    U1,
    U2,
    U3,
    CNOT,
    CZ,
    CR,
    SWAP,
    TOFFOLI,
    BARRIER,  // qubits in payload; no effect on the state
    ENCODE,   // amplitude preparation; qubits and vector in payload
    MEASURE,  // q[0] measured into classical bit q[1]; programs only
};

// Data of the wide operations (BARRIER, ENCODE).
struct Payload {
    std::vector<qubit_t> qubits;  // in list order
    // ENCODE: the unitary is phase * (I - 2 u u^dagger), u a unit vector in list index order
    // (list position i weighs 2^i); it maps |0...0> to the encoded vector.
    std::vector<cplx> u;
    cplx phase{1.0, 0.0};
};

struct Op {
    GateKind kind = GateKind::I;
    bool dagger = false;
    std::uint8_t nq = 0;                     // number of entries of q in use
    std::array<qubit_t, 3> q{};              // the gate's own qubits, controls first
    std::array<double, 3> p{};               // angles
    std::vector<qubit_t> ctrl;               // extra controls, sorted, distinct
    std::shared_ptr<const Payload> payload;  // BARRIER / ENCODE

    bool is_barrier() const { return kind == GateKind::BARRIER; }
    bool is_measure() const { return kind == GateKind::MEASURE; }
    // Qubits acted upon (targets), excluding every control.
    std::vector<qubit_t> targets() const;
    // Controls built into the gate (CNOT's first qubit, ...) and the extra ones, sorted, distinct.
    std::vector<qubit_t> all_controls() const;
    // Every qubit the operation touches (targets and controls); empty for BARRIER.
    std::vector<qubit_t> touched() const;
    // Highest qubit touched, or -1 when none (barrier).  Measurements count their qubit.
    std::int64_t max_qubit() const;
};

using OpList = std::vector<Op>;

// The long loops below call `poll`, when given, about every 100 ms (see poll.hpp); it may throw
// to abandon the call.
using PollHook = const std::function<void()>*;

// Static facts about a gate kind.
struct GateInfo {
    const char* name;
    int num_qubits;    // own qubits (0 for wide kinds)
    int num_controls;  // built-in controls among them
    int num_params;
    bool self_inverse;
    bool diagonal;
};
const GateInfo& gate_info(GateKind kind);

// Builds a gate; throws std::invalid_argument when a qubit repeats.
Op make_gate(GateKind kind, std::span<const qubit_t> qubits, std::span<const double> params = {});
Op make_barrier(std::vector<qubit_t> qubits);
// Amplitude preparation of `vector` (2^len(qubits) entries, unit norm) on `qubits`.
Op make_encode(std::vector<qubit_t> qubits, std::span<const cplx> vector, PollHook poll = nullptr);
Op make_measure(qubit_t qubit, qubit_t cbit);

// Adds controls to one operation / every operation of a list.  A control equal to a target
// raises std::invalid_argument and leaves the operation(s) unchanged.  Duplicates are merged.
// A `poll` that throws leaves the list with part of its operations controlled: callers that
// must keep it whole control a copy.
void add_controls(Op& op, std::span<const qubit_t> controls);
void add_controls(OpList& ops, std::span<const qubit_t> controls, PollHook poll = nullptr);

// Inverse of one operation / of a list (reversed order).
void invert(Op& op);
OpList inverse(const OpList& ops, PollHook poll = nullptr);

// The 2x2 matrix of a single-target gate kind with its angles, inverse flag applied
// (row-major: m[0]=<0|U|0>, m[1]=<0|U|1>, m[2]=<1|U|0>, m[3]=<1|U|1>).
// For CNOT/CZ/CR/TOFFOLI it is the matrix of the controlled target action.
std::array<cplx, 4> target_matrix(const Op& op);

// Text forms.
std::string op_text(const Op& op);  // e.g. "RX(1, 6.283185307179586).control([0])"
// Every operation, one a line.  The memory guard refuses (StateTooLarge) a text that would not
// fit beside the copy its caller hands on: copies of one wide barrier share its qubits, but
// each writes them out.
std::string ops_text(const OpList& ops, const std::string& indent = "", PollHook poll = nullptr);
std::size_t count_gates(const OpList& ops);  // barriers and measurements excluded
std::size_t depth(const OpList& ops, PollHook poll = nullptr);

// Room for `more` characters in `text`, its capacity doubled as appending would.  The memory
// guard refuses (StateTooLarge, naming what() + " needs ...") a text that, in the move to its
// new room (both held) or beside one copy of it (the str a caller returns), would not fit:
// it counts twice the new capacity.  what() is called only when the text grows.
template <class What>
void text_room(std::string& text, std::size_t more, What what) {
    if (more <= text.capacity() - text.size()) return;
    const std::size_t cap = std::max(text.size() + more, 2 * text.capacity());
    check_memory(2.0L * static_cast<long double>(cap), what());
    text.reserve(cap);
}

std::string format_double(double value);

}  // namespace tamarin::sim
