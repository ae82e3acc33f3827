// Included by the stage-1 comparing fuzz targets: every aarch64 CPU has NEON, so an aarch64
// build without it would compare nothing and must not pass for a run.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "parser/stage1.h"

#if defined(__aarch64__)
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!marlune::parser::impl_supported(marlune::parser::Impl::Neon)) {
        std::fprintf(stderr, "this aarch64 build has no NEON stage 1\n");
        std::abort();
    }
    return 0;
}
#endif
