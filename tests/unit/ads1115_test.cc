#include "hardware/ads1115.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "sim/rig.h"

namespace kestrava::hardware {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One count above raw 12000: 1.5 V in the system's scale, the mast at 90°.
constexpr double kVolts12000 = 12000.0 / 32767.0 * 4.096;

struct Transfer {
  bool write;
  std::vector<std::uint8_t> bytes;  // written, or the size of a read
  Clock::time_point at;
};

struct BusLog {
  std::vector<Transfer> transfers;
  bool closed = false;
};

// A device that answers every read with chosen bytes and can fail one
// transfer (counted from 0) the way a device that stops acknowledging does.
class FakeI2C : public I2CDevice {
 public:
  FakeI2C(std::shared_ptr<BusLog> log, std::array<std::uint8_t, 2> reply, int fail_at = -1,
          bool fill = true)
      : log_(std::move(log)), reply_(reply), fail_at_(fail_at), fill_(fill) {}

  Error Write(std::span<const std::uint8_t> bytes) override {
    log_->transfers.push_back({true, {bytes.begin(), bytes.end()}, Clock::now()});
    return Fails() ? Error::FromErrno("write /dev/i2c-1", EREMOTEIO) : Error();
  }
  Error Read(std::span<std::uint8_t> buffer) override {
    log_->transfers.push_back({false, std::vector<std::uint8_t>(buffer.size()), Clock::now()});
    if (Fails()) return Error::FromErrno("read /dev/i2c-1", EREMOTEIO);
    if (fill_) std::copy_n(reply_.begin(), std::min<std::size_t>(2, buffer.size()), buffer.begin());
    return {};
  }
  void Close() override { log_->closed = true; }

 private:
  bool Fails() const { return static_cast<int>(log_->transfers.size()) - 1 == fail_at_; }

  std::shared_ptr<BusLog> log_;
  std::array<std::uint8_t, 2> reply_;
  int fail_at_;
  bool fill_;
};

ADS1115 WithReply(std::array<std::uint8_t, 2> reply, double min = 0, double max = 3.3,
                  std::shared_ptr<BusLog> log = std::make_shared<BusLog>()) {
  return ADS1115(std::make_unique<FakeI2C>(std::move(log), reply),
                 std::make_unique<Calibration>(min, max));
}

std::array<std::uint8_t, 2> Raw(int raw) {
  const auto u = static_cast<std::uint16_t>(raw);
  return {static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u & 0xFF)};
}

TEST(ADS1115Conversion, RawToVolts) {
  struct Case {
    std::uint8_t high, low;
    double volts;
  };
  const Case cases[] = {
      {0x00, 0x00, 0.0},
      {0x7F, 0xFF, 4.096},  // full scale is exactly 4.096, not 4.096 * 32767 / 32768
      {0x80, 0x00, -32768.0 / 32767.0 * 4.096},
      {0xFF, 0xFF, -4.096 / 32767.0},  // minus one count
      {0x2E, 0xE0, kVolts12000},       // high byte first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.high} << " " << int{c.low});
    EXPECT_EQ(VoltsFromRaw(c.high, c.low), c.volts);
  }
  EXPECT_LT(VoltsFromRaw(0x80, 0x00), -4.096);
}

TEST(ADS1115Reading, OneConversionIsConfigWaitPointerRead) {
  auto log = std::make_shared<BusLog>();
  ADS1115 ads = WithReply({0x2E, 0xE0}, 0, 3.3, log);
  const VoltageResult r = ads.ReadVoltage();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.volts, kVolts12000);

  ASSERT_EQ(log->transfers.size(), 3u);
  const auto& t = log->transfers;
  EXPECT_TRUE(t[0].write);
  EXPECT_EQ(t[0].bytes, (std::vector<std::uint8_t>{0x01, 0xC1, 0x83}));
  EXPECT_TRUE(t[1].write);
  EXPECT_EQ(t[1].bytes, (std::vector<std::uint8_t>{0x00}));
  EXPECT_FALSE(t[2].write);
  EXPECT_EQ(t[2].bytes.size(), 2u);
  // The conversion takes 7.8 ms; the driver waits 10 ms without polling.
  EXPECT_GE(t[1].at - t[0].at, 10ms);

  // Nothing is cached: every reading is a fresh conversion.
  ASSERT_FALSE(ads.ReadVoltage().err);
  EXPECT_EQ(log->transfers.size(), 6u);

  ads.Close();
  EXPECT_TRUE(log->closed);
}

TEST(ADS1115Reading, ReadsIntoAClearedBuffer) {
  // A device that acknowledges but leaves the buffer alone gives raw 0.
  ADS1115 ads(std::make_unique<FakeI2C>(std::make_shared<BusLog>(), Raw(12000), -1, false),
              std::make_unique<Calibration>(0, 3.3));
  const VoltageResult r = ads.ReadVoltage();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.volts, 0);
}

TEST(ADS1115Reading, TheFirstFailedTransferEndsTheReading) {
  struct Case {
    int fail_at;
    const char* text;
    std::size_t transfers;
  };
  const Case cases[] = {
      {0, "Config schreiben fehlgeschlagen: write /dev/i2c-1: Remote I/O error", 1},
      {1, "Conversion-Adresse setzen fehlgeschlagen: write /dev/i2c-1: Remote I/O error", 2},
      {2, "Lesen fehlgeschlagen: read /dev/i2c-1: Remote I/O error", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto log = std::make_shared<BusLog>();
    ADS1115 ads(std::make_unique<FakeI2C>(log, Raw(12000), c.fail_at),
                std::make_unique<Calibration>(0, 3.3));
    const VoltageResult v = ads.ReadVoltage();
    EXPECT_EQ(v.err.Text(), c.text);
    EXPECT_EQ(v.volts, 0);
    // The cause stays attached under the German prefix.
    EXPECT_EQ(v.err.Cause().Text(), std::string(c.text).substr(std::string(c.text).find(": ") + 2));
    // Nothing after the failed transfer. That a failed config write does not
    // wait for the conversion it never started shows in bench_waits.
    EXPECT_EQ(log->transfers.size(), c.transfers);

    // ReadAngle passes the same error on, not wrapped a second time.
    auto log2 = std::make_shared<BusLog>();
    ADS1115 ads2(std::make_unique<FakeI2C>(log2, Raw(12000), c.fail_at),
                 std::make_unique<Calibration>(0, 3.3));
    const AngleResult a = ads2.ReadAngle();
    EXPECT_EQ(a.err.Text(), c.text);
    EXPECT_EQ(a.degrees, 0);
    EXPECT_EQ(a.volts, 0);
  }
}

TEST(ADS1115Angle, TwoPointMappingWithoutClamp) {
  // The calibration points sit on whole counts, so the voltages read back
  // exactly: 4000 counts stand for "0.5", 20000 for "2.5", 8000 per "volt".
  const double c4000 = 4000.0 / 32767.0 * 4.096;
  const double c20000 = 20000.0 / 32767.0 * 4.096;
  // A pair that is no calibration maps as the default, 0 V at 0° and 3.3 V
  // at 360°: the angle stays a number to drive by hand.
  auto by_default = [](int raw) { return raw / 32767.0 * 4.096 / 3.3 * 360; };
  struct Case {
    double min, max;
    int raw;
    double degrees;
  };
  const Case cases[] = {
      {c4000, c20000, 12000, 180}, {c4000, c20000, 4000, 0},    {c4000, c20000, 20000, 360},
      {c4000, c20000, 2000, -45},  {c4000, c20000, 24000, 450}, {c4000, c20000, -4000, -180},
      {c20000, c4000, 16000, 90},  // reversed: the angle grows as the voltage falls
      {c20000, c4000, 20000, 0},
      {c4000, c4000, 4001, by_default(4001)},  // equal ends
      {c4000, c4000, 4000, by_default(4000)},
      {c4000, c4000 + 0.05, 3999, by_default(3999)},  // closer than 0.1 V
      {c4000, 6.0, 3999, by_default(3999)},           // beyond the converter's range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.max << " raw " << c.raw);
    ADS1115 ads = WithReply(Raw(c.raw), c.min, c.max);
    const AngleResult a = ads.ReadAngle();
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.volts, c.raw / 32767.0 * 4.096);
    EXPECT_NEAR(a.degrees, c.degrees, 1e-9);
  }
}

TEST(ADS1115Angle, ACalibrationChangeAppliesToTheNextReading) {
  ADS1115 ads = WithReply(Raw(12000), 0, 2 * kVolts12000);
  EXPECT_NEAR(ads.ReadAngle().degrees, 180, 1e-9);
  ads.calibration().SetMinVoltage(kVolts12000);
  EXPECT_EQ(ads.ReadAngle().degrees, 0);
  // Both ends at one place: the default's mapping, as from the file.
  ads.calibration().SetMaxVoltage(kVolts12000);
  EXPECT_NEAR(ads.ReadAngle().degrees, kVolts12000 / 3.3 * 360, 1e-9);
}

// Gives every transfer the bus time of a slow line, which widens the gap
// between the pointer write and the read: without the driver's lock another
// reader's config write lands there and the read returns the config word.
class SlowBus : public I2CDevice {
 public:
  explicit SlowBus(std::unique_ptr<I2CDevice> dev) : dev_(std::move(dev)) {}
  Error Write(std::span<const std::uint8_t> b) override {
    Error e = dev_->Write(b);
    std::this_thread::sleep_for(1ms);
    return e;
  }
  Error Read(std::span<std::uint8_t> b) override {
    Error e = dev_->Read(b);
    std::this_thread::sleep_for(1ms);
    return e;
  }
  void Close() override { dev_->Close(); }

 private:
  std::unique_ptr<I2CDevice> dev_;
};

TEST(ADS1115Concurrency, ConcurrentReadersOnTheSimulatedChipNeverInterleave) {
  SetI2CLogLevel(I2CLogLevel::Info);
  sim::RigConfig config;
  config.start_angle = 90;
  sim::Rig rig(config);
  auto opened = rig.OpenI2C(1, 0x48);
  ASSERT_FALSE(opened.err);
  ADS1115 ads(std::make_unique<SlowBus>(std::move(opened.dev)),
              std::make_unique<Calibration>(1.0, 3.0));

  constexpr int kThreads = 4, kReadings = 5;
  std::vector<std::vector<double>> got(kThreads);
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      // Staggered starts so the conversions would overlap in every phase.
      std::this_thread::sleep_for(std::chrono::milliseconds(3 * t));
      for (int i = 0; i < kReadings; ++i) {
        const VoltageResult r = ads.ReadVoltage();
        got[t].push_back(r.err ? -1 : r.volts);
      }
    });
  }
  for (auto& r : readers) r.join();
  for (int t = 0; t < kThreads; ++t) {
    for (double v : got[t]) EXPECT_EQ(v, kVolts12000) << "reader " << t;
  }
  EXPECT_EQ(rig.Conversions(), kThreads * kReadings);
  SetI2CLogLevel(I2CLogLevel::Debug);
}

// NewADS1115 runs in a scratch working directory, where it looks for
// "calibration.json".
class NewADS1115Test : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    dir_ =
        std::filesystem::temp_directory_path() / ("kestrava_ads1115_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    SetI2CLogLevel(I2CLogLevel::Info);
  }
  void TearDown() override {
    SetI2CLogLevel(I2CLogLevel::Debug);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path old_cwd_, dir_;
};

TEST_F(NewADS1115Test, MissingBusFailsBeforeTheCalibrationIsLoaded) {
  // No calibration file here: loading it would warn.
  sim::RigConfig config;
  config.i2c = sim::RigConfig::I2C::Absent;
  sim::Rig absent(config);
  struct Case {
    const char* name;
    std::function<NewADS1115Result()> open;
    const char* cause;
  };
  const Case cases[] = {
      // The binary's own rig has bus 1 only.
      {"bus 2", [] { return NewADS1115(2, 0x48); }, "open /dev/i2c-2: No such file or directory"},
      {"absent bus 1", [&] { return NewADS1115On(absent.OpenI2C(1, 0x48)); },
       "open /dev/i2c-1: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    NewADS1115Result r = c.open();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.ads, nullptr);
    EXPECT_EQ(r.err.Text(), std::string("I2C-Init fehlgeschlagen: ") + c.cause);
    EXPECT_EQ(r.err.Cause().Text(), c.cause);
    EXPECT_EQ(log, "");
  }
}

TEST_F(NewADS1115Test, ReadsTheSimulatedMastThroughTheCalibrationFile) {
  std::ofstream("calibration.json") << "{\n  \"min_voltage\": 1,\n  \"max_voltage\": 3\n}";
  sim::ProcessRig().SetAngle(90);
  NewADS1115Result r = NewADS1115(1, 0x48);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.ads->calibration().MinVoltage(), 1);
  EXPECT_EQ(r.ads->calibration().MaxVoltage(), 3);

  const AngleResult a = r.ads->ReadAngle();
  ASSERT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(a.volts, kVolts12000);  // the mast at 90° reads raw 12000
  EXPECT_NEAR(a.degrees, 90, 0.01);

  r.ads->Close();
  const AngleResult closed = r.ads->ReadAngle();
  EXPECT_EQ(closed.err.Text(),
            "Config schreiben fehlgeschlagen: write /dev/i2c-1: Bad file descriptor");
}

}  // namespace
}  // namespace kestrava::hardware
