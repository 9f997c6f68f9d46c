#pragma once

#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: say which, then abort so libFuzzer keeps the
// input as a crash artifact.
#define FUZZ_CHECK(condition, what)                                                                \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "property broken: %s (%s, %s:%d)\n", what, #condition, __FILE__,  \
                         __LINE__);                                                                \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)
