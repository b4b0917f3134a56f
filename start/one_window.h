// One window per login. The window's first start holds a lock in the user's
// private state folder (the journals' folder, 0700) and listens on a local
// channel only the same user can reach: a socket in that folder (Linux), a
// named pipe with the user's access alone (Windows). A later start of the
// same login finds the lock held, asks the running window to come forward
// and ends, so two benches never work on the same records. The command line
// (--export-fund, --due) opens no window and takes no part.
//
// The channel's name is the one platform difference: one_window_posix.cpp,
// one_window_win32.cpp.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "journal_files.h"

class QLocalServer;

namespace poverka::start {

// What a running window answers once it has been asked to come forward.
inline constexpr char kComeForward[] = "come-forward\n";
inline constexpr char kCameForward[] = "came-forward\n";

class OneWindow {
  public:
    // Takes the login's lock in `stateFolder` ("": the user's state folder).
    explicit OneWindow(std::string stateFolder = {});
    ~OneWindow();
    OneWindow(const OneWindow&) = delete;
    OneWindow& operator=(const OneWindow&) = delete;

    // No other window of this login runs. Also when the state folder cannot
    // be used: the journal then says why, and nothing else could run on it.
    bool First() const { return first_; }

    // The first start only: `cameAgain` runs on this thread at each later
    // start. False when the channel could not be opened (later starts then
    // end without a word reaching this one).
    bool Listen(std::function<void()> cameAgain);

    // A later start: asks the running window to come forward. True once it
    // answered; false when none answered within `waitMs`.
    bool AskRunningToComeForward(int waitMs = 10000) const;

  private:
    std::string folder_;
    poverka::journal::FileHandle lock_;
    bool first_ = true;
    std::unique_ptr<QLocalServer> server_;
};

// The channel's name for the state folder: the socket's path on Linux, the
// pipe's name on Windows.
QString ChannelName(const std::string& stateFolder);

}  // namespace poverka::start
