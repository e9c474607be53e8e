#include "history/wav.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace tv {
namespace {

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
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return wav_error(errno);
  auto header = wav_header(samples.size());
  iovec parts[2] = {{header.data(), header.size()},
                    {const_cast<char*>(samples.data()), samples.size()}};
  int first = 0;
  while (first < 2) {
    const ssize_t n = ::writev(fd.get(), parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wav_error(errno);
    }
    // Advance past what was written.
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  if (fd.close() != 0) return wav_error(errno);
  return {};
}

}  // namespace tv
