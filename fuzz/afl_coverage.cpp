// Edge coverage for AFL++ from GCC's own instrumentation.
//
// The fuzz build compiles everything with -fsanitize-coverage=trace-pc, so
// GCC calls __sanitizer_cov_trace_pc at the start of every basic block.
// AFL++'s runtime (afl-compiler-rt) sets up the shared coverage map and the
// fork server but only implements the trace-pc-guard callbacks of clang; this
// is the trace-pc one. It records the edge from the previous block to this
// one the way AFL's own instrumentation does: a hash of each block's address,
// the previous one shifted so that A->B and B->A differ. AFL++'s GCC plugin
// would do the same inline, but Debian's build of it refuses every GCC whose
// configuration differs from the one it was built with.
#include <cstdint>

extern "C" std::uint8_t* __afl_area_ptr;
extern "C" std::uint32_t __afl_map_size;

namespace {
thread_local std::uintptr_t previous_block = 0;
}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc = (pc ^ (pc >> 16)) * 0x45d9f3bU;
  const std::uintptr_t block = (pc ^ (pc >> 16)) & (__afl_map_size - 1);
  __afl_area_ptr[block ^ previous_block]++;
  previous_block = block >> 1;
}
