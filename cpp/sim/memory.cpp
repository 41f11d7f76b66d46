#include "memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace tamarin::sim {

namespace {

// A decimal number, or 0 when the text is not one (or it is 2^62 or more).
std::uint64_t read_number(const std::string& word) {
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return 0;
    try {
        const unsigned long long v = std::stoull(word);
        return v >= (std::uint64_t{1} << 62) ? 0 : static_cast<std::uint64_t>(v);
    } catch (const std::exception&) {
        return 0;
    }
}

// The number in a cgroup limit file; 0 when the file is missing or says there is no limit ("max",
// or v1's huge page-rounded maximum).
std::uint64_t read_limit(const std::string& file) {
    std::ifstream in(file);
    std::string word;
    if (!(in >> word) || word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return 0;
    try {
        const unsigned long long v = std::stoull(word);
        return v >= (std::uint64_t{1} << 62) ? 0 : static_cast<std::uint64_t>(v);
    } catch (const std::exception&) {
        return 0;
    }
}

// The machine's physical memory and the memory this process may use: the physical memory, or
// less when a cgroup limit (a container's, or systemd's MemoryMax) is lower.  Read once.
struct Memory {
    long double physical = 0, usable = 0;
};

const Memory& memory() {
    static const Memory m = [] {
        Memory r;
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && page > 0)
            r.physical = static_cast<long double>(pages) * static_cast<long double>(page);
        r.usable = r.physical;
        std::ifstream in("/proc/self/cgroup");
        std::stringstream text;
        text << in.rdbuf();
        if (const std::uint64_t limit = cgroup_memory_limit(text.str(), "/sys/fs/cgroup"))
            if (r.usable == 0 || static_cast<long double>(limit) < r.usable)
                r.usable = static_cast<long double>(limit);
        // Test hook: a lower limit in bytes, taken as a cgroup's would be, so that the tests see
        // refusals without filling the machine first.
        if (const char* env = std::getenv("TAMARIN_TEST_MEMORY_LIMIT")) {
            const std::uint64_t limit = read_number(env);
            if (limit && (r.usable == 0 || static_cast<long double>(limit) < r.usable))
                r.usable = static_cast<long double>(limit);
        }
        return r;
    }();
    return m;
}

}  // namespace

std::uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& root) {
    std::uint64_t lowest = 0;
    auto consider = [&](const std::string& base, const std::string& path, const char* file) {
        // The limits of the process's own cgroup and of every cgroup above it all apply.  Inside
        // a container the hierarchy may be mounted from the container's own cgroup, so that the
        // listed path does not exist below `base`: its parents, up to `base` itself, still do.
        // path[0, len) is the cgroup looked at; len 1 ("/") is the mount's own.
        for (std::size_t len = path.size();;) {
            std::string where = base;
            if (len > 1) where.append(path, 0, len);
            where.append("/").append(file);
            const std::uint64_t v = read_limit(where);
            if (v && (!lowest || v < lowest)) lowest = v;
            if (len <= 1) break;
            len = std::max<std::size_t>(path.find_last_of('/', len - 1), 1);
        }
    };
    std::istringstream lines(proc_cgroup);
    for (std::string line; std::getline(lines, line);) {
        // "hierarchy-id:controllers:path"; v2 is "0::path", v1 lists its controllers.
        const auto a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (path.empty() || path[0] != '/') continue;
        if (id == "0" && controllers.empty()) {
            consider(root, path, "memory.max");
            consider(root + "/unified", path, "memory.max");
        } else {
            std::istringstream names(controllers);
            for (std::string name; std::getline(names, name, ',');)
                if (name == "memory") consider(root + "/memory", path, "memory.limit_in_bytes");
        }
    }
    return lowest;
}

void check_memory(long double bytes, const std::string& what) {
    auto gib = [](long double b) {
        std::string s = std::to_string(static_cast<double>(b / (1024.0L * 1024 * 1024)));
        return s.substr(0, s.find('.') + 2) + " GiB";
    };
    const long double have = memory().usable;
    if (have > 0 && bytes > have * 0.9L)
        throw StateTooLarge(
            what + " needs " + gib(bytes) + ", more than " +
            (have < memory().physical ? "the memory this process may use (" : "this machine's memory (") +
            gib(have) + ")");
}

void check_state_size(std::uint64_t num_qubits) {
    if (num_qubits > static_cast<std::uint64_t>(kMaxStateQubits))
        throw StateTooLarge("a state of " + std::to_string(num_qubits) +
                            " qubits is too large to simulate (at most " + std::to_string(kMaxStateQubits) +
                            " qubits)");
    check_memory(sizeof(cplx) * entries(num_qubits), "a state of " + std::to_string(num_qubits) + " qubits");
}

}  // namespace tamarin::sim
