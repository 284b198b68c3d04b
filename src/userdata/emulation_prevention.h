// Turning a block as stored in the video stream back into the bytes the device wrote: every
// 03 that follows two zero bytes is an emulation-prevention byte and is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nbx::userdata {

// First offset at which the whole pattern lies within the bytes and matches, or -1.
int32_t MemSearch(const uint8_t* bytes, int32_t len, const uint8_t* pattern, int32_t pattern_len);

// Writes `size` bytes (the block's length without emulation-prevention bytes, at most
// `capacity`) from src to dst and sets `size` to the stored span they took. src holds
// `src_len` readable bytes: a stored span that would run past them is refused (false, dst
// partly written, size unchanged).
bool RemoveEmulationPrevention(const uint8_t* src, std::size_t src_len, uint8_t* dst,
                               int32_t& size, int32_t capacity);

// The scanners behind RemoveEmulationPrevention, which takes the fastest this CPU has. They
// give identical results; Plain follows the textbook search-and-copy loop, serves where no
// other runs and is the reference the others are checked against. A scanner the CPU lacks
// falls back to Plain.
enum class EpScan { Plain, Avx2, Avx512 };
bool EpScanAvailable(EpScan scan);
// Pins the scanner RemoveEmulationPrevention takes (benchmarks measuring one on a CPU that
// has a faster one); a scanner the CPU lacks gives Plain. EpScanUnpin goes back to the
// fastest, EpScanInUse tells which one runs.
void EpScanPin(EpScan scan);
void EpScanUnpin();
EpScan EpScanInUse();
bool RemoveEmulationPreventionWith(EpScan scan, const uint8_t* src, std::size_t src_len,
                                   uint8_t* dst, int32_t& size, int32_t capacity);

}  // namespace nbx::userdata
