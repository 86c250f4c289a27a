#include "sim/cable.h"

#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Slicing by sixteen: table[0] is the byte-wise table; table[k][n] is the CRC of byte n
// followed by k zero bytes, so sixteen bytes are folded in with sixteen independent
// look-ups at once (16 KiB of tables, which stay in the first-level cache).
constexpr size_t crc_slices = 16;
using CrcTables = std::array<std::array<uint32_t, 256>, crc_slices>;

constexpr CrcTables make_crc_tables() {
    CrcTables t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < crc_slices; ++k)
        for (uint32_t n = 0; n < 256; ++n) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr CrcTables crc_tables = make_crc_tables();

uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The CRC register (neither inverted on entry nor on exit) over n bytes, by the tables.
uint32_t crc_by_tables(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = crc_tables;
    for (; n >= crc_slices; n -= crc_slices, p += crc_slices) {
        const uint32_t a = crc ^ load_le32(p);
        const uint32_t b = load_le32(p + 4);
        const uint32_t c = load_le32(p + 8);
        const uint32_t d = load_le32(p + 12);
        crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    }
    for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
[[gnu::target("pclmul,sse4.1")]] inline __m128i load(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x's two halves carried forward over the distance k stands for, and data added.
[[gnu::target("pclmul,sse4.1")]] inline __m128i fold(__m128i x, __m128i k, __m128i data) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                         data);
}

// Folding with carry-less multiplication, where the processor has it: the message is
// folded 64 bytes at a time into four 128-bit remainders, those into one, and that is
// reduced to 32 bits (Barrett). The constants are the powers of x, modulo the
// bit-reflected polynomial, that carry a remainder over each folding distance, and the
// polynomial with its Barrett quotient. n is at least 64 and a multiple of 16; the
// register goes in and comes out as crc_by_tables keeps it. The tests compare the whole
// function with the bitwise definition at lengths either side of 64, so both paths.
[[gnu::target("pclmul,sse4.1")]] uint32_t crc_by_folding(uint32_t crc, const uint8_t* p, size_t n) {
    const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i poly_mu = _mm_set_epi64x(0x1f7011641, 0x1db710641);
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    for (p += 64, n -= 64; n >= 64; p += 64, n -= 64) {
        x1 = fold(x1, k1k2, load(p));
        x2 = fold(x2, k1k2, load(p + 16));
        x3 = fold(x3, k1k2, load(p + 32));
        x4 = fold(x4, k1k2, load(p + 48));
    }
    x1 = fold(x1, k3k4, x2);
    x1 = fold(x1, k3k4, x3);
    x1 = fold(x1, k3k4, x4);
    for (; n >= 16; p += 16, n -= 16) x1 = fold(x1, k3k4, load(p));
    // 128 bits to 64 (with 32 zero bits appended), then to 32, then the reduction.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(k3k4, x1, 0x01));
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 4), _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00));
    __m128i t = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly_mu, 0x10), low32);
    t = _mm_clmulepi64_si128(t, poly_mu, 0x00);
    return uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool processor_folds() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

const bool can_fold = processor_folds();
#endif

}   // namespace

uint32_t ethernet_crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
#if defined(__x86_64__)
    if (can_fold && n >= 64) {
        const size_t folded = n & ~size_t{15};
        crc = crc_by_folding(crc, p, folded);
        p += folded;
        n -= folded;
    }
#endif
    return crc_by_tables(crc, p, n) ^ 0xFFFFFFFFu;
}

std::unique_ptr<Cable> make_cable(CableKind kind) {
    if (kind == CableKind::Plug) return std::make_unique<PlugCable>();
    return std::make_unique<NoCable>();
}
