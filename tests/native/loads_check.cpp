// Drives parse_document without Python, for what loads cannot show cheaply.
//
//   loads_check entries [--window N] FILE...
//                                 per file: "error KIND OFFSET", or one line per entry; with
//                                 stage 1 run N bytes at a time (default: all at once)
//   loads_check too-large         a length past 4 GiB is refused before a byte is read
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "parser/parser.h"

using namespace marlune::parser;

namespace {

void print_entry(const Entry& e) {
    switch (e.kind) {
    case EntryKind::Text:
        std::printf("text %u %u %.*s\n", e.count, e.ascii, static_cast<int>(e.count), e.text);
        break;
    case EntryKind::Object: std::printf("object %u %llu\n", e.count, static_cast<unsigned long long>(e.subtree)); break;
    case EntryKind::Array: std::printf("array %u %llu\n", e.count, static_cast<unsigned long long>(e.subtree)); break;
    case EntryKind::Int64: std::printf("int64 %lld\n", static_cast<long long>(e.i)); break;
    case EntryKind::Uint64: std::printf("uint64 %llu\n", static_cast<unsigned long long>(e.u)); break;
    case EntryKind::Float64: std::printf("float64 %.17g\n", e.d); break;
    case EntryKind::True: std::printf("true\n"); break;
    case EntryKind::False: std::printf("false\n"); break;
    case EntryKind::Null: std::printf("null\n"); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "too-large") == 0) {
        Buffers buffers;
        const uint8_t byte = '[';  // the only byte there is: nothing past it may be read
        const ParseError err = parse_document(&byte, (size_t{1} << 32) + 1, buffers);
        std::printf("%s %zu\n", kind_name(err.kind), err.offset);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "entries") == 0) {
        Buffers buffers;  // one set for every file: reuse is part of the test
        int first = 2;
        size_t window = 0;
        if (argc >= 4 && std::strcmp(argv[2], "--window") == 0) {
            window = std::strtoull(argv[3], nullptr, 10);
            first = 4;
        }
        for (int i = first; i < argc; ++i) {
            std::ifstream f(argv[i], std::ios::binary);
            const std::string doc((std::istreambuf_iterator<char>(f)), {});
            // exactly the document's bytes in a block of their own, so that sanitizers see a
            // read past them
            std::unique_ptr<uint8_t[]> copy(new uint8_t[doc.size()]);
            std::memcpy(copy.get(), doc.data(), doc.size());
            const ParseError err = parse_document(copy.get(), doc.size(), buffers, window);
            if (err.kind != ParseErrorKind::None) {
                std::printf("error %s %zu\n", kind_name(err.kind), err.offset);
            } else {
                for (size_t k = 0; k < buffers.entries.size(); ++k) print_entry(buffers.entries[k]);
            }
            std::printf("--\n");
        }
        return 0;
    }
    std::fprintf(stderr, "usage: check entries [--window N] FILE... | check too-large\n");
    return 2;
}
