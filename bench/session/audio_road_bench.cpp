// The sound road while nothing plays: a PulseAudio daemon of the bench's own with the
// loop-back null sink as default sink and its monitor as default source (what mirroring sets
// up), recorded by SWAudioRecorder into MP3 and taken off the encoded-audio queue by a thread
// that runs the media thread's rounds (`sendMediaRound`, then 0.01 s of its run loop), the
// packets handed to a sender that only counts them. Against it, `ffmpeg -f pulse` recording
// the same source into MP3 at the encoder's settings (128 kbit/s, quality 6).
//
// Measured as interleaved pairs (sender, FFmpeg, sender, FFmpeg, ...): the CPU per second of
// each (time on a CPU, from the threads' schedstat), its ratio (median and spread) and, for the
// sender, each thread's CPU and wake-ups (voluntary context switches: the thread slept and was
// woken) per second, with the packets per second that reached the media thread (about 38.3 for
// a steady stream). The video road is idle here: a still screen sends nothing. The machine's
// load average is printed at the start and the end.
//
// Usage: audio_road_bench [seconds per measurement, default 10] [pairs, default 3]
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/media_packet.h"
#include "media/sw_audio_recorder.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/linux/pulse_audio_hardware.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/thread.h"
#include "session/mirror_channel.h"
#include "support/process_services.h"
#include "support/pulse_daemon.h"

extern char** environ;

namespace corvane {
namespace {

namespace audio = platform::audio;
using Clock = std::chrono::steady_clock;

constexpr const char* kDaemonConfig =
    "load-module module-null-sink sink_name=loopback_2ch rate=44100 channels=2 "
    "sink_properties=\"device.description='BlackHole 2ch'\"\n"
    "set-default-sink loopback_2ch\n"
    "set-default-source loopback_2ch.monitor\n";
constexpr const char* kSource = "loopback_2ch.monitor";

// Time on a CPU of a task, from its schedstat (exact, where utime and stime are sampled at the
// scheduler tick and misjudge threads that wake briefly and often), in seconds.
double cpuOfTask(const std::string& taskDir) {
  std::ifstream in(taskDir + "/schedstat");
  long long ns = 0;
  in >> ns;
  return static_cast<double>(ns) / 1e9;
}

// The sum over the live threads of a process.
double cpuOfProcess(const std::string& procDir) {
  double total = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(procDir + "/task", error), end; !error && it != end;
       it.increment(error)) {
    total += cpuOfTask(it->path().string());
  }
  return total;
}

long long switchesOf(const std::string& statusPath) {
  std::ifstream in(statusPath);
  std::string line;
  long long total = 0;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      total += std::strtoll(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
  }
  return total;
}

struct ThreadSample {
  std::string name;
  double cpu = 0;
  long long switches = 0;
};

std::map<std::string, ThreadSample> sampleThreads() {
  std::map<std::string, ThreadSample> threads;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
       it.increment(error)) {
    const std::string dir = it->path().string();
    std::ifstream comm(dir + "/comm");
    ThreadSample s;
    std::getline(comm, s.name);
    s.cpu = cpuOfTask(dir);
    s.switches = switchesOf(dir + "/status");
    threads[it->path().filename().string()] = s;
  }
  return threads;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct SenderFigures {
  double cpuPerSecond = 0;
  double packetsPerSecond = 0;
  std::map<std::string, std::pair<double, double>> byName;  // name -> cpu/s, wake-ups/s
};

// One measurement of the sender's sound road: `seconds` after a second of settling.
bool measureSender(const std::string& server, const std::string& root, double seconds,
                   SenderFigures* out) {
  std::string failure;
  auto hw = audio::PulseAudioHardware::create(server, root, &failure);
  if (!hw) {
    std::fprintf(stderr, "sound server: %s\n", failure.c_str());
    return false;
  }
  audio::setSystemHardware(hw);
  auto rawQueue = RawAudioQueue::initWithCapacity(3);
  auto encodedQueue = EncodedAudioQueue::initWithCapacity(3);
  encodedQueue->setDestroyBlock(
      [](const EncodedAudioQueue::Item& box) { freeMediaPacket(box->pointer); });
  auto videoQueue = EncodedVideoQueue::initWithCapacity(3);
  auto recorder = SWAudioRecorder::create();
  recorder->setRawAudioQueue(rawQueue);
  recorder->setEncodedAudioQueue(encodedQueue);
  recorder->beginRecroder();

  std::atomic<bool> running{true};
  std::atomic<long long> packets{0};
  auto media = platform::Thread::create(
      [&] {
        auto runLoop = platform::RunLoop::current();
        const detail::MediaPacketSender send = [&packets](std::span<const uint8_t>, bool audio) {
          if (audio) packets.fetch_add(1);
        };
        while (running) {
          detail::sendMediaRound(*encodedQueue, *videoQueue, send);
          runLoop->runFor(0.01);
        }
      },
      "corvane_media_sender");
  media->start();

  // The stream takes a moment to connect: the measurement begins a second after its first
  // packet.
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  while (packets.load() == 0 && Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = sampleThreads();
  const long long packetsBefore = packets.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = sampleThreads();
  out->packetsPerSecond = static_cast<double>(packets.load() - packetsBefore) / elapsed;

  running = false;
  rawQueue->stopBlocking();
  encodedQueue->stopBlocking();
  videoQueue->stopBlocking();
  recorder->endRecorder();
  media->join();
  audio::setSystemHardware(nullptr);

  out->byName.clear();
  out->cpuPerSecond = 0;
  for (const auto& [tid, a] : after) {
    auto b = before.find(tid);
    const double cpu = a.cpu - (b != before.end() ? b->second.cpu : 0);
    const long long sw = a.switches - (b != before.end() ? b->second.switches : 0);
    auto& entry = out->byName[a.name];
    entry.first += cpu / elapsed;
    out->cpuPerSecond += cpu / elapsed;
    entry.second += static_cast<double>(sw) / elapsed;
  }
  return packets.load() > 0;
}

// FFmpeg recording the same source into MP3: its CPU per second over `seconds` after a
// second of settling; negative when it could not run.
double measureFfmpeg(const std::string& server, double seconds) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-f",
                                   "pulse",
                                   "-sample_rate",
                                   "44100",
                                   "-channels",
                                   "2",
                                   "-i",
                                   kSource,
                                   "-c:a",
                                   "libmp3lame",
                                   "-b:a",
                                   "128k",
                                   "-compression_level",
                                   "6",
                                   "-f",
                                   "mp3",
                                   "-y",
                                   "/dev/null"};
  std::vector<char*> argv = test::cStringArray(args);
  pid_t pid = 0;
  // The process's environment with PULSE_SERVER naming the bench's daemon.
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PULSE_SERVER=", 0) != 0) environment.emplace_back(*e);
  }
  environment.push_back("PULSE_SERVER=" + server);
  std::vector<char*> envp = test::cStringArray(environment);
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double before = cpuOfProcess(proc);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double after = cpuOfProcess(proc);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (after <= 0) return -1;
  return (after - before) / elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 10.0;
  const int pairs = argc > 2 ? std::max(1, static_cast<int>(std::strtol(argv[2], nullptr, 10))) : 3;
  std::printf("load average at start: %s\n", loadAverage().c_str());

  test::PulseDaemon daemon(kDaemonConfig);
  if (!daemon.running()) {
    std::printf("skipped: no PulseAudio daemon here: %s\n", daemon.failure().c_str());
    return 0;
  }
  const std::string root = std::filesystem::temp_directory_path() / "corvane-audio-road-bench";
  std::filesystem::create_directories(root);

  std::vector<double> senderCpu, ffmpegCpu, ratios;
  std::map<std::string, std::vector<double>> threadCpu, threadWakeups;
  std::vector<double> packetRates;
  for (int i = 0; i < pairs; ++i) {
    SenderFigures s;
    if (!measureSender(daemon.server(), root, seconds, &s)) {
      std::printf("the sender recorded nothing\n");
      return 1;
    }
    const double f = measureFfmpeg(daemon.server(), seconds);
    senderCpu.push_back(s.cpuPerSecond);
    packetRates.push_back(s.packetsPerSecond);
    for (const auto& [name, fig] : s.byName) {
      threadCpu[name].push_back(fig.first);
      threadWakeups[name].push_back(fig.second);
    }
    if (f > 0) {
      ffmpegCpu.push_back(f);
      ratios.push_back(s.cpuPerSecond / f);
    }
    std::fprintf(stderr, "pair %d: sender %.4f s/s, ffmpeg %.4f s/s, %.1f packets/s, load %s\n",
                 i + 1, s.cpuPerSecond, f, s.packetsPerSecond, loadAverage().c_str());
  }

  std::printf("sound road, %d pairs of %.0f s:\n", pairs, seconds);
  std::printf("  sender CPU       median %.4f s/s (%.4f .. %.4f)\n", median(senderCpu),
              *std::min_element(senderCpu.begin(), senderCpu.end()),
              *std::max_element(senderCpu.begin(), senderCpu.end()));
  std::printf("  packets/s        median %.1f\n", median(packetRates));
  if (!ratios.empty()) {
    std::printf("  ffmpeg CPU       median %.4f s/s\n", median(ffmpegCpu));
    std::printf("  sender / ffmpeg  median %.2f (%.2f .. %.2f)\n", median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  } else {
    std::printf("  ffmpeg did not run: no ratio\n");
  }
  std::printf("  sender threads (median CPU s/s, wake-ups/s):\n");
  for (const auto& [name, cpu] : threadCpu) {
    const double c = median(cpu), w = median(threadWakeups[name]);
    if (c < 0.0005 && w < 1) continue;
    std::printf("    %-28s %.4f  %7.1f\n", name.c_str(), c, w);
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  std::filesystem::remove_all(root);
  return 0;
}
