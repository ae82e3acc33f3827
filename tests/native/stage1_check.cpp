// Runs every stage-1 implementation the CPU has on each input, on the whole of it and window
// by window, and requires the index and the error of the scalar reference.
//
//   stage1_check [--print] FILE...   one line per file with --print: the error, then the offsets
//   stage1_check --random COUNT SEED random JSON-like documents of 0 to 300 bytes
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "parser/stage1.h"

using namespace marlune::parser;

namespace {

const char* error_name(ScanError e) {
    switch (e) {
    case ScanError::None:
        return "none";
    case ScanError::OpenString:
        return "open_string";
    case ScanError::ControlInString:
        return "control_in_string";
    case ScanError::BadUtf8:
        return "bad_utf8";
    }
    return "?";
}

struct Result {
    ScanError error;
    marlune::parser::Offsets index;
};

// Entries already in the index must be kept: the scan appends.
constexpr uint32_t PREFIX[] = {7, 0xFFFFFFFFu, 0};

Result run(Impl impl, const std::string& doc) {
    // Exactly 64 bytes of padding, in a block of its own, so sanitizers see over-reads.
    std::unique_ptr<uint8_t[]> padded(new uint8_t[doc.size() + 64]);
    std::memcpy(padded.get(), doc.data(), doc.size());
    std::memset(padded.get() + doc.size(), ' ', 64);
    Result r;
    r.index.assign(std::begin(PREFIX), std::end(PREFIX));
    set_impl(impl);
    r.error = scan(padded.get(), doc.size(), r.index);
    if (r.index.size() < 3 || !std::equal(std::begin(PREFIX), std::end(PREFIX), r.index.begin())) {
        std::fprintf(stderr, "%s: entries before the scan were lost\n", impl_name(impl));
        std::exit(1);
    }
    r.index.erase(r.index.begin(), r.index.begin() + 3);
    return r;
}

// The same document scanned window by window (window bytes at a time, the last window up to
// 64 bytes longer, as loads takes them; 0: all at once) must give the whole scan's index and
// error. Padded, the document is followed by the 64 spaces the scanner may then read, and
// by nothing else.
Result run_windows(Impl impl, const std::string& doc, size_t window, bool padded) {
    const size_t room = doc.size() + (padded ? 64 : 0);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[room]);
    std::memcpy(exact.get(), doc.data(), doc.size());
    std::memset(exact.get() + doc.size(), ' ', room - doc.size());
    set_impl(impl);
    Scanner scanner(padded);
    Result r;
    size_t at = 0;
    do {
        const size_t to = window == 0 || doc.size() - at <= window + 64 ? doc.size() : at + window;
        scanner.window(exact.get(), doc.size(), at, to, r.index);
        at = to;
    } while (at < doc.size());
    r.error = scanner.result();
    return r;
}

std::vector<Impl> available() {
    std::vector<Impl> impls;
    for (Impl impl : {Impl::Scalar, Impl::Sse42, Impl::Avx2, Impl::Avx512, Impl::Neon})
        if (set_impl(impl)) impls.push_back(impl);
    return impls;
}

// Compares every implementation with the scalar one; returns the scalar result.
bool agree(const std::vector<Impl>& impls, const std::string& doc, const std::string& name,
           Result& reference) {
    reference = run(Impl::Scalar, doc);
    bool ok = true;
    for (Impl impl : impls) {
        for (bool padded : {false, true})
            for (size_t window : {0, 64, 128, 320}) {
                if (window && doc.size() <= window) break;
                const Result r = run_windows(impl, doc, window, padded);
                if (r.error == reference.error && r.index == reference.index) continue;
                ok = false;
                std::fprintf(stderr,
                             "MISMATCH %s: %s over windows of %zu%s gives %s with %zu offsets, scalar %s with %zu\n",
                             name.c_str(), impl_name(impl), window, padded ? ", padded," : "",
                             error_name(r.error), r.index.size(), error_name(reference.error),
                             reference.index.size());
            }
        if (impl == Impl::Scalar) continue;
        Result r = run(impl, doc);
        if (r.error == reference.error && (r.error != ScanError::None || r.index == reference.index))
            continue;
        ok = false;
        std::fprintf(stderr, "MISMATCH %s: %s gives %s with %zu offsets, scalar %s with %zu\n",
                     name.c_str(), impl_name(impl), error_name(r.error), r.index.size(),
                     error_name(reference.error), reference.index.size());
        for (size_t i = 0; i < r.index.size() && i < reference.index.size(); ++i)
            if (r.index[i] != reference.index[i]) {
                std::fprintf(stderr, "  first difference at entry %zu: %u vs %u\n", i,
                             r.index[i], reference.index[i]);
                break;
            }
    }
    return ok;
}

std::string random_doc(std::mt19937_64& rng) {
    // Mostly pieces that keep the text valid, so that the index is compared and not just
    // the error; the rest break it in every way stage 1 checks.
    static const char* const valid[] = {
        "\"ab\"", "\"\\\"x\"", "\"\\\\\"", "\"\xc3\xa9\\u00e9\"", "{", "}", "[", "]", ":", ",", " ",
        "  ", "\t", "\n", "\r", "1", "-2.5e3", "true", "null", "\xc3\xa9", "\xe2\x82\xac",
        "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xed\x9f\xbf", "\xee\x80\x80", "\x7f"};
    static const char* const faulty[] = {
        "\"", "\\", "\\\\", "\\\"", "\x01", "\x1f", "\xc3", "\xe2\x82", "\xf0\x9f", "\x80", "\xc0\x80",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff", "\xe0\x80\x80", "\xf0\x80\x80\x80", "\xf5\x80"};
    const size_t target = rng() % 301;
    std::string doc;
    while (doc.size() < target)
        doc += rng() % 100 < 96 ? valid[rng() % std::size(valid)] : faulty[rng() % std::size(faulty)];
    if (rng() % 2) doc.resize(target);
    return doc;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Impl> impls = available();
    Result ref;
    int failures = 0;
    if (argc == 4 && std::strcmp(argv[1], "--random") == 0) {
        const long count = std::atol(argv[2]);
        std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
        long valid = 0;
        for (long i = 0; i < count; ++i) {
            if (!agree(impls, random_doc(rng), "random #" + std::to_string(i), ref)) ++failures;
            valid += ref.error == ScanError::None;
        }
        std::printf("%ld random documents (%ld without faults), %d mismatches\n", count, valid, failures);
        return failures != 0;
    }
    bool print = false;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--print") == 0) {
            print = true;
            continue;
        }
        std::ifstream in(argv[a], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            return 2;
        }
        const std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!agree(impls, doc, argv[a], ref)) ++failures;
        if (print) {
            std::printf("%s", error_name(ref.error));
            for (uint32_t off : ref.index) std::printf(" %u", off);
            std::printf("\n");
        }
    }
    return failures != 0;
}
