#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

// Writes one standard gzip member whose deflate stream is made of fixed-size blocks compressed in
// parallel (ParallelFor), each primed with the 32 KiB before it, so the file's bytes are the same
// for any thread count. Used by the NIfTI writer for .nii.gz; the caller owns the open file.
// A single member on purpose: some readers stop after the first member of a file.

// Uncompressed bytes per block. Fixed, never derived from the thread count: it decides the bytes.
constexpr std::size_t kGzipBlockBytes = std::size_t(1) << 18;

// Fills dst with bytes [offset, offset + n) of the uncompressed stream. Called from several
// workers at once, each for its own range, so it must only read shared state.
using kivGzipByteSource = std::function<void(std::size_t offset, std::size_t n, unsigned char* dst)>;

// Writes the gzip member of `total` bytes from source to file at zlib's default level, holding at
// most two compressed blocks per worker. False, with *problem set, when zlib fails or the file
// takes fewer bytes than written (a full disk, a file-size limit); the file is then incomplete.
bool WriteGzipBlocks(std::FILE* file, std::size_t total, const kivGzipByteSource& source, std::string* problem);
