// The system's font configuration, read on a thread of its own from the top
// of the program's start: it overlaps the connection to the display and the
// start of the window, and the window's first text finds it read. Where Qt
// reads no such configuration itself (Windows) it does nothing. One file per
// platform.
#pragma once

#include <thread>

namespace poverka {

class FontWarmup {
  public:
    FontWarmup();
    // Waits for the thread.
    ~FontWarmup();
    FontWarmup(const FontWarmup&) = delete;
    FontWarmup& operator=(const FontWarmup&) = delete;

    // Waits until the configuration is read, so that the first text does
    // not read it a second time beside this one.
    void Wait();

  private:
    std::thread thread_;
};

}  // namespace poverka
