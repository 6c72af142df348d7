#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hand-built image files for the io tests and the fuzz seed corpus: GIPL and Analyze headers laid
// out byte by byte (either byte order), NIfTI-1 files from a raw header, and gzip helpers. Built
// without the production writers so that a writer bug cannot hide in a matching reader bug.

namespace kivtest {

struct GiplFields {
  uint16_t dims[4] = {1, 1, 1, 1};
  uint16_t type = 15;
  float pixdim[4] = {1, 1, 1, 1};
  float matrix[12] = {0};
  uint16_t flags = 0;
  double minValue = 0;
  double maxValue = 0;
  double origin[4] = {0, 0, 0, 0};
  uint32_t userWord = 815;
  uint32_t magic = 719555000u;
};

// 256-byte header followed by voxels; voxel elements of elementSize bytes are byte-swapped too
// when bigEndian differs from the machine order.
std::string BuildGiplFile(const GiplFields& fields, bool bigEndian, const std::string& voxels,
                          int elementSize);

struct AnalyzeFields {
  int32_t sizeofHdr = 348;
  int16_t dims[8] = {3, 1, 1, 1, 1, 0, 0, 0};
  int16_t datatype = 4;
  int16_t bitpix = 16;
  float pixdim[8] = {0, 1, 1, 1, 0, 0, 0, 0};
};

// The 348-byte Analyze 7.5 header.
std::string BuildAnalyzeHeader(const AnalyzeFields& fields, bool bigEndian);

// 16-bit voxel values as bytes in the requested order.
std::string ShortsToBytes(const std::vector<short>& values, bool bigEndian);

// A single-file NIfTI-1 image: the 348-byte header of nifti1.h given as raw bytes, padding to
// voxOffset, then the voxel bytes.
std::string BuildNiftiFile(const std::string& header348, int voxOffset, const std::string& voxels);

bool WriteBinaryFile(const std::string& path, const std::string& bytes);
std::string ReadBinaryFile(const std::string& path);
// gzip stream of bytes (zlib, default level).
bool WriteGzipFile(const std::string& path, const std::string& bytes);
// Whole uncompressed content of a gzip file; empty when it cannot be read.
std::string ReadGzipFile(const std::string& path);

}  // namespace kivtest
