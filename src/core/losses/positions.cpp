#include "core/losses/positions.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vcore::losses {

namespace {

constexpr int kBlock = static_cast<int>(kPositionBlock);

// Eight doubles, and eight 64-bit masks or integers, as the compiler's vector
// types: plain arithmetic on them becomes vector code (AVX-512 or AVX2 where
// present); every lane is computed on its own, so the width does not change
// a value.
constexpr int kLanes = 8;
typedef double Doubles __attribute__((vector_size(8 * kLanes)));
typedef std::int64_t Words __attribute__((vector_size(8 * kLanes)));

// tanh of a whole block without branches: an odd Taylor polynomial (to z^21)
// below 0.25 in size, else 1 - 2 / (exp(2|z|) + 1) with exp as 2^k
// times a degree-13 polynomial of the reduced argument (|z| is capped at 20,
// where tanh is 1 in double precision); the sign of z; missing stays missing.
__attribute__((target_clones("avx512f", "avx2", "default"))) void tanh_block(const double* zp, double* out) {
    const Words sign_bit = Words{} + INT64_MIN;
    for (int i = 0; i < kBlock; i += kLanes) {
        Doubles z;
        std::memcpy(&z, zp + i, sizeof z);
        Doubles a = (Doubles)((Words)z & ~sign_bit);
        Words below_cap = a < 20.0;
        Doubles x = 2.0 * (Doubles)(((Words)a & below_cap) | ((Words)(Doubles{} + 20.0) & ~below_cap));
        Doubles kd = x * 0x1.71547652b82fep0 + 0x1.8p52;
        Words k = (Words)kd;
        kd -= 0x1.8p52;
        Doubles r = x - kd * 0x1.62e42fefa39efp-1;
        r = r - kd * 0x1.abc9e3b39803fp-56;
        Doubles p = Doubles{} + 1.0 / 6227020800.0;
        p = p * r + 1.0 / 479001600.0;
        p = p * r + 1.0 / 39916800.0;
        p = p * r + 1.0 / 3628800.0;
        p = p * r + 1.0 / 362880.0;
        p = p * r + 1.0 / 40320.0;
        p = p * r + 1.0 / 5040.0;
        p = p * r + 1.0 / 720.0;
        p = p * r + 1.0 / 120.0;
        p = p * r + 1.0 / 24.0;
        p = p * r + 1.0 / 6.0;
        p = p * r + 0.5;
        p = p * r + 1.0;
        p = p * r + 1.0;
        Doubles e = p * (Doubles)((k + 1023) << 52);
        Doubles large = 1.0 - 2.0 / (e + 1.0);
        Doubles a2 = a * a;
        Doubles q = Doubles{} + 18888466084.0 / 194896477400625.0;
        q = q * a2 - 443861162.0 / 1856156927625.0;
        q = q * a2 + 6404582.0 / 10854718875.0;
        q = q * a2 - 929569.0 / 638512875.0;
        q = q * a2 + 21844.0 / 6081075.0;
        q = q * a2 - 1382.0 / 155925.0;
        q = q * a2 + 62.0 / 2835.0;
        q = q * a2 - 17.0 / 315.0;
        q = q * a2 + 2.0 / 15.0;
        q = q * a2 - 1.0 / 3.0;
        Doubles small = a + a * (a2 * q);
        Words is_small = a < 0.25;
        Words v = ((Words)small & is_small) | ((Words)large & ~is_small);
        v |= (Words)z & sign_bit;
        Words missing = z != z;
        v = ((Words)z & missing) | (v & ~missing);
        std::memcpy(out + i, &v, sizeof v);
    }
}

}  // namespace

void soft_position_block(Outputs x, double sensitivity, std::ptrdiff_t n, std::ptrdiff_t b, double* out) {
    const std::ptrdiff_t lo = b * kBlock;
    if (lo + kBlock <= n) {
        double z[kBlock];
        const double* p = x.p + lo * x.row_stride;
        if (x.row_stride == 1)
            for (int j = 0; j < kBlock; ++j) z[j] = sensitivity * p[j];
        else
            for (int j = 0; j < kBlock; ++j) z[j] = sensitivity * p[j * x.row_stride];
        tanh_block(z, out);
        return;
    }
    for (std::ptrdiff_t i = lo; i < n; ++i) out[i - lo] = std::tanh(sensitivity * x.p[i * x.row_stride]);
}

}  // namespace vcore::losses
