/*
 * Parses Pauli strings into factors sorted by qubit with an overall phase, multiplies strings
 * factor by factor, and keeps a PauliSum as a list of terms plus an index from each string's text
 * to its position, so that like terms merge. Every change to a sum bumps revision_; add_whole
 * reads it to notice that a poll changed the sum mid-call. The bulk operations call a Poller in
 * their loops. Coefficients are multiplied through coefficient_product, so exact zeros stay zero.
 */
#include "pauli.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <cctype>
#include <stdexcept>

#include "memory.hpp"
#include "poll.hpp"

namespace tamarin::sim {

namespace {

// Product of single-qubit Paulis a*b (letters I/X/Y/Z): (phase, letter).
std::pair<cplx, char> mul1(char a, char b) {
    // The identity leaves the other letter unchanged, with phase 1.
    if (a == 'I') return {1.0, b};
    if (b == 'I') return {1.0, a};
    // Any Pauli squares to the identity.
    if (a == b) return {1.0, 'I'};
    const cplx i(0.0, 1.0);
    // XY = iZ, YZ = iX, ZX = iY, and the reverse order gives -i.
    if (a == 'X' && b == 'Y') return {i, 'Z'};
    if (a == 'Y' && b == 'Z') return {i, 'X'};
    if (a == 'Z' && b == 'X') return {i, 'Y'};
    if (a == 'Y' && b == 'X') return {-i, 'Z'};
    if (a == 'Z' && b == 'Y') return {-i, 'X'};
    // The only case left is X then Z: XZ = -iY.
    return {-i, 'Y'};  // X Z
}

}  // namespace

// Letters and qubit numbers joined by spaces: factors (0,'Z') and (3,'X') give "Z0 X3". The text
// is the index key, so it only matches equal strings when factors are kept sorted by qubit, as
// parse_pauli and multiply leave them.
std::string PauliString::text() const {
    std::string s;
    for (const auto& [q, c] : factors) {
        if (!s.empty()) s += ' ';
        s += c;
        s += std::to_string(q);
    }
    return s;
}

// Repeated qubits are multiplied together, and their phase is returned beside the string: "X0 Y0"
// gives Z0 with phase i, and "X0 X0" gives the empty string with phase 1. Lowercase letters are
// accepted.
std::pair<PauliString, cplx> parse_pauli(std::string_view text) {
    std::vector<std::pair<qubit_t, char>> raw;
    std::size_t i = 0;
    auto bad = [&](const std::string& why) {
        return std::invalid_argument("invalid Pauli string '" + std::string(text) + "': " + why +
                                     " (expected e.g. \"Z0 Z1 X3\")");
    };
    while (i < text.size()) {
        const char c = text[i];
        // Spaces, tabs, commas and '*' all separate factors.
        if (c == ' ' || c == '\t' || c == ',' || c == '*') {
            ++i;
            continue;
        }
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (up != 'X' && up != 'Y' && up != 'Z' && up != 'I')
            throw bad(std::string("unexpected '") + c + "'");
        ++i;
        while (i < text.size() && text[i] == ' ') ++i;
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            throw bad(std::string("'") + c + "' needs a qubit number");
        std::uint64_t q = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            q = q * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Checked after every digit, so q stays within 32 bits and can never overflow.
            if (q > 0xFFFFFFFFull) throw bad("qubit number too large");
            ++i;
        }
        raw.emplace_back(static_cast<qubit_t>(q), up);
    }
    // A stable sort keeps the written order of factors on one qubit, which matters because they do
    // not commute: "Y0 X0" gives -iZ0, not iZ0.
    std::stable_sort(raw.begin(), raw.end(), [](auto& a, auto& b) { return a.first < b.first; });
    PauliString s;
    cplx phase = 1.0;
    for (std::size_t k = 0; k < raw.size();) {
        char letter = 'I';
        std::size_t j = k;
        for (; j < raw.size() && raw[j].first == raw[k].first; ++j) {
            const auto [ph, l] = mul1(letter, raw[j].second);
            phase *= ph;
            letter = l;
        }
        if (letter != 'I') s.factors.emplace_back(raw[k].first, letter);
        k = j;
    }
    return {s, phase};
}

// Merges two factor lists sorted by qubit: a qubit in one list only is copied, and a shared qubit
// is multiplied, its phase accumulated. Unlike parse_pauli, the phase comes first in the result.
std::pair<cplx, PauliString> multiply(const PauliString& a, const PauliString& b) {
    PauliString r;
    cplx phase = 1.0;
    std::size_t i = 0, j = 0;
    while (i < a.factors.size() || j < b.factors.size()) {
        if (j == b.factors.size() || (i < a.factors.size() && a.factors[i].first < b.factors[j].first)) {
            r.factors.push_back(a.factors[i++]);
        } else if (i == a.factors.size() || b.factors[j].first < a.factors[i].first) {
            r.factors.push_back(b.factors[j++]);
        } else {
            const auto [ph, l] = mul1(a.factors[i].second, b.factors[j].second);
            phase *= ph;
            if (l != 'I') r.factors.emplace_back(a.factors[i].first, l);
            ++i;
            ++j;
        }
    }
    return {phase, r};
}

// With plain multiplication, 0 * inf would be nan; here it gives 0, while 0 * nan stays nan.
cplx coefficient_product(cplx a, cplx b) {
    // x * y, with an exact zero times anything but nan giving zero.
    auto part = [](double x, double y) {
        return (x == 0.0 && !std::isnan(y)) || (y == 0.0 && !std::isnan(x)) ? 0.0 : x * y;
    };
    return {part(a.real(), b.real()) - part(a.imag(), b.imag()),
            part(a.real(), b.imag()) + part(a.imag(), b.real())};
}

// New strings are appended, so the positions held in index_ never change; a string already present
// adds to its coefficient.
void PauliSum::add(const PauliString& s, cplx coefficient) {
    const std::string key = s.text();
    auto it = index_.find(key);
    if (it == index_.end()) {
        index_.emplace(key, terms_.size());
        terms_.emplace_back(s, coefficient);
    } else {
        terms_[it->second].second += coefficient;
    }
    ++revision_;
}

// The loops that poll take the terms by position, up to the count they had when the call began
// (a poll may add terms, which then take no part).

void PauliSum::add(const PauliSum& other, cplx factor, Poll poll) {
    Poller poller(poll, 255);
    const std::size_t n = other.terms_.size();
    // Adding a sum to itself turns each coefficient c into c + c * factor in place: every term
    // already has its own position, so no key is looked up.
    if (&other == this) {
        for (std::size_t i = 0; i < n && i < terms_.size(); ++i) {
            poller();
            terms_[i].second += coefficient_product(terms_[i].second, factor);
            ++revision_;
        }
        return;
    }
    // Both bounds are rechecked each step because a poll may shrink or grow the other sum.
    for (std::size_t i = 0; i < n && i < other.terms_.size(); ++i) {
        poller();
        const auto& [s, c] = other.terms_[i];
        add(s, coefficient_product(c, factor));
    }
}

// All or nothing: the changes are gathered in scratch lists and applied only if no poll changed
// this sum meanwhile; otherwise they are discarded and the pass starts over.
void PauliSum::add_whole(const PauliSum& other, cplx factor, Poll poll) {
    Poller poller(poll, 255);
    for (;;) {
        const std::uint64_t start = revision_;
        const std::size_t n = other.terms_.size();
        std::vector<std::pair<std::size_t, cplx>> changed;  // (position, amount added)
        std::vector<std::pair<PauliString, cplx>> added;
        std::unordered_map<std::string, std::size_t> added_index;
        for (std::size_t i = 0; i < n && i < other.terms_.size(); ++i) {
            poller();
            const auto& [s, c] = other.terms_[i];
            std::string key = s.text();
            const cplx amount = coefficient_product(c, factor);
            if (auto it = index_.find(key); it != index_.end()) {
                changed.emplace_back(it->second, amount);
            } else {
                // New terms get positions after the current end, in the order they were found.
                added_index.emplace(std::move(key), terms_.size() + added.size());
                added.emplace_back(s, amount);
            }
        }
        // A poll changed this sum, so the gathered positions may be stale.
        if (revision_ != start) continue;
        // Room first (an allocation that fails changes nothing); then nothing below allocates
        // or throws: the keys move with their cached hashes.
        terms_.reserve(terms_.size() + added.size());
        index_.reserve(index_.size() + added_index.size());
        for (const auto& [position, amount] : changed) terms_[position].second += amount;
        // Every key of added_index was absent from index_, so merge moves each node over.
        index_.merge(added_index);
        terms_.insert(terms_.end(), std::make_move_iterator(added.begin()),
                      std::make_move_iterator(added.end()));
        ++revision_;
        return;
    }
}

// A sum that is small, or copied without a poll, is copied in one step; a larger one is rebuilt
// term by term so that the poller runs.
PauliSum PauliSum::copy(Poll poll) const {
    constexpr std::size_t kPlainCopyTerms = 4096;  // far under a poll's period
    if (!poll || terms_.size() <= kPlainCopyTerms) return *this;
    Poller poller(poll, 255);
    PauliSum r;
    const std::size_t n = terms_.size();
    r.terms_.reserve(n);
    r.index_.reserve(n);
    for (std::size_t i = 0; i < n && i < terms_.size(); ++i) {
        poller();
        r.index_.emplace(terms_[i].first.text(), i);
        r.terms_.push_back(terms_[i]);
    }
    // The copy keeps the source's revision.
    r.revision_ = revision_;
    return r;
}

// Copies, then scales every coefficient; the revision is bumped once for the whole scaling.
PauliSum PauliSum::times(cplx factor, Poll poll) const {
    PauliSum r = copy(poll);
    Poller poller(poll, 255);
    for (auto& t : r.terms_) {
        poller();
        t.second = coefficient_product(t.second, factor);
    }
    ++r.revision_;
    return r;
}

// Multiplies every pair of terms and lets add merge the products that share a string, so the
// result may hold far fewer than n * m terms.
PauliSum PauliSum::times(const PauliSum& other, Poll poll) const {
    Poller poller(poll, 255);
    PauliSum r;
    const std::size_t n = terms_.size(), m = other.terms_.size();
    // Up to n * m new terms: the memory guard refuses (StateTooLarge) the product before its list
    // of terms doubles past what this process may use.  A term holds its factors, its text as a
    // key and the index's node (about 112 bytes and 16 a factor); the list and the index double
    // together, the old ones held while they move.
    constexpr long double kTermBytes = 112, kFactorBytes = 16;
    long double held = 0;
    std::size_t checked = 0;  // the capacity last checked
    for (std::size_t i = 0; i < n && i < terms_.size(); ++i) {
        const auto [sa, ca] = terms_[i];  // a copy: a poll may change this sum
        for (std::size_t j = 0; j < m && j < other.terms_.size(); ++j) {
            poller();
            const auto& [sb, cb] = other.terms_[j];
            const auto [ph, s] = multiply(sa, sb);
            const std::size_t before = r.terms_.size();
            // Checked only when the next push must reallocate, from 4096 terms up, and once per
            // capacity. The estimate is twice the bytes held plus three times the list's element
            // and pointer size per term.
            if (before == r.terms_.capacity() && before >= 4096 && before != checked) {
                checked = before;
                check_memory(
                    2 * held + 3.0L * before * (sizeof(r.terms_[0]) + sizeof(void*)),
                    "a product of " + std::to_string(n) + " and " + std::to_string(m) + " Pauli terms");
            }
            r.add(s, coefficient_product(coefficient_product(ca, cb), ph));
            // Only a product that created a new term adds to the estimate.
            if (r.terms_.size() != before)
                held += kTermBytes + kFactorBytes * static_cast<long double>(s.factors.size());
        }
    }
    return r;
}

// Terms whose coefficient is within tol are ignored; an empty sum is diagonal.
bool PauliSum::is_diagonal(double tol) const {
    for (const auto& [s, c] : terms_) {
        if (std::abs(c) <= tol) continue;
        for (const auto& f : s.factors)
            if (f.second != 'Z') return false;
    }
    return true;
}

// A string missing from one sum counts as coefficient 0 there; the second loop covers strings that
// only the other sum holds.
bool PauliSum::equals(const PauliSum& other, double tol, Poll poll) const {
    Poller poller(poll, 255);
    const std::size_t n = terms_.size(), m = other.terms_.size();
    for (std::size_t i = 0; i < n && i < terms_.size(); ++i) {
        poller();
        const auto& [s, c] = terms_[i];
        auto it = other.index_.find(s.text());
        const cplx oc = it == other.index_.end() ? cplx(0.0) : other.terms_[it->second].second;
        if (!(std::abs(c - oc) <= tol)) return false;  // nan differs from everything
    }
    for (std::size_t i = 0; i < m && i < other.terms_.size(); ++i) {
        poller();
        const auto& [s, c] = other.terms_[i];
        if (!index_.count(s.text()) && !(std::abs(c) <= tol)) return false;
    }
    return true;
}

// -1 when no term has a factor, an empty sum included.
std::int64_t PauliSum::max_qubit() const {
    std::int64_t m = -1;
    for (const auto& [s, c] : terms_)
        for (const auto& f : s.factors) m = std::max<std::int64_t>(m, f.first);
    return m;
}

}  // namespace tamarin::sim
