#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/kivMessage.h"

// Shared by the reader fuzz targets: the readers take file names, so each input goes to a scratch
// file of this process first. Verbosity 0 keeps the success lines out of the fuzzer's log.

namespace kivfuzz {

inline std::string ScratchName(const std::string& suffix) {
  return "/tmp/kiv_fuzz_" + std::to_string(getpid()) + suffix;
}

inline bool WriteScratch(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

inline void Quiet() { SetVerbosity(0); }

}  // namespace kivfuzz
