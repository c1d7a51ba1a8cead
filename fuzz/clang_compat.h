// SPDX-License-Identifier: BSD-2-Clause
// Force-included into core/sha256.cpp for the fuzz build only: clang 14's
// __builtin_cpu_supports does not know the "sha" feature, so answer that one
// from CPUID (leaf 7, EBX bit 29) and answer the few others it uses.
#pragma once

#if defined(__clang__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <cstring>

static inline int ulvar_fuzz_cpu_supports_sha() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
    return (b >> 29) & 1;
}

// Names this shim does not know answer "no", which only ever selects the
// portable code path.
static inline int ulvar_fuzz_cpu_supports(const char* feature) {
    if (std::strcmp(feature, "sha") == 0) return ulvar_fuzz_cpu_supports_sha();
    if (std::strcmp(feature, "sse4.1") == 0) return __builtin_cpu_supports("sse4.1");
    if (std::strcmp(feature, "ssse3") == 0) return __builtin_cpu_supports("ssse3");
    if (std::strcmp(feature, "avx2") == 0) return __builtin_cpu_supports("avx2");
    if (std::strcmp(feature, "pclmul") == 0) return __builtin_cpu_supports("pclmul");
    return 0;
}

#define __builtin_cpu_supports(feature) ulvar_fuzz_cpu_supports(feature)
#endif
