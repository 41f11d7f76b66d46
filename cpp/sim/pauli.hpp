// Pauli operators: sums of coefficient * (tensor product of X, Y, Z on numbered qubits).
//
// String form: letters X, Y, Z each followed by its qubit number, e.g. "Z0 Z1 X3"; spaces are
// optional on input ("Z0Z1X3"), "I" factors and the empty string mean the identity.  The
// canonical form lists the factors by ascending qubit, separated by single spaces.  A string
// naming one qubit twice is multiplied out with the Pauli algebra (its phase goes into the
// coefficient).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types.hpp"

namespace tamarin::sim {

struct PauliString {
    std::vector<std::pair<qubit_t, char>> factors;  // ascending qubit, letters X/Y/Z
    std::string text() const;
    bool operator==(const PauliString&) const = default;
};

// The product of two coefficients in which a part that is exactly zero contributes nothing:
// a real coefficient times a real number stays real, and times +-i stays imaginary, even when
// it is infinite (a plain complex product would give inf * 0 = nan in the other part).
cplx coefficient_product(cplx a, cplx b);

// Parses a string; returns the string and the phase it carries (from repeated qubits).
std::pair<PauliString, cplx> parse_pauli(std::string_view text);
// Product of two strings: (phase, string).
std::pair<cplx, PauliString> multiply(const PauliString& a, const PauliString& b);

// The long loops (sums and products of many terms, comparisons) call `poll`, when given, about
// every 100 ms; it may throw to abandon the call.  They read the operands by position and hold
// no reference across a call of `poll`, so a poll that runs other code (a signal handler, other
// threads) which changes an operand cannot leave them reading freed terms.
class PauliSum {
  public:
    using Poll = const std::function<void()>*;
    // Terms in first-seen order; equal strings are combined; zero coefficients are kept.
    void add(const PauliString& s, cplx coefficient);
    // Adds other * factor term by term, in place: a `poll` that throws leaves this sum with
    // part of the terms added (for sums being built, that nobody else sees).
    void add(const PauliSum& other, cplx factor = 1.0, Poll poll = nullptr);
    // The same, whole or not at all: the change is worked out aside, polling, and applied at
    // the end without a poll, so a `poll` that throws leaves this sum as it was.  When a poll
    // changed this sum meanwhile (code run by a signal handler, another thread), the change is
    // worked out again from the new terms.
    void add_whole(const PauliSum& other, cplx factor, Poll poll);
    // A copy; with `poll`, one of many terms is made term by term, polling (a plain copy of
    // millions of terms takes seconds).
    PauliSum copy(Poll poll) const;
    PauliSum times(cplx factor, Poll poll = nullptr) const;
    PauliSum times(const PauliSum& other, Poll poll = nullptr) const;
    const std::vector<std::pair<PauliString, cplx>>& terms() const { return terms_; }
    bool is_diagonal(double tol = 0.0) const;  // only I/Z factors on terms with |c| > tol
    bool equals(const PauliSum& other, double tol, Poll poll = nullptr) const;
    std::int64_t max_qubit() const;  // -1 when only the identity
    // Grows with every change of a term: equal revisions of one sum mean the same terms.
    std::uint64_t revision() const { return revision_; }

  private:
    std::vector<std::pair<PauliString, cplx>> terms_;
    std::unordered_map<std::string, std::size_t> index_;
    std::uint64_t revision_ = 0;
};

}  // namespace tamarin::sim
