// The memory guard: every call that may hold much memory asks it first, and it refuses
// (StateTooLarge) what would not fit in the memory this process may use: the machine's physical
// memory, or less under a cgroup limit (a container's, or systemd's MemoryMax).  The tests lower
// the limit with TAMARIN_TEST_MEMORY_LIMIT (bytes), read once like the rest.
#pragma once

#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "types.hpp"

namespace tamarin::sim {

// Largest state the simulator will try to allocate, in qubits.  Anything larger is refused
// before allocating (see check_state_size).
inline constexpr int kMaxStateQubits = 40;

// Raised when a state would not fit in memory; the bindings turn it into MemoryError.
class StateTooLarge : public std::bad_alloc {
  public:
    explicit StateTooLarge(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Refuses (StateTooLarge) a state of `num_qubits` qubits that exceeds kMaxStateQubits or the
// machine's physical memory.  Called before any allocation.
void check_state_size(std::uint64_t num_qubits);

// Refuses (StateTooLarge) a call that will hold `bytes` at once (states, tables, the Python
// objects it returns) when they exceed 90 % of the memory the process may use (the machine's
// physical memory, or a lower cgroup limit); `what` names the call in
// the message ("a state of 30 qubits").  Called before any allocation.
void check_memory(long double bytes, const std::string& what);

// The lowest memory limit, in bytes, of the cgroups that `proc_cgroup` (the text of
// /proc/self/cgroup) lists, read below `root` (/sys/fs/cgroup; v2 memory.max, v1
// memory/.../memory.limit_in_bytes), each cgroup's parents included; 0 when none is set.
std::uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& root);

// 2^k as a byte count multiplier (exact for every k a state or table can have).
inline long double entries(std::uint64_t k) {
    return k < 16384 ? static_cast<long double>(std::ldexp(1.0, static_cast<int>(k))) : 1e4000L;
}

}  // namespace tamarin::sim
