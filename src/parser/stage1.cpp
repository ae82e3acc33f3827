// Stage 1 dispatch: the implementation is picked from the CPU once, on first use, at or
// below the level MARLUNE_ISA allows.
#include <algorithm>
#include <atomic>

#include "cpu.h"
#include "parser/stage1_impl.h"
#include "parser/stage1_tables.h"

namespace marlune::parser {
namespace {

// Answers for the CPU and the build only: an implementation compiled out by its macro reaches the
// default case and gives false. The MARLUNE_ISA limit is applied separately, in best_impl.
bool cpu_has(Impl impl) {
    [[maybe_unused]] const cpu::Features& f = cpu::features();
    switch (impl) {
    case Impl::Scalar:
        return true;
#ifdef MARLUNE_STAGE1_X86
    case Impl::Sse42:
        return f.sse42 && f.pclmul && f.popcnt;
    case Impl::Avx2:
        return f.avx2 && f.pclmul && f.bmi1 && f.bmi2 && f.popcnt;
    case Impl::Avx512:
        // The AVX2 requirements are included because the AVX-512 vector type still uses the BMI1
        // trailing-zero count and the carry-less multiplication.
        return f.avx512f && f.avx512bw && f.avx512vbmi2 && cpu_has(Impl::Avx2);
#endif
#ifdef MARLUNE_STAGE1_NEON
    case Impl::Neon:
        return true;  // part of every aarch64 CPU
#endif
    default:
        return false;
    }
}

cpu::Level level_of(Impl impl) {
    switch (impl) {
    case Impl::Scalar:
        return cpu::Level::Scalar;
    case Impl::Sse42:
        return cpu::Level::Sse42;
    case Impl::Avx2:
        return cpu::Level::Avx2;
    case Impl::Avx512:
        return cpu::Level::Avx512;
    case Impl::Neon:
        return cpu::Level::Neon;
    }
    return cpu::Level::Scalar;
}

// An implementation that is not compiled in maps to the scalar function, so the result can be
// called for every value.
detail::ScanFn fn_of(Impl impl) {
    switch (impl) {
#ifdef MARLUNE_STAGE1_X86
    case Impl::Sse42:
        return detail::scan_sse42;
    case Impl::Avx2:
        return detail::scan_avx2;
    case Impl::Avx512:
        return detail::scan_avx512;
#endif
#ifdef MARLUNE_STAGE1_NEON
    case Impl::Neon:
        return detail::scan_neon;
#endif
    default:
        return detail::scan_scalar;
    }
}

ScanError scan_first(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index);

// Relaxed atomics: threads of several interpreters may make the first call at once, and
// all of them store the same value.
std::atomic<detail::ScanFn> scan_fn{scan_first};
// Meaningful only once chosen is set; until then Scalar is just the initial value, so active_impl
// tests chosen first.
std::atomic<Impl> active{Impl::Scalar};
std::atomic<bool> chosen{false};

// The three stores are unordered to other threads. One that sees chosen set but still loads the
// old scan_fn gets scan_first, which chooses again and forwards the call.
void choose() {
    const Impl best = best_impl();
    active.store(best, std::memory_order_relaxed);
    scan_fn.store(fn_of(best), std::memory_order_relaxed);
    chosen.store(true, std::memory_order_relaxed);
}

// The initial target of scan_fn. It replaces itself there and then forwards its arguments; fn_of
// never returns it, so the forwarded call cannot loop back.
ScanError scan_first(const uint8_t* doc, size_t len, size_t from, size_t to, ScanState& state, Offsets& index) {
    choose();
    return scan_fn.load(std::memory_order_relaxed)(doc, len, from, to, state, index);
}

}  // namespace

ScanError scan(const uint8_t* doc, size_t len, Offsets& index) {
    ScanState state;
    return scan_fn.load(std::memory_order_relaxed)(doc, len, 0, len, state, index);
}

// The function is fixed here for the scanner's lifetime, so a set_impl between two windows cannot
// switch implementations over a half-used state_.
Scanner::Scanner(bool padded) {
    state_.padded = padded;
    if (!chosen.load(std::memory_order_relaxed)) choose();
    fn_ = scan_fn.load(std::memory_order_relaxed);
}

// Every call passes the same state_, so a window starts from what the previous one left there. The
// function's return value is dropped.
void Scanner::window(const uint8_t* doc, size_t len, size_t from, size_t to, Offsets& index) {
    fn_(doc, len, from, to, state_, index);
}

// Tries the widest vectors first and keeps the first answer for the whole process. A CPU with
// AVX-512 F and BW but no VBMI2 gets Avx2, if its features and the limit permit.
Impl best_impl() {
    static const Impl best = [] {
        for (Impl impl : {Impl::Avx512, Impl::Avx2, Impl::Sse42, Impl::Neon})
            if (cpu_has(impl) && cpu::allows(level_of(impl))) return impl;
        return Impl::Scalar;
    }();
    return best;
}

bool impl_supported(Impl impl) { return cpu_has(impl); }

Impl active_impl() {
    if (!chosen.load(std::memory_order_relaxed)) choose();
    return active.load(std::memory_order_relaxed);
}

// Checks the CPU but not the MARLUNE_ISA limit, so it can go above that level. On false the
// current choice stays.
bool set_impl(Impl impl) {
    if (!cpu_has(impl)) return false;
    active.store(impl, std::memory_order_relaxed);
    scan_fn.store(fn_of(impl), std::memory_order_relaxed);
    chosen.store(true, std::memory_order_relaxed);
    return true;
}

const char* impl_name(Impl impl) {
    switch (impl) {
    case Impl::Scalar:
        return "scalar";
    case Impl::Sse42:
        return "sse42";
    case Impl::Avx2:
        return "avx2";
    case Impl::Avx512:
        return "avx512";
    case Impl::Neon:
        return "neon";
    }
    return "unknown";
}

}  // namespace marlune::parser

namespace marlune::parser::detail {

namespace {

constexpr BlockConstants make_block_constants() {
    BlockConstants k{};
    for (int i = 0; i < 64; ++i) {
        k.control[i] = 0x1F;
        k.case_bit[i] = 0x20;
        k.quote[i] = '"';
        k.backslash[i] = '\\';
        k.low_nibble[i] = 0x0F;
        k.third[i] = 0x60;
        k.fourth[i] = 0x70;
        k.high[i] = 0x80;
        // The 16-entry tables repeat four times because byte shuffles look up within each 128-bit
        // lane: byte 37 holds entry 5.
        k.space[i] = SPACE_BY_LOW[i % 16];
        k.structural[i] = STRUCTURAL_BY_LOW[i % 16];
        k.prev_high[i] = PREV_HIGH[i % 16];
        k.prev_low[i] = PREV_LOW[i % 16];
        k.current_high[i] = CURRENT_HIGH[i % 16];
    }
    for (uint32_t i = 0; i < 8; ++i)
        for (auto& lane : k.steps[i]) lane = 8 * i;
    return k;
}

}  // namespace

constexpr BlockConstants BLOCK = make_block_constants();

IndexRoom index_begin(Offsets& index) {
    return {index.data(), index.size(), index.capacity()};
}

// With 10000 used, 100000 remaining and a capacity of 12000, need is 14096 and 20000 entries are
// reserved.
IndexRoom index_grow(Offsets& index, IndexRoom room, size_t remaining) {
    // Grow by at most 4096 entries at a time, so that a dense block never needs the room
    // of the whole rest of the document; the capacity reserved up front usually suffices.
    // At least twice what is used, so that growth stays linear.
    const size_t need = room.used + std::min<size_t>(remaining + 64, 4096);
    // Recorded before reserve, so that the index counts the entries written through room when its
    // storage is replaced.
    index.set_size(room.used);
    if (need > index.capacity()) index.reserve(std::max(need, 2 * room.used));
    // reserve may have moved the storage, so callers must continue with the returned room and drop
    // older pointers.
    room.data = index.data();
    room.size = index.capacity();
    return room;
}

void index_end(Offsets& index, IndexRoom room) { index.set_size(room.used); }

}  // namespace marlune::parser::detail
