#include "support/kivImageFileFixtures.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kivtest {

namespace {

bool MachineIsLittleEndian() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
}

// Stores value at offset in the requested byte order.
template <typename V>
void Put(std::string& bytes, size_t offset, V value, bool bigEndian) {
  unsigned char raw[sizeof(V)];
  std::memcpy(raw, &value, sizeof(V));
  if (bigEndian == MachineIsLittleEndian()) std::reverse(raw, raw + sizeof(V));
  bytes.replace(offset, sizeof(V), reinterpret_cast<const char*>(raw), sizeof(V));
}

}  // namespace

std::string BuildGiplFile(const GiplFields& f, bool bigEndian, const std::string& voxels,
                          int elementSize) {
  std::string bytes(256, '\0');
  for (int i = 0; i < 4; ++i) Put(bytes, 2 * i, f.dims[i], bigEndian);
  Put(bytes, 8, f.type, bigEndian);
  for (int i = 0; i < 4; ++i) Put(bytes, 10 + 4 * i, f.pixdim[i], bigEndian);
  for (int i = 0; i < 12; ++i) Put(bytes, 106 + 4 * i, f.matrix[i], bigEndian);
  Put(bytes, 186, f.flags, bigEndian);
  Put(bytes, 188, f.minValue, bigEndian);
  Put(bytes, 196, f.maxValue, bigEndian);
  for (int i = 0; i < 4; ++i) Put(bytes, 204 + 8 * i, f.origin[i], bigEndian);
  Put(bytes, 244, f.userWord, bigEndian);
  Put(bytes, 252, f.magic, bigEndian);
  std::string data = voxels;
  if (elementSize > 1 && bigEndian == MachineIsLittleEndian()) {
    for (size_t i = 0; i + elementSize <= data.size(); i += elementSize)
      std::reverse(data.begin() + i, data.begin() + i + elementSize);
  }
  return bytes + data;
}

std::string BuildAnalyzeHeader(const AnalyzeFields& f, bool bigEndian) {
  std::string bytes(348, '\0');
  Put(bytes, 0, f.sizeofHdr, bigEndian);
  for (int i = 0; i < 8; ++i) Put(bytes, 40 + 2 * i, f.dims[i], bigEndian);
  Put(bytes, 70, f.datatype, bigEndian);
  Put(bytes, 72, f.bitpix, bigEndian);
  for (int i = 0; i < 8; ++i) Put(bytes, 76 + 4 * i, f.pixdim[i], bigEndian);
  return bytes;
}

std::string ShortsToBytes(const std::vector<short>& values, bool bigEndian) {
  std::string bytes(values.size() * 2, '\0');
  for (size_t i = 0; i < values.size(); ++i) Put(bytes, 2 * i, values[i], bigEndian);
  return bytes;
}

std::string BuildNiftiFile(const std::string& header348, int voxOffset, const std::string& voxels) {
  std::string bytes = header348.substr(0, 348);
  bytes.resize(std::max<size_t>(348, voxOffset), '\0');
  return bytes + voxels;
}

bool WriteBinaryFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadBinaryFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteGzipFile(const std::string& path, const std::string& bytes) {
  gzFile gz = gzopen(path.c_str(), "wb");
  if (!gz) return false;
  const int written = bytes.empty() ? 0 : gzwrite(gz, bytes.data(), static_cast<unsigned>(bytes.size()));
  const int closed = gzclose(gz);
  return written == static_cast<int>(bytes.size()) && closed == Z_OK;
}

std::string ReadGzipFile(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return std::string();
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

}  // namespace kivtest
