#pragma once
// The real program run as a user runs it, in temporary homes: its runs, their output and exit
// status, and what they left in the home (temporary movies, filed captures, photo-library
// copies). The waits for "a fragment is on the disk" poll the file system in real time (a real
// process's progress, not a timer of ours), and every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "movie_probe.h"
#include "platform/base/files.h"
#include "test_support.h"

extern char** environ;

namespace programtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the program, its standard output and error kept in files.
class Program {
 public:
  Program(const std::vector<std::string>& arguments, const std::string& logs) {
    static int runs = 0;
    const std::string stem = logs + "/run" + std::to_string(++runs);
    out_ = stem + ".out";
    err_ = stem + ".err";
    std::vector<std::string> words = {UMBRIX_PROGRAM};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int number) const { ::kill(pid_, number); }
  // The exit status (128 + the signal for a process a signal ended), or nothing when it did not
  // end within `seconds` (then it is killed).
  std::optional<int> wait(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (running()) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= end) {
        ADD_FAILURE() << "the program did not end within " << seconds << " s";
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return status_;
  }
  std::string out() const { return text(out_); }
  std::string err() const { return text(err_); }

 private:
  static std::string text(const std::string& path) {
    return platform::readFile(path).valueOr(std::string());
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_, err_;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class ProgramTest : public ::testing::Test {
 protected:
  // A new, empty home and photo library for the next case.
  void freshHome() {
    home_ = std::make_unique<testsupport::TempDir>();
    pictures_ = std::make_unique<testsupport::TempDir>();
  }
  std::string home() const { return home_->path(); }
  std::string documents() const { return home() + "/Documents"; }
  std::string library() const { return documents() + "/Library"; }
  std::vector<std::string> common() const {
    return {"--home",         home(),  "--photo-library", pictures_->path(),
            "--photo-access", "allow", "--device",        "iphone-se"};
  }
  std::vector<std::string> with(std::vector<std::string> words) const {
    for (const auto& word : common()) words.push_back(word);
    return words;
  }
  std::unique_ptr<Program> start(const std::vector<std::string>& words) {
    auto program = std::make_unique<Program>(with(words), logs_.path());
    EXPECT_TRUE(program->started());
    return program;
  }

  // The temporary movies in Documents.
  std::vector<std::string> temporaryMovies() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(documents(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("Movie") && name.ends_with(".m4v")) found.push_back(name);
    }
    return found;
  }
  // Waits until a recording has written fragments with pictures. The first fragments of a
  // recording on a busy machine may hold only sound (about 8 kB a second) while the encoder
  // takes its first pictures; a fragment of pictures is ten times as large.
  // Until a temporary movie holds one whole fragment with pictures. Its size alone says nothing:
  // the writer flushes a fragment in pieces, and on a busy machine the first fragments may hold
  // only sound; a movie cut off before its first picture has no picture to keep.
  bool waitForPictures(const Program& program) {
    const auto end = Clock::now() + std::chrono::seconds(90);
    while (Clock::now() < end && program.running()) {
      for (const auto& name : temporaryMovies())
        if (holdsWholeFragmentWithPictures(documents() + "/" + name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Walks the movie's boxes: a "moof" whose track fragment for the picture track (track 1) has
  // samples, followed by its whole "mdat".
  static bool holdsWholeFragmentWithPictures(const std::string& path) {
    std::string bytes;
    auto read = platform::readFile(path);
    if (!read) return false;
    bytes = std::move(read).value();
    auto number = [&](std::size_t at) -> std::uint64_t {
      if (at + 4 > bytes.size()) return 0;
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
      return value;
    };
    // Calls `each(offset, type, length)` for the whole boxes in [from, to).
    auto walk = [&](std::size_t from, std::size_t to, const auto& each) {
      while (from + 8 <= to) {
        const std::uint64_t length = number(from);
        if (length < 8 || length > to - from) return;
        each(from, bytes.substr(from + 4, 4), static_cast<std::size_t>(length));
        from += length;
      }
    };
    bool pictures = false, found = false;
    walk(0, bytes.size(), [&](std::size_t at, const std::string& type, std::size_t length) {
      if (type == "mdat" && pictures) found = true;
      if (type != "moof") return;
      pictures = false;
      walk(at + 8, at + length,
           [&](std::size_t trafAt, const std::string& trafType, std::size_t trafLength) {
             if (trafType != "traf") return;
             std::uint64_t track = 0, samples = 0;
             walk(trafAt + 8, trafAt + trafLength,
                  [&](std::size_t boxAt, const std::string& boxType, std::size_t) {
                    if (boxType == "tfhd") track = number(boxAt + 12);
                    if (boxType == "trun") samples += number(boxAt + 12);
                  });
             if (track == 1 && samples > 0) pictures = true;
           });
    });
    return found;
  }
  std::vector<std::string> filed(const std::string& extension) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(library(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == extension) names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  nlohmann::json defaults() const {
    const std::string bytes =
        platform::readFile(home() + "/Preferences/defaults.json").valueOr(std::string());
    auto parsed = nlohmann::json::parse(bytes, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  }
  // A movie of the library that plays cleanly (decoded as FFmpeg's command line does by default,
  // which retimes the frames to the rate it guesses: frames from a busy machine come unevenly),
  // has its thumbnail and its photo-library record.
  void expectFiledMovie(const std::string& name, double minSeconds, double maxSeconds) {
    SCOPED_TRACE(name);
    const std::string path = library() + "/" + name;
    EXPECT_EQ(testsupport::decodeComplaints(path), "");
    const double seconds =
        testsupport::numberField(testsupport::probeMovie(path)["format"], "duration");
    EXPECT_GE(seconds, minSeconds);
    EXPECT_LE(seconds, maxSeconds);
    EXPECT_TRUE(fs::exists(path + ".thumb"));
    EXPECT_TRUE(defaults().contains(name)) << defaults().dump();
  }
  std::size_t picturesMirrored() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(pictures_->path()))
      if (entry.path().extension() == ".m4v" || entry.path().extension() == ".jpeg") ++count;
    return count;
  }

  std::unique_ptr<testsupport::TempDir> home_ = std::make_unique<testsupport::TempDir>();
  std::unique_ptr<testsupport::TempDir> pictures_ = std::make_unique<testsupport::TempDir>();
  testsupport::TempDir logs_;
};

}  // namespace programtest
