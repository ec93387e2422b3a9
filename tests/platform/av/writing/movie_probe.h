#pragma once
// Reads a movie back with ffprobe (FFmpeg's own reader) for the writing tests.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

// ffprobe's JSON for the file's format and streams (frames counted by decoding); null when
// ffprobe cannot read it at all.
inline nlohmann::json probeMovie(const std::string& path) {
  const std::string command =
      "ffprobe -v error -count_frames -show_format -show_streams -of json '" + path +
      "' 2>/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return nullptr;
  std::string text;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  pclose(pipe);
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json() : parsed;
}

inline nlohmann::json streamOfType(const nlohmann::json& probe, const std::string& type) {
  if (!probe.is_object() || !probe.contains("streams")) return nullptr;
  for (const auto& stream : probe["streams"])
    if (stream.value("codec_type", "") == type) return stream;
  return nullptr;
}

inline double numberField(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return -1;
  const auto& value = object[key];
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return std::stod(value.get<std::string>());
  return -1;
}

// The presentation times (seconds) of one stream's packets ("v" or "a"), in file order.
inline std::vector<double> packetTimes(const std::string& path, const std::string& stream) {
  const std::string command = "ffprobe -v error -select_streams " + stream +
                              " -show_entries packet=pts_time -of csv=p=0 '" + path +
                              "' 2>/dev/null";
  std::vector<double> times;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return times;
  char line[256];
  while (std::fgets(line, sizeof line, pipe)) times.push_back(std::atof(line));
  pclose(pipe);
  return times;
}

// How many of a video track's packets sit on the ticks of `rate`, for frames that came at that
// rate from the session's start without sound: the writer's first packets are one grid step
// (1/120 s) apart, the first picture shown again between the ticks for FFmpeg's frame-rate guess,
// and those are not counted.
inline int packetsOnTicks(const std::string& path, int rate) {
  int count = 0;
  for (double t : packetTimes(path, "v"))
    if (std::abs(t * rate - std::round(t * rate)) < 1e-3) ++count;
  return count;
}

// What FFmpeg's command line says while decoding the whole movie at `level` (by default its
// quietest level that still shows errors; "warning" also tells of packets cut short): empty for a
// movie that decodes cleanly. The frames are retimed to the frame rate FFmpeg guesses, as a
// player built on it does.
inline std::string decodeComplaints(const std::string& path, const char* level = "error") {
  const std::string command =
      std::string("ffmpeg -nostdin -v ") + level + " -i '" + path + "' -f null - 2>&1";
  std::string text;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "cannot run ffmpeg";
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  if (pclose(pipe) != 0 && text.empty()) text = "ffmpeg failed without a message";
  return text;
}

// The rotation ffprobe reads from the track's display matrix; 0 without one.
inline int rotationOf(const nlohmann::json& stream) {
  if (!stream.is_object() || !stream.contains("side_data_list")) return 0;
  for (const auto& side : stream["side_data_list"])
    if (side.contains("rotation")) return side["rotation"].get<int>();
  return 0;
}

}  // namespace testsupport
