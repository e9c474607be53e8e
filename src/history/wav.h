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

// Writes header and samples in one operation to path (created or truncated,
// no temporary file); fails with "write wav: {}".
Status write_wav_file(const std::filesystem::path& path, std::string_view samples);

}  // namespace tv
