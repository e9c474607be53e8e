/*
 * Builds the fixed WAV header and puts it on disk with the samples; recover_interrupted uses this
 * to turn a leftover raw capture into a playable recording, and deletes the raw file only after
 * success.
 */
#include "history/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/os_error.h"

namespace tv {
namespace {

// Least significant byte first, as WAV requires whatever the machine's own byte order: 32000
// (0x7D00) is stored as 00 7D 00 00.
void put_u32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

Error wav_error(int errnum) { return fail("write wav: " + os_error_text(errnum)); }

}  // namespace

std::array<uint8_t, kWavHeaderSize> wav_header(uint64_t sample_bytes) {
  std::array<uint8_t, kWavHeaderSize> h{};
  const auto count = static_cast<uint32_t>(sample_bytes);
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out the first 8 bytes of the header: 44 - 8 = 36, so 32000 sample bytes
  // give 32036.
  put_u32(&h[4], count + 36);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  put_u32(&h[16], 16);
  put_u16(&h[20], 1);
  put_u16(&h[22], 1);
  put_u32(&h[24], kSampleRate);
  put_u32(&h[28], kBytesPerSecond);
  put_u16(&h[32], 2);
  put_u16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  put_u32(&h[40], count);
  return h;
}

Status write_wav_file(const std::filesystem::path& path, std::string_view samples) {
  const auto header = wav_header(samples.size());
  const std::string_view parts[] = {
      std::string_view(reinterpret_cast<const char*>(header.data()), header.size()), samples};
  std::filesystem::path prefix = path;
  prefix += ".tmp";
  auto written = write_new_temporary(prefix, parts, 0666);
  if (!written) return fail("write wav: " + written.error());
  if (::rename(written->c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(written->c_str());
    return wav_error(err);
  }
  return {};
}

}  // namespace tv
