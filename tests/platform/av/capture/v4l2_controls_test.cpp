// The V4L2 control arithmetic against the controls real cameras report: a UVC webcam (manual
// and aperture-priority exposure, 3-2047 x 100 µs, gain 0-255), a webcam with coarse exposure
// steps and no gain, a phone sensor with an ISO menu and a flash LED, a webcam that only exposes
// by itself, and a sensor without an exposure mode control whose gain starts above zero.
#include "platform/av/capture/v4l2_controls.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

using namespace platform;

namespace {

// Builds a stepped integer control as a driver reports it. The step defaults to 1, so every value
// from min to max is allowed.
V4l2Control range(std::int64_t min, std::int64_t max, std::int64_t step = 1) {
  V4l2Control c;
  c.minimum = min;
  c.maximum = max;
  c.step = step;
  return c;
}

// Builds a menu control whose minimum and maximum are its first and last items. The items must
// therefore be non-empty and listed in ascending order.
V4l2Control menu(std::vector<std::int64_t> items) {
  V4l2Control c;
  c.minimum = items.front();
  c.maximum = items.back();
  c.menu = std::move(items);
  return c;
}

// Exposure is counted in 100 µs units, so 3 to 2047 gives 0.0003 to 0.2047 s. Gain has no unit of
// its own and is reported as ISO 0 to 255 unchanged.
const V4l2Controls kUvcWebcam = {
    {V4L2_CID_EXPOSURE_AUTO, menu({V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY})},
    {V4L2_CID_EXPOSURE_ABSOLUTE, range(3, 2047)},
    {V4L2_CID_GAIN, range(0, 255)},
};
// Without a gain control the ISO range is fixed at 100. Exposure moves in steps of 10 from 5, so
// 1/12 s (833.3 units) becomes 835 rather than 833.
const V4l2Controls kCoarseWebcam = {
    {V4L2_CID_EXPOSURE_AUTO, menu({V4L2_EXPOSURE_MANUAL, V4L2_EXPOSURE_APERTURE_PRIORITY})},
    {V4L2_CID_EXPOSURE_ABSOLUTE, range(5, 20000, 10)},
};
// The ISO control is added after the list so that its menuIndices can be set. Its items are in
// thousandths, so the menu reads as ISO 50 to 3200. A request for ISO 1000 picks 800 (index 4),
// which is nearer than 1600.
const V4l2Controls kPhoneSensor = [] {
  V4l2Controls c = {
      {V4L2_CID_EXPOSURE_AUTO, menu({V4L2_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL})},
      {V4L2_CID_EXPOSURE_ABSOLUTE, range(1, 10000)},
      {V4L2_CID_ISO_SENSITIVITY_AUTO,
       menu({V4L2_ISO_SENSITIVITY_MANUAL, V4L2_ISO_SENSITIVITY_AUTO})},
      {V4L2_CID_FLASH_LED_MODE,
       menu({V4L2_FLASH_LED_MODE_NONE, V4L2_FLASH_LED_MODE_FLASH, V4L2_FLASH_LED_MODE_TORCH})},
  };
  V4l2Control iso = menu({50000, 100000, 200000, 400000, 800000, 1600000, 3200000});
  iso.menuIndices = {0, 1, 2, 3, 4, 5, 6};
  c[V4L2_CID_ISO_SENSITIVITY] = iso;
  return c;
}();
// The mode menu lacks V4L2_EXPOSURE_MANUAL, so nothing is manual. Both ranges collapse to 1/30 s
// and ISO 100, and a manual request sets no control at all.
const V4l2Controls kAutoOnlyWebcam = {
    {V4L2_CID_EXPOSURE_AUTO, menu({V4L2_EXPOSURE_APERTURE_PRIORITY})},
    {V4L2_CID_EXPOSURE_ABSOLUTE, range(3, 2047)},
};
// With no mode control, manual exposure writes the exposure value directly and switches gain
// through V4L2_CID_AUTOGAIN. Autogain is turned off ahead of the gain value, and turned on for
// automatic exposure.
const V4l2Controls kModelessSensor = {
    {V4L2_CID_EXPOSURE_ABSOLUTE, range(1, 3000)},
    {V4L2_CID_GAIN, range(16, 248)},
    {V4L2_CID_AUTOGAIN, range(0, 1)},
};

// Each row runs under SCOPED_TRACE, so a failure names its device.
TEST(V4l2Controls, TheDevicesOwnLimitsBecomeTheManualRanges) {
  const struct {
    const char* device;
    const V4l2Controls& controls;
    bool exposure, gain, torch;
    double minSeconds, maxSeconds;
    float minISO, maxISO;
  } rows[] = {
      {"uvc webcam", kUvcWebcam, true, true, false, 0.0003, 0.2047, 0, 255},
      {"coarse webcam", kCoarseWebcam, true, false, false, 0.0005, 2.0, 100, 100},
      {"phone sensor", kPhoneSensor, true, true, true, 0.0001, 1.0, 50, 3200},
      {"auto-only webcam", kAutoOnlyWebcam, false, false, false, 1 / 30.0, 1 / 30.0, 100, 100},
      {"modeless sensor", kModelessSensor, true, true, false, 0.0001, 0.3, 16, 248},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.device);
    const ExposureRanges r = v4l2ExposureRanges(row.controls);
    EXPECT_EQ(r.manualExposure, row.exposure);
    EXPECT_EQ(r.manualGain, row.gain);
    EXPECT_EQ(r.anyManual(), row.exposure || row.gain);
    EXPECT_EQ(v4l2HasTorch(row.controls), row.torch);
    EXPECT_NEAR(r.minExposureDuration.seconds(), row.minSeconds, 1e-9);
    EXPECT_NEAR(r.maxExposureDuration.seconds(), row.maxSeconds, 1e-9);
    EXPECT_FLOAT_EQ(r.minISO, row.minISO);
    EXPECT_FLOAT_EQ(r.maxISO, row.maxISO);
  }
}

// Requests outside the limits are clamped. On the UVC webcam, 0.5 s (5000 units) becomes 2047 and
// ISO 1600 becomes gain 255. At the other end, 1e-6 s (0.01 units) becomes 3 and ISO -5 becomes 0.
TEST(V4l2Controls, ManualExposureSetsTheModeThenValuesInsideTheDevicesStepsAndLimits) {
  const struct {
    const char* what;
    const V4l2Controls& controls;
    double seconds;
    float iso;
    V4l2ControlValues expected;
  } rows[] = {
      {"uvc webcam at 1/12 s",
       kUvcWebcam,
       1.0 / 12,
       204,
       {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 833},
        {V4L2_CID_GAIN, 204}}},
      {"uvc webcam beyond its limits",
       kUvcWebcam,
       0.5,
       1600,
       {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 2047},
        {V4L2_CID_GAIN, 255}}},
      {"uvc webcam below its limits",
       kUvcWebcam,
       1e-6,
       -5,
       {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 3},
        {V4L2_CID_GAIN, 0}}},
      {"coarse webcam on its steps",
       kCoarseWebcam,
       1.0 / 12,
       800,
       {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL}, {V4L2_CID_EXPOSURE_ABSOLUTE, 835}}},
      {"phone sensor at the nearest ISO",
       kPhoneSensor,
       0.5,
       1000,
       {{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL},
        {V4L2_CID_EXPOSURE_ABSOLUTE, 5000},
        {V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_MANUAL},
        {V4L2_CID_ISO_SENSITIVITY, 4}}},
      {"auto-only webcam", kAutoOnlyWebcam, 0.5, 1600, {}},
      {"modeless sensor",
       kModelessSensor,
       0.25,
       100,
       {{V4L2_CID_EXPOSURE_ABSOLUTE, 2500}, {V4L2_CID_AUTOGAIN, 0}, {V4L2_CID_GAIN, 100}}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(v4l2ManualExposure(row.controls, row.seconds, row.iso), row.expected) << row.what;
  }
}

// The UVC webcam offers only aperture priority as an automatic mode and has no flash LED control.
// Its automatic request therefore uses that mode, and its torch request is empty.
TEST(V4l2Controls, AutomaticExposureAndTheTorchUseWhatTheDeviceOffers) {
  EXPECT_EQ(v4l2AutoExposure(kUvcWebcam),
            (V4l2ControlValues{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY}}));
  EXPECT_EQ(v4l2AutoExposure(kPhoneSensor),
            (V4l2ControlValues{{V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO},
                               {V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_AUTO}}));
  EXPECT_EQ(v4l2AutoExposure(kModelessSensor), (V4l2ControlValues{{V4L2_CID_AUTOGAIN, 1}}));
  EXPECT_EQ(v4l2Torch(kPhoneSensor, true),
            (V4l2ControlValues{{V4L2_CID_FLASH_LED_MODE, V4L2_FLASH_LED_MODE_TORCH}}));
  EXPECT_EQ(v4l2Torch(kPhoneSensor, false),
            (V4l2ControlValues{{V4L2_CID_FLASH_LED_MODE, V4L2_FLASH_LED_MODE_NONE}}));
  EXPECT_TRUE(v4l2Torch(kUvcWebcam, true).empty());
}

// A failed read reports errno ENOENT and names the path in its message.
TEST(V4l2Controls, ANodeThatCannotBeOpenedIsAnErrorNamingIt) {
  auto read = readV4l2Controls("/nonexistent/video0");
  EXPECT_FALSE(read);
  EXPECT_NE(read.error().message.find("/nonexistent/video0"), std::string::npos);
  EXPECT_EQ(read.error().code, ENOENT);
  auto written = writeV4l2Controls("/nonexistent/video0", {{V4L2_CID_GAIN, 1}});
  EXPECT_FALSE(written);
  EXPECT_NE(written.error().message.find("/nonexistent/video0"), std::string::npos);
  EXPECT_TRUE(writeV4l2Controls("/nonexistent/video0", {}));  // nothing to set
}

}  // namespace
