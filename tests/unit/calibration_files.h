// Set-up shared by the calibration file's tests: the warnings a load logs,
// a load with its log captured, and a look at the directory and the modes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/calibration.h"
#include "support/process.h"

namespace kestrava::hardware {

namespace fs = std::filesystem;
using kestrava::testing::ScratchDir;

inline const std::string kNoFileWarning =
    "⚠️  Keine Kalibrierungsdatei gefunden, verwende Default.\n";
inline const std::string kDecodeWarning =
    "⚠️  Fehler beim Lesen der Kalibrierung, verwende Default: ";

inline uint64_t Bits(double v) {
  return std::bit_cast<uint64_t>(v);
}

struct Loaded {
  double min, max;
  std::string log;
};

inline Loaded LoadCapturingLog(const std::string& filename) {
  ::testing::internal::CaptureStderr();
  auto cal = LoadCalibration(filename);
  std::string log = ::testing::internal::GetCapturedStderr();
  return {cal->MinVoltage(), cal->MaxVoltage(), log};
}

inline std::vector<std::string> DirEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline mode_t ModeOf(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace kestrava::hardware
