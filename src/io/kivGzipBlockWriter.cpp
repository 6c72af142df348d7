#include "io/kivGzipBlockWriter.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "util/kivParallel.h"

namespace {

// deflate looks back at most this far, so a block primed with these bytes compresses as well as
// it would inside one stream, and its output does not depend on who compressed the block before.
constexpr std::size_t kWindowBytes = 32768;
// The member header zlib's own gzip writer puts at its default level: no name, no time, Unix.
constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
constexpr const char* kShortWrite = "the file could not be written completely";

// One worker's deflate state and input scratch, kept across the blocks it compresses.
class BlockCompressor {
 public:
  BlockCompressor() = default;
  BlockCompressor(const BlockCompressor&) = delete;
  BlockCompressor& operator=(const BlockCompressor&) = delete;
  ~BlockCompressor() {
    if (m_bReady) deflateEnd(&m_z);
  }

  // Raw deflate of bytes [begin, end) into *out, ended by a sync flush (byte-aligned, not final)
  // or, for the last block, by the final block; *crc is the CRC-32 of those bytes.
  bool Compress(const kivGzipByteSource& source, std::size_t begin, std::size_t end, bool last,
                std::vector<unsigned char>* out, uLong* crc) {
    const std::size_t primed = std::min(kWindowBytes, begin);
    const std::size_t length = end - begin;
    m_pIn.resize(primed + length);
    if (primed + length > 0) source(begin - primed, primed + length, m_pIn.data());  // an empty stream asks for nothing
    if (!Reset()) return false;
    if (primed > 0 && deflateSetDictionary(&m_z, m_pIn.data(), static_cast<uInt>(primed)) != Z_OK) return false;
    unsigned char* data = m_pIn.data() + primed;
    // The same CRC-32 as zlib's, several times faster (carry-less multiplication where the CPU has it).
    *crc = libdeflate_crc32(0, data, length);
    out->resize(deflateBound(&m_z, length) + 64);
    m_z.next_in = data;
    m_z.avail_in = static_cast<uInt>(length);
    std::size_t produced = 0;
    for (;;) {
      m_z.next_out = out->data() + produced;
      m_z.avail_out = static_cast<uInt>(out->size() - produced);
      const int ret = deflate(&m_z, last ? Z_FINISH : Z_SYNC_FLUSH);
      produced = out->size() - m_z.avail_out;
      if (ret == Z_STREAM_ERROR) return false;
      // Done once all input is in and deflate left room: it has nothing more to flush.
      if (last ? ret == Z_STREAM_END : m_z.avail_in == 0 && m_z.avail_out > 0) break;
      out->resize(out->size() * 2);
    }
    out->resize(produced);
    return true;
  }

 private:
  bool Reset() {
    if (m_bReady) return deflateReset(&m_z) == Z_OK;
    // Negative window bits: raw deflate, the member's header and trailer are written here.
    m_bReady = deflateInit2(&m_z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return m_bReady;
  }

  z_stream m_z{};
  bool m_bReady = false;
  std::vector<unsigned char> m_pIn;  // the priming window, then the block
};

// A compressed block waiting to be written in its turn.
struct PendingBlock {
  std::vector<unsigned char> bytes;
  uLong crc = 0;
  bool ready = false;
};

bool WriteLittleEndian32(std::FILE* file, uLong value) {
  const unsigned char b[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return std::fwrite(b, 1, 4, file) == 4;
}

}  // namespace

bool WriteGzipBlocks(std::FILE* file, std::size_t total, const kivGzipByteSource& source, std::string* problem) {
  const std::size_t blockCount = total == 0 ? 1 : (total + kGzipBlockBytes - 1) / kGzipBlockBytes;
  if (blockCount > static_cast<std::size_t>(INT_MAX)) return *problem = "the stream is too long", false;
  const int nBlocks = static_cast<int>(blockCount);
  if (std::fwrite(kGzipHeader, 1, sizeof(kGzipHeader), file) != sizeof(kGzipHeader))
    return *problem = kShortWrite, false;

  const int nWorkers = ParallelWorkerCount(nBlocks, 1);
  // Two blocks per worker in flight: a worker finishing early need not wait for the one ahead.
  const int nSlots = 2 * nWorkers;
  std::vector<BlockCompressor> compressors(nWorkers);
  std::vector<PendingBlock> slots(nSlots);
  std::mutex mutex;
  std::condition_variable advanced;
  int nextToWrite = 0;  // blocks before it are in the file
  bool writing = false;  // one thread at a time writes, in block order
  bool failed = false;
  const char* failure = "";
  uLong crc = crc32(0L, Z_NULL, 0);

  // Called with the lock held by the thread that set `writing`; writes every block that is next
  // in turn, releasing the lock while the bytes go to the file.
  auto writeReadyBlocks = [&](std::unique_lock<std::mutex>& lock) {
    while (!failed && nextToWrite < nBlocks && slots[nextToWrite % nSlots].ready) {
      PendingBlock& block = slots[nextToWrite % nSlots];
      block.ready = false;
      std::vector<unsigned char> bytes;
      bytes.swap(block.bytes);
      lock.unlock();
      const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
      lock.lock();
      const std::size_t begin = static_cast<std::size_t>(nextToWrite) * kGzipBlockBytes;
      crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(std::min(total - begin, kGzipBlockBytes)));
      block.bytes.swap(bytes);  // its capacity serves the block that takes the slot next
      if (!ok) failed = true, failure = kShortWrite;
      ++nextToWrite;
      advanced.notify_all();
    }
    writing = false;
  };

  ParallelForUpTo(nWorkers, nBlocks, 1, [&](int first, int end, int worker) {
    for (int b = first; b < end; ++b) {
      PendingBlock& block = slots[b % nSlots];
      {
        std::unique_lock<std::mutex> lock(mutex);
        // Chunks are handed out in order, so the block next in turn is always being compressed
        // by a thread that does not wait here: this wait cannot deadlock.
        advanced.wait(lock, [&] { return failed || b < nextToWrite + nSlots; });
        if (failed) return;
      }
      const std::size_t begin = static_cast<std::size_t>(b) * kGzipBlockBytes;
      const std::size_t stop = std::min(total, begin + kGzipBlockBytes);
      uLong blockCrc = 0;
      const bool ok = compressors[worker].Compress(source, begin, stop, b == nBlocks - 1, &block.bytes, &blockCrc);
      std::unique_lock<std::mutex> lock(mutex);
      if (!ok) {
        failed = true;
        failure = "deflate failed (out of memory)";
        advanced.notify_all();
        return;
      }
      block.crc = blockCrc;
      block.ready = true;
      if (!writing) {
        writing = true;
        writeReadyBlocks(lock);
      }
    }
  });

  if (failed) return *problem = failure, false;
  // ISIZE is the length modulo 2^32, as the format defines it.
  if (!WriteLittleEndian32(file, crc) || !WriteLittleEndian32(file, static_cast<uLong>(total & 0xffffffffu)) ||
      std::fflush(file) != 0)
    return *problem = kShortWrite, false;
  return true;
}
