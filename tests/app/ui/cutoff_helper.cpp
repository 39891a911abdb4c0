// A window process that starts a copy of its first account and then waits, so that a test can
// end it abruptly in the middle of the copy.
//   ui_cutoff_helper HOME
#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/startup.h"
#include "app/ui/ui.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    sw::app::initStartupValues();
    auto u = sw::app::newUI(argv[1]);
    if (!u) return 2;
    {
        sw::MutexLock lock((*u)->mu);
        if (!(*u)->start((*u)->accounts.begin()->second, false)) return 3;
    }
    std::puts("started");
    std::fflush(stdout);
    (*u)->quit.waitFor(std::chrono::hours(1));
    return 0;
}
