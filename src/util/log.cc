/*
 * Stamps each message with local time and hands it to the sink or standard error, one mutex
 * guarding both the sink and the output.
 */
#include "util/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace dvnt::util {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

LogSink& Sink() {
  static LogSink sink;
  return sink;
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  std::lock_guard lock(LogMutex());
  return std::exchange(Sink(), std::move(sink));
}

void Log(std::string_view message) {
  std::string line = Prefix();
  line.append(message);
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    // Runs with the mutex held, so a sink must not call Log or SetLogSink itself: the mutex is not
    // recursive.
    Sink()(line);
    return;
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace dvnt::util
