// The state of one window: its session key, its accounts, the one lock that guards them, and
// the operations through which it reaches the outside (replaceable, so tests can stand in).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/copy_run.h"
#include "app/settings.h"
#include "app/ui/account.h"
#include "app/ui/one_shot.h"
#include "app/ui/operations.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "core/time.h"

namespace sw::app {

// The account files, written and removed in the order the window made the changes: each change
// is numbered under the window's lock and done outside it, and a file never goes back to an
// older change (a later one done first makes the earlier one void).
class accountFiles {
public:
    // The settings of change seq into path.
    Status write(const std::string& path, uint64_t seq, const config& cfg) EXCLUDES(mu_);
    // The removal of path as change seq; a file already absent is removed.
    Status remove(const std::string& path, uint64_t seq) EXCLUDES(mu_);

private:
    bool due(const std::string& path, uint64_t seq) REQUIRES(mu_);
    sw::Mutex mu_;                                          // held while a file is written or removed
    std::map<std::string, uint64_t> done_ GUARDED_BY(mu_);  // the latest change done to each file
};

class ui {
public:
    ui(std::string key, std::string dir);
    // Asks every running copy to stop and waits for the window's tasks to end.
    ~ui();
    ui(const ui&) = delete;
    ui& operator=(const ui&) = delete;

    // The one lock of the window. Held only for bookkeeping: nothing that reaches the
    // network, the disk (apart from asking free space) or the user runs under it; account
    // files are written after it is released (flushFiles). It also guards every account's
    // fields and the records its tasks fill in, reached through of.
    sw::Mutex mu;
    const std::string key;  // session key, 48 lowercase hexadecimal characters
    const std::string dir;  // where the account files are
    std::map<std::string, std::shared_ptr<account>> accounts GUARDED_BY(mu);  // ordered by id
    Time lastSeen GUARDED_BY(mu);
    oneShot quit;

    // Set before the window serves and not changed afterwards. They run without mu, on
    // copies of the settings.
    operations ops;
    // Started by the login item: no browser, and turning the item off leaves this process be.
    bool background = false;
    bool autostart GUARDED_BY(mu) = false;  // the program starts at login

    // Time and the window's periods; tests make them short or drive a manual clock.
    Clock* clock = &realClock();
    Duration tickEvery = std::chrono::seconds(30);  // how often due repeats are started
    Duration idleLimit = std::chrono::minutes(15);  // an unwatched, idle window ends after it
    Duration repeatEvery = std::chrono::hours(3);   // from the end of one repeat copy to the next
    // After a repeat copy that failed for a reason that may pass, the next tries come sooner,
    // then the regular period again.
    // How long before its end a sign-in is shown as ending soon.
    static constexpr Duration signInWarning = std::chrono::hours(24 * 30);
    static constexpr std::array<Duration, 3> retryLadder = {std::chrono::minutes(2), std::chrono::minutes(5),
                                                            std::chrono::minutes(15)};

    // What the window keeps of an account, and a shared record's contents.
    accountFields& of(account& a) REQUIRES(mu) { return a.f_; }
    const accountFields& of(const account& a) const REQUIRES(mu) { return a.f_; }
    template <class R>
    R& of(guarded<R>& g) REQUIRES(mu) {
        return g.r_;
    }
    template <class R>
    const R& of(const guarded<R>& g) const REQUIRES(mu) {
        return g.r_;
    }

    // The account's copy while it runs, else nullptr.
    job* runningJob(const account& a) REQUIRES(mu);

    // Fills accounts from the ".stashwell*.json" files in dir (unreadable ones are skipped);
    // one new account when none loads. Before serving.
    void loadAccounts() EXCLUDES(mu);
    // A new account with default settings under the lowest free id; nothing is written until
    // its first change.
    std::shared_ptr<account> addAccount() REQUIRES(mu);
    // Whether a is still the window's account under its id: not once it is removed, even when
    // a new account has taken the id since. A call finds its account before taking mu, so it
    // asks this again under mu before it acts.
    bool holds(const account& a) const REQUIRES(mu);
    // Applies mutation under mu, counts it in rev and saves the settings to the account's
    // file. The saving error, if any; the change stays in memory even then. mutation may
    // call measure. An account removed meanwhile is left as it is, and nothing is saved.
    Status change(account& a, const std::function<void(config&, accountFields&)>& mutation) EXCLUDES(mu);
    // Takes the account's settings with its repeat, next run and last clean copy for saving:
    // the file is written by the next flushFiles, once mu is released.
    void persist(account& a) REQUIRES(mu);
    // Takes the account's file for removal by the next flushFiles.
    void forget(const account& a) REQUIRES(mu);
    // Writes and removes the files taken since the last call; never under mu. The error of the
    // last change taken for path, or none.
    Status flushFiles(const std::string& path = {}) EXCLUDES(mu);

    // The page's view of the account.
    accountView view(const account& a) REQUIRES(mu);

    // Starts a copy of the account in the background (with check, a check of the copy).
    // Refuses when one runs or the account is not ready, and changes nothing then.
    Status start(const std::shared_ptr<account>& a, bool dryRun, bool check = false) REQUIRES(mu);
    // Starts counting the account's mail and Disk in the background, unless a count is busy.
    void measure(const std::shared_ptr<account>& a) REQUIRES(mu);

    // Waits until every copy and count started so far has ended.
    void waitTasks() EXCLUDES(mu);

    // A desktop notification to be shown once the lock is released.
    struct notice {
        std::string title, text;
    };
    // At most one notification of each kind a day for an account.
    static constexpr Duration noticeEvery = std::chrono::hours(24);
    // Adds the notification of kind unless one of that kind was shown less than a day ago.
    void noticeOnce(account& a, const std::string& kind, std::string text, std::vector<notice>& out) REQUIRES(mu);
    // Shows the notifications; never under the lock.
    void send(const std::vector<notice>& notices) EXCLUDES(mu);
    // Tells the tick's notifications: no clean copy for three days.
    void staleNotices(std::vector<notice>& out) REQUIRES(mu);
    // No clean copy for this long raises a notification.
    static constexpr Duration staleAfter = std::chrono::hours(72);

private:
    struct task {
        sw::Thread thread;
        uint64_t id;
    };
    // The end of a copy: the job's outcome, the sign-in state, the next run and the notices.
    void ended(account& a, job& j, bool ok, std::vector<notice>& out) REQUIRES(mu);
    // How long after a repeat copy that ended as ok and f say the next is due; counts the
    // account's early tries.
    Duration nextDelay(account& a, bool ok, const failures& f) REQUIRES(mu);
    // Runs fn on a task of its own; finished tasks are reaped here.
    void spawn(std::function<void()> fn) REQUIRES(mu);
    std::list<task> tasks_ GUARDED_BY(mu);
    uint64_t taskSeq_ GUARDED_BY(mu) = 0;
    std::set<uint64_t> ended_ GUARDED_BY(mu);  // tasks whose work is over, marked as their last step
    // A file change taken under mu: the settings to write, or none to remove the file.
    struct fileChange {
        std::string path;
        uint64_t seq;
        std::optional<config> cfg;
    };
    std::vector<fileChange> unsaved_ GUARDED_BY(mu);
    uint64_t fileSeq_ GUARDED_BY(mu) = 0;
    accountFiles files_;
};

// The session key: 24 bytes of the random source as 48 lowercase hexadecimal characters.
// An error when the source fails or gives fewer bytes: the window never runs with a key
// that someone could guess.
Result<std::string> sessionKey(const std::function<std::string(size_t)>& random);

// The window for the account files in dir: a fresh session key, the real operations and the
// accounts loaded. Fails only when no session key can be made.
Result<std::unique_ptr<ui>> newUI(std::string dir);

}  // namespace sw::app
