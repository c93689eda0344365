#pragma once
// What a start shows while another process holds its data folder: a line in the log at once,
// and, once it has waited a few seconds, a small window of its own that says so (the holder is
// starting, quitting or not answering) and offers to keep waiting or to give up. The window
// runs in a child process forked before this process has any thread, since the application
// object of this process comes only once the folder is its own; it goes as soon as the wait
// ends.

#include "platform/single_instance.h"

#include <QString>
#include <chrono>
#include <sys/types.h>

namespace tegu {

class HolderWait {
public:
    // How long a start waits in silence before the window shows, and how long after
    // 继续等待 it shows again while the wait lasts.
    static constexpr std::chrono::milliseconds kShowAfter{3000};
    static constexpr std::chrono::milliseconds kShowAgainAfter{30000};

    HolderWait(int& argc, char** argv, QString folder);
    ~HolderWait(); // the window goes
    HolderWait(const HolderWait&) = delete;
    HolderWait& operator=(const HolderWait&) = delete;

    // The claim's callback: false once the user gave up.
    bool operator()(const SingleInstance::Waiting& now);

    // The window's lines for a holder in `holder`'s state.
    static QString headline(SingleInstance::Holder holder);
    static QString details(const QString& folder);

private:
    void openWindow(SingleInstance::Holder holder);
    void closeWindow();

    int& m_argc;
    char** m_argv;
    QString m_folder;
    bool m_logged = false;
    bool m_windowFailed = false;
    std::chrono::milliseconds m_showAt = kShowAfter;
    SingleInstance::Holder m_holder = SingleInstance::Holder::Unknown;
    pid_t m_window = -1;
    int m_toWindow = -1; // the holder's state, one byte per change
};

} // namespace tegu
