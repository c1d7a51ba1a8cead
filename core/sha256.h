// SPDX-License-Identifier: BSD-2-Clause
// SHA-256 (FIPS 180-4) of whole buffers or of data fed in pieces.
//
// Two compression functions exist: one using the x86 SHA extensions and a
// portable one.  The first use picks the SHA extensions when the CPU has
// them and they reproduce a known digest; the choice then holds for the run.
//
// Result convention of the core layer (see core/base.h): 0 for success
// and -1 for failure, further outcomes named beside the function, ULVAR_EXIT_*
// from what ends a command's set-up.
#pragma once

#include <cstddef>
#include <cstdint>

struct ulvar_sha256_ctx {
    uint32_t state[8];
    uint64_t bits;      // message bits already compressed
    uint8_t block[64];  // pending bytes of the current block
    uint32_t fill;      // bytes pending in block, 0..63
};

// Digest of n bytes into digest (32 bytes).  No allocation.
void ulvar_sha256(const void* bytes, uint64_t n, uint8_t* digest);
void ulvar_sha256_init(ulvar_sha256_ctx* ctx);
void ulvar_sha256_update(ulvar_sha256_ctx* ctx, const void* bytes, uint64_t n);
// Writes the digest; the context must be initialised again before reuse.
void ulvar_sha256_final(ulvar_sha256_ctx* ctx, uint8_t* digest);

// Which compression function the digest functions use.
enum ulvar_sha256_impl {
    ULVAR_SHA256_AUTO = 0,      // the fastest available (default)
    ULVAR_SHA256_PORTABLE = 1,
    ULVAR_SHA256_SHANI = 2,
};
// 1 when the CPU offers the SHA extensions (and SSE4.1) and they agree with
// the portable path on a known answer.
int ulvar_sha256_shani_available();
// Forces one compression function, for tests and benchmarks.  Returns -1
// (and changes nothing) when SHA-NI is asked for but unavailable.
int ulvar_sha256_select(ulvar_sha256_impl impl);
