// Function multiversioning for the few loops that gain from wide vector registers.
//
// The core is built for the baseline x86-64 instruction set, so that the package runs on any x86-64
// machine. A function marked VEXIL_VECTOR_CLONES is compiled once more for AVX2 and once for AVX-512, and
// the loader picks the widest version the processor supports. The results are the same doubles in every
// version: each lane does the scalar operation, and the core is compiled with -ffp-contract=off, so no
// version fuses a multiply and an add (which would change the last bit of results that must match numpy's).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define VEXIL_VECTOR_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define VEXIL_VECTOR_CLONES
#endif
