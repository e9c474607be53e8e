// The stored recordings: 16-bit mono PCM at 16000 Hz behind a 44-byte header.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tv {

constexpr size_t kWavHeaderSize = 44;
constexpr uint32_t kSampleRate = 16000;
constexpr uint32_t kBytesPerSecond = 32000;

// The header for `sample_bytes` bytes of samples (lengths modulo 2^32).
std::array<uint8_t, kWavHeaderSize> wav_header(uint64_t sample_bytes);

// Writes header and samples to a temporary file of its own beside path
// ("<name>.tmp-…") and renames it over path, so that path never holds part of
// a recording: a full disk, or the end of the program halfway through, leaves
// it as it was. A failed write removes its temporary file. Fails with
// "write wav: {}".
Status write_wav_file(const std::filesystem::path& path, std::string_view samples);

}  // namespace tv
