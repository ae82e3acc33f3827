// Stage-1 throughput per implementation: bench/stage1_speed.sh [FILE...]
// Prints GB/s (10^9 bytes per second) of the best of several timed rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "parser/stage1.h"

using namespace marlune::parser;

// Times scan() over each file named on the command line, once per x86-64 implementation that
// set_impl accepts. The text is copied in front of 64 spaces, and every pass fills the same index.
// An unreadable file ends the run with status 2 and a failed scan with status 1.
int main(int argc, char** argv) {
    for (int a = 1; a < argc; ++a) {
        std::ifstream in(argv[a], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            return 2;
        }
        const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<uint8_t> padded(doc.size() + 64, ' ');
        std::memcpy(padded.data(), doc.data(), doc.size());
        marlune::parser::Offsets index;
        index.reserve(doc.size() / 8);

        std::printf("%s (%zu bytes)\n", argv[a], doc.size());
        for (Impl impl : {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512}) {
            if (!set_impl(impl)) {
                std::printf("  %-7s not supported by this CPU\n", impl_name(impl));
                continue;
            }
            // About 0.2 s per round, whatever the speed.
            size_t reps = 1;
            double best = 1e30;
            for (int round = 0; round < 8; ++round) {
                const auto t0 = std::chrono::steady_clock::now();
                for (size_t r = 0; r < reps; ++r) {
                    // Each pass starts from an empty index, so the count printed below is that of
                    // one pass.
                    index.clear();
                    if (scan(padded.data(), doc.size(), index) != ScanError::None) {
                        std::fprintf(stderr, "%s: scan failed\n", impl_name(impl));
                        return 1;
                    }
                }
                const double s =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / reps;
                // Round 0 makes a single pass and only sizes the next round; its time is not a
                // candidate for the best.
                if (round > 0) best = std::min(best, s);
                // A pass of 0.5 ms gives about 400 repetitions; one slower than 0.2 s would give
                // 0, which is raised to 1.
                reps = std::max<size_t>(1, static_cast<size_t>(0.2 / s));
            }
            std::printf("  %-7s %6.2f GB/s  (%zu offsets)\n", impl_name(impl), doc.size() / best / 1e9,
                        index.size());
        }
    }
    return 0;
}
