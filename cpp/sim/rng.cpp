#include "rng.hpp"

#include <cmath>
#include <mutex>
#include <random>

namespace tamarin::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

struct Source {
    std::mutex mutex;
    std::uint64_t state;
    Source() {
        std::random_device rd;
        state = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }
};

Source& source() {
    static Source s;
    return s;
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
    for (auto& w : s_) w = splitmix64(seed);
}

Rng::result_type Rng::operator()() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

namespace {

// Trials up to which a binomial is drawn directly (below: by inversion or BTRD in double
// precision, whose acceptance test then errs by well under 1e-6); more are first halved.
constexpr std::uint64_t kDirectTrials = std::uint64_t{1} << 32;

double open_uniform(Rng& rng) { return (static_cast<double>(rng() >> 11) + 0.5) * 0x1.0p-53; }  // (0, 1)

// Standard normal variates, two at a time (Marsaglia's polar method).
class Normals {
  public:
    explicit Normals(Rng& rng) : rng_(rng) {}
    double operator()() {
        if (have_spare_) {
            have_spare_ = false;
            return spare_;
        }
        for (;;) {
            const double u = 2 * open_uniform(rng_) - 1, v = 2 * open_uniform(rng_) - 1, s = u * u + v * v;
            if (s >= 1 || s == 0) continue;
            const double m = std::sqrt(-2 * std::log(s) / s);
            spare_ = v * m;
            have_spare_ = true;
            return u * m;
        }
    }

  private:
    Rng& rng_;
    bool have_spare_ = false;
    double spare_ = 0;
};

// Gamma(a), a >= 1, by Marsaglia and Tsang's method: accept d v, v = (1 + w)^3, w = c x, when
// log u < t = x^2/2 + d (1 - v + log v).  For large a, t is a difference of nearly equal
// terms; with 9 d c^2 = 1 it equals -x^4 / (108 d) * S, S = sum_{j>=0} (-1)^j 4 w^j / (4 + j),
// summed so when w is small (then 0 < S < 8/7).  As log u <= u - 1, u < 1 + t accepts without
// the logarithm, and u < 1 - 2 x^4 / (108 d) without the sum.
long double gamma_variate(Rng& rng, Normals& normal, long double a) {
    const long double d = a - 1.0L / 3;
    const double c = 1 / std::sqrt(9 * static_cast<double>(d)), scale = 1 / (108 * static_cast<double>(d));
    for (;;) {
        const double x = normal();
        const long double w = c * x;
        if (w <= -1) continue;
        const double u = open_uniform(rng);
        double t;
        if (std::fabs(w) < 0.125L) {
            const double x4 = x * x * x * x * scale;
            if (u < 1 - 2 * x4) return d * (1 + w) * (1 + w) * (1 + w);
            const double wd = static_cast<double>(w);
            double power = 1, sum = 0;
            for (int j = 0; j < 40 && std::fabs(power) > 1e-18; ++j, power *= -wd) sum += 4 * power / (4 + j);
            t = -x4 * sum;
        } else {
            const long double v = (1 + w) * (1 + w) * (1 + w);
            t = static_cast<double>(x * x / 2 + d * (1 - v + std::log(v)));
        }
        if (u < 1 + t || std::log(u) < t) return d * (1 + w) * (1 + w) * (1 + w);
    }
}

// log k! - ((k + 1/2) log(k + 1) - (k + 1) + log(2 pi) / 2): the error of Stirling's formula.
double stirling_error(double k) {
    static constexpr double table[10] = {0.08106146679532726, 0.04134069595540929, 0.02767792568499834,
                                         0.02079067210376509, 0.01664469118982119, 0.01387612882307075,
                                         0.01189670994589177, 0.01041126526197209, 0.009255462182712733,
                                         0.008330563433362871};
    if (k < 10) return table[static_cast<int>(k)];
    const double k1 = k + 1, k2 = k1 * k1;
    return (1.0 / 12 - (1.0 / 360 - 1.0 / 1260 / k2) / k2) / k1;
}

// Binomial(n, p), p <= 1/2, n p < 10: inversion, adding up the probabilities from k = 0.  Should
// rounding leave the uniform above every term, it is drawn again.
std::uint64_t binomial_inversion(Rng& rng, std::uint64_t n, double p) {
    const double s = p / (1 - p), a = (static_cast<double>(n) + 1) * s;
    const double p0 = std::exp(static_cast<double>(n) * std::log1p(-p));
    for (;;) {
        double u = rng.uniform(), pk = p0;
        std::uint64_t k = 0;
        while (u > pk && pk > 0 && k < n) {
            u -= pk;
            ++k;
            pk *= a / static_cast<double>(k) - s;
        }
        if (u <= pk) return k;
    }
}

// Binomial(n, p), p <= 1/2, n p >= 10: Hormann's transformed rejection with decomposition (BTRD).
std::uint64_t binomial_btrd(Rng& rng, std::uint64_t trials, double p) {
    const double n = static_cast<double>(trials), q = 1 - p;
    const double m = std::floor((n + 1) * p), r = p / q, nr = (n + 1) * r, npq = n * p * q;
    const double spq = std::sqrt(npq), b = 1.15 + 2.53 * spq, a = -0.0873 + 0.0248 * b + 0.01 * p,
                 c = n * p + 0.5;
    const double alpha = (2.83 + 5.1 / b) * spq, vr = 0.92 - 4.2 / b, urvr = 0.86 * vr;
    const double nm = n - m + 1;
    const double h = (m + 0.5) * std::log((m + 1) / (r * nm)) + stirling_error(m) + stirling_error(n - m);
    for (;;) {
        double v = open_uniform(rng), u;
        if (v <= urvr) {  // inside the hat's central box: accepted at once
            u = v / vr - 0.43;
            const double k = std::floor((2 * a / (0.5 - std::fabs(u)) + b) * u + c);
            if (k >= 0 && k <= n) return static_cast<std::uint64_t>(k);
            continue;
        }
        if (v >= vr) {
            u = open_uniform(rng) - 0.5;
        } else {
            u = v / vr - 0.93;
            u = (u < 0 ? -0.5 : 0.5) - u;
            v = open_uniform(rng) * vr;
        }
        const double us = 0.5 - std::fabs(u);
        const double k = std::floor((2 * a / us + b) * u + c);
        if (k < 0 || k > n) continue;
        v *= alpha / (a / (us * us) + b);
        const double km = std::fabs(k - m);
        if (km <= 15) {  // f(k) / f(m) by the recurrence of the probabilities
            double f = 1;
            if (m < k) {
                for (double i = m + 1; i <= k; ++i) f *= nr / i - r;
            } else {
                for (double i = k + 1; i <= m; ++i) v *= nr / i - r;
            }
            if (v <= f) return static_cast<std::uint64_t>(k);
            continue;
        }
        v = std::log(v);  // squeeze, then the exact test with Stirling's errors
        const double rho = (km / npq) * (((km / 3 + 0.625) * km + 1.0 / 6) / npq + 0.5);
        const double t = -km * km / (2 * npq);
        if (v < t - rho) return static_cast<std::uint64_t>(k);
        if (v > t + rho) continue;
        const double nk = n - k + 1;
        if (v <= h + (n + 1) * std::log1p((k - m) / nk) + (k + 0.5) * std::log(nk * r / (k + 1)) -
                     stirling_error(k) - stirling_error(n - k))
            return static_cast<std::uint64_t>(k);
    }
}

}  // namespace

std::uint64_t binomial(Rng& rng, std::uint64_t n, double p) {
    if (n == 0 || !(p > 0)) return 0;
    if (!(p < 1)) return n;
    // Knuth's halving by order statistics: of n uniforms, the i-th smallest u ~ Beta(i, n+1-i).
    // When u < q, those i trials succeed and the other n - i, uniform on (u, 1), succeed with
    // probability (q - u) / (1 - u); otherwise the i - 1 below u, uniform on (0, u), succeed
    // with probability q / u.  Long double keeps q - u exact enough near q.
    std::uint64_t successes = 0;
    long double q = p;
    Normals normal(rng);
    while (n > kDirectTrials) {
        const std::uint64_t i = n / 2 + 1;
        const long double ga = gamma_variate(rng, normal, static_cast<long double>(i));
        const long double gb = gamma_variate(rng, normal, static_cast<long double>(n + 1 - i));
        const long double u = ga / (ga + gb);
        if (u < q) {
            successes += i;
            n -= i;
            q = (q - u) / (1 - u);
        } else {
            n = i - 1;
            q /= u;
        }
    }
    // The draw itself for p <= 1/2; the complement counts the failures.
    const bool failures = q > 0.5L;
    const double pd = static_cast<double>(failures ? 1 - q : q);
    const std::uint64_t k =
        static_cast<double>(n) * pd < 10 ? binomial_inversion(rng, n, pd) : binomial_btrd(rng, n, pd);
    return successes + (failures ? n - k : k);
}

void seed_framework_rng(std::uint64_t seed) {
    Source& s = source();
    std::lock_guard lock(s.mutex);
    s.state = seed;
}

std::uint64_t next_run_seed() {
    Source& s = source();
    std::lock_guard lock(s.mutex);
    return splitmix64(s.state);
}

}  // namespace tamarin::sim
