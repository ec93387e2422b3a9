/*
 * Turns a description of a camera's exposure, gain, ISO and flash controls into manual ranges and
 * into ordered lists of control values, and reads or writes those controls on a V4L2 device node.
 * The helpers in the anonymous namespace decide which controls count as usable: manual exposure
 * needs an absolute time with a real range, ISO a non-empty menu, gain a real range. The value
 * builders only produce id/value pairs, and writeV4l2Controls sends them one ioctl at a time in
 * list order, so mode switches placed first apply before the values they govern.
 */
#include "platform/av/capture/v4l2_controls.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

// The pointer refers into the map and stays valid only while the map is not changed.
const V4l2Control* find(const V4l2Controls& controls, std::uint32_t id) {
  auto it = controls.find(id);
  return it == controls.end() ? nullptr : &it->second;
}

// A missing control offers nothing; for plain menus the list holds indices, for integer menus the
// values themselves.
bool offers(const V4l2Control* control, std::int64_t index) {
  return control &&
         std::find(control->menu.begin(), control->menu.end(), index) != control->menu.end();
}

// The nearest value the control takes: inside its range and on its steps.
std::int64_t fit(const V4l2Control& c, double wanted) {
  const double clamped = std::clamp(wanted, double(c.minimum), double(c.maximum));
  // A zero or negative step is treated as 1.
  const std::int64_t step = std::max<std::int64_t>(1, c.step);
  const std::int64_t steps = std::llround((clamped - double(c.minimum)) / double(step));
  // The rounded step can pass the top, e.g. minimum 0, maximum 25, step 10, wanted 25: 2.5 rounds
  // to 3, giving 30, which is cut back to 25.
  return std::min(c.maximum, c.minimum + steps * step);
}

// Exposure time can be set where the mode control offers "manual" (or there is no mode control
// at all) and the absolute time has a range.
bool manualExposure(const V4l2Controls& controls) {
  const V4l2Control* mode = find(controls, V4L2_CID_EXPOSURE_AUTO);
  const V4l2Control* time = find(controls, V4L2_CID_EXPOSURE_ABSOLUTE);
  // A control whose maximum equals its minimum has one fixed value and does not count as settable.
  return time && time->maximum > time->minimum && (!mode || offers(mode, V4L2_EXPOSURE_MANUAL));
}

const V4l2Control* isoMenu(const V4l2Controls& controls) {
  const V4l2Control* iso = find(controls, V4L2_CID_ISO_SENSITIVITY);
  return iso && !iso->menu.empty() ? iso : nullptr;
}

const V4l2Control* gain(const V4l2Controls& controls) {
  const V4l2Control* g = find(controls, V4L2_CID_GAIN);
  return g && g->maximum > g->minimum ? g : nullptr;
}

}  // namespace

ExposureRanges v4l2ExposureRanges(const V4l2Controls& controls) {
  ExposureRanges r;
  if (manualExposure(controls)) {
    const V4l2Control& time = *find(controls, V4L2_CID_EXPOSURE_ABSOLUTE);
    r.manualExposure = true;
    // At least 1 unit, so a zero minimum is never reported as a zero-length exposure.
    r.minExposureDuration = MediaTime::make(std::max<std::int64_t>(1, time.minimum), 10000);
    r.maxExposureDuration = MediaTime::make(time.maximum, 10000);
  }
  if (const V4l2Control* iso = isoMenu(controls)) {
    const auto [low, high] = std::minmax_element(iso->menu.begin(), iso->menu.end());
    r.manualGain = true;
    // Integer-menu values are ISO x 1000, e.g. 100000 becomes ISO 100.
    r.minISO = float(*low) / 1000;
    r.maxISO = float(*high) / 1000;
  } else if (const V4l2Control* g = gain(controls)) {
    r.manualGain = true;
    r.minISO = float(g->minimum);
    r.maxISO = float(g->maximum);
  }
  return r;
}

bool v4l2HasTorch(const V4l2Controls& controls) {
  return offers(find(controls, V4L2_CID_FLASH_LED_MODE), V4L2_FLASH_LED_MODE_TORCH);
}

V4l2ControlValues v4l2ManualExposure(const V4l2Controls& controls, double seconds, float iso) {
  V4l2ControlValues values;
  if (manualExposure(controls)) {
    // The mode first: most cameras ignore the time while they expose by themselves.
    if (find(controls, V4L2_CID_EXPOSURE_AUTO))
      values.emplace_back(V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
    // Seconds become 100 µs units: 1/60 s gives 166.67, which fit() rounds onto the control's
    // steps.
    values.emplace_back(V4L2_CID_EXPOSURE_ABSOLUTE,
                        fit(*find(controls, V4L2_CID_EXPOSURE_ABSOLUTE), seconds * 10000));
  }
  if (const V4l2Control* menu = isoMenu(controls)) {
    if (const V4l2Control* a = find(controls, V4L2_CID_ISO_SENSITIVITY_AUTO); a)
      values.emplace_back(V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_MANUAL);
    // The menu's nearest ISO.
    const double wanted = double(iso) * 1000;
    // Strict comparison keeps the earlier entry on a tie; e.g. values {100000, 200000, 400000} and
    // ISO 250 give distances 150000, 50000, 150000, so entry 1 wins.
    std::size_t best = 0;
    for (std::size_t i = 1; i < menu->menu.size(); ++i) {
      if (std::fabs(double(menu->menu[i]) - wanted) < std::fabs(double(menu->menu[best]) - wanted))
        best = i;
    }
    // The device is set to the chosen entry's index; without recorded indices the position is
    // counted from the control's minimum.
    values.emplace_back(V4L2_CID_ISO_SENSITIVITY, best < menu->menuIndices.size()
                                                      ? menu->menuIndices[best]
                                                      : menu->minimum + std::int64_t(best));
  } else if (const V4l2Control* g = gain(controls)) {
    // Automatic gain is switched off before the gain is written, and the ISO number is fitted
    // directly in gain units.
    if (find(controls, V4L2_CID_AUTOGAIN)) values.emplace_back(V4L2_CID_AUTOGAIN, 0);
    values.emplace_back(V4L2_CID_GAIN, fit(*g, iso));
  }
  return values;
}

V4l2ControlValues v4l2AutoExposure(const V4l2Controls& controls) {
  V4l2ControlValues values;
  if (const V4l2Control* mode = find(controls, V4L2_CID_EXPOSURE_AUTO)) {
    // Webcams mostly offer aperture priority as their automatic mode, phones full auto.
    for (std::int64_t m :
         {std::int64_t(V4L2_EXPOSURE_APERTURE_PRIORITY), std::int64_t(V4L2_EXPOSURE_AUTO)}) {
      // The first mode the menu offers wins; with neither offered, no exposure mode is written.
      if (offers(mode, m)) {
        values.emplace_back(V4L2_CID_EXPOSURE_AUTO, m);
        break;
      }
    }
  }
  // ISO automatic mode is asked for only when the ISO menu itself is usable.
  if (isoMenu(controls) && find(controls, V4L2_CID_ISO_SENSITIVITY_AUTO))
    values.emplace_back(V4L2_CID_ISO_SENSITIVITY_AUTO, V4L2_ISO_SENSITIVITY_AUTO);
  if (find(controls, V4L2_CID_AUTOGAIN)) values.emplace_back(V4L2_CID_AUTOGAIN, 1);
  return values;
}

V4l2ControlValues v4l2Torch(const V4l2Controls& controls, bool on) {
  // An empty list makes writeV4l2Controls succeed without opening the device.
  if (!v4l2HasTorch(controls)) return {};
  return {{V4L2_CID_FLASH_LED_MODE, on ? V4L2_FLASH_LED_MODE_TORCH : V4L2_FLASH_LED_MODE_NONE}};
}

namespace {

Error controlError(std::string what, int code) {
  what += ": ";
  what += std::strerror(code);
  return Error{"camera", code, std::move(what)};
}

}  // namespace

Result<V4l2Controls> readV4l2Controls(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved before any other call can overwrite it.
    const int code = errno;
    return controlError(path, code);
  }
  V4l2Controls controls;
  for (std::uint32_t id :
       {std::uint32_t(V4L2_CID_EXPOSURE_AUTO), std::uint32_t(V4L2_CID_EXPOSURE_ABSOLUTE),
        std::uint32_t(V4L2_CID_GAIN), std::uint32_t(V4L2_CID_AUTOGAIN),
        std::uint32_t(V4L2_CID_ISO_SENSITIVITY), std::uint32_t(V4L2_CID_ISO_SENSITIVITY_AUTO),
        std::uint32_t(V4L2_CID_FLASH_LED_MODE)}) {
    v4l2_queryctrl query{};
    query.id = id;
    // Unsupported or disabled controls are left out of the map, so the helpers treat them as
    // absent.
    if (::ioctl(fd, VIDIOC_QUERYCTRL, &query) != 0 || (query.flags & V4L2_CTRL_FLAG_DISABLED))
      continue;
    V4l2Control c;
    c.minimum = query.minimum;
    c.maximum = query.maximum;
    c.step = query.step;
    c.defaultValue = query.default_value;
    if (query.type == V4L2_CTRL_TYPE_MENU || query.type == V4L2_CTRL_TYPE_INTEGER_MENU) {
      for (std::int64_t i = query.minimum; i <= query.maximum; ++i) {
        v4l2_querymenu item{};
        item.id = id;
        item.index = std::uint32_t(i);
        // Indices the driver rejects are holes in the menu and are skipped.
        if (::ioctl(fd, VIDIOC_QUERYMENU, &item) != 0) continue;
        c.menu.push_back(query.type == V4L2_CTRL_TYPE_INTEGER_MENU ? item.value : i);
        if (query.type == V4L2_CTRL_TYPE_INTEGER_MENU) c.menuIndices.push_back(i);
      }
    }
    controls[id] = c;
  }
  ::close(fd);
  return controls;
}

Result<void> writeV4l2Controls(const std::string& path, const V4l2ControlValues& values) {
  // Nothing to set: success without touching the device.
  if (values.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return controlError(path, code);
  }
  Result<void> written;
  for (const auto& [id, value] : values) {
    v4l2_control control{};
    control.id = id;
    // The 32-bit field of v4l2_control takes the value, narrowed from 64 bits.
    control.value = std::int32_t(value);
    if (::ioctl(fd, VIDIOC_S_CTRL, &control) != 0) {
      const int code = errno;
      written = controlError(path + ": control " + std::to_string(id), code);
      // Stops at the first failure; values set before it stay set on the device.
      break;
    }
  }
  ::close(fd);
  return written;
}

}  // namespace platform
