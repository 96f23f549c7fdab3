#pragma once
// What the processor running us supports, asked once per process. Hot kernels
// pick their instruction-set variant with these, so one build runs well on any
// x86-64 machine; every variant computes the same bits.
//
// The environment variable DIZIDODA_CPU caps what is reported, for measuring
// and testing the narrower variants on a wider machine: "avx2" hides AVX-512,
// "sse4.1" hides AVX2, FMA and above, "sse2" hides everything past the x86-64
// base, "avx512" hides nothing; any case. It never claims an instruction set
// the processor lacks. Another value caps nothing and is reported once on
// stderr.

namespace base::cpu {

bool has_sse41() noexcept;
bool has_avx2() noexcept;
// Fused multiply-add on 128- and 256-bit vectors (every AVX2 processor made so
// far has it, but the two are separate features).
bool has_fma() noexcept;
bool has_avx512f() noexcept;

}  // namespace base::cpu
