/*
 * Starts child processes with their output in a log file, waits for them and ends them. Short runs
 * go through spawnLogged() and waitExit(); a server goes through spawnLogged(), awaitListening()
 * and finally stopGroup(), which needs it to have been started with ownGroup. The last two take
 * the pid by reference and set it to -1 once the process is reaped, so that a number the system
 * may reuse is not signalled later.
 */
#include "peers/peer_process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "peers/loopback.h"

extern char** environ;

namespace sw::peers {
namespace fs = std::filesystem;

int spawnLogged(const std::vector<std::string>& argv, const fs::path& logFile, const SpawnHow& how) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Without an input file the child shares this process's standard input.
    if (!how.input.empty()) posix_spawn_file_actions_addopen(&fa, 0, how.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order added, so descriptor 1 must already be the log when 2 is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (how.ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Zero makes the child the leader of a new group whose id is its own pid; stopGroup()
        // relies on that when it signals -pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args, envp;
    // The pointers lead into the caller's strings, which outlive the spawn call. argv needs at
    // least the program's name.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc;
    // With an environment given, PATH is not searched and argv[0] must be a path, hence /bin/bash
    // in suiteCa().
    if (how.env) {
        for (auto& e : *how.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
    } else {
        rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int waitExit(int pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A process ended by a signal has no exit code and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<fs::path> makePeerFolder(std::string_view name) {
    std::string tmpl = (fs::temp_directory_path() / fmt::format("sw-{}-XXXXXX", name)).string();
    // mkdtemp writes the final name over the X's, so the template has to be a writable string.
    if (!::mkdtemp(tmpl.data())) return fail(Error("mkdtemp failed"));
    fs::path dir = tmpl;
    // mkdtemp makes the folder with mode 0700; a server running as another user could not enter
    // it.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    return dir;
}

void mailOwner(unsigned& uid, unsigned& gid) {
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        uid = pw ? pw->pw_uid : 65534;
        gid = pw ? pw->pw_gid : 65534;
    } else {
        uid = ::getuid();
        gid = ::getgid();
    }
}

Result<fs::path> suiteCa(const fs::path& logFile, const SpawnHow& how) {
    fs::path ca = fs::path(STASHWELL_BINARY_DIR) / "peers" / "ca";
    fs::create_directories(ca.parent_path());
    // Concurrent test processes share this CA folder, so the script runs under an exclusive lock.
    // O_CLOEXEC keeps the descriptor out of the script; an inherited copy could hold the lock
    // beyond the close below.
    int lock = ::open((ca.parent_path() / "ca.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    int rc = waitExit(spawnLogged(
        {how.env ? "/bin/bash" : "bash", STASHWELL_SOURCE_DIR "/tests/peers/make_ca.sh", ca.string()}, logFile, how));
    if (lock >= 0) ::close(lock);
    if (rc != 0) return fail(Error("make_ca.sh failed"));
    return ca;
}

bool awaitListening(int& pid, int port, std::string_view name, std::string& why) {
    // 500 rounds with 20 ms pauses, at least ten seconds. After a timeout pid is left set and the
    // caller has to stop the process.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            why = fmt::format("{} exited at start", name);
            return false;
        }
        if (accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    why = fmt::format("{} did not start listening", name);
    return false;
}

void stopGroup(int& pid) {
    // Needed for more than tidiness: kill() with 0 would signal this process's own group.
    if (pid <= 0) return;
    // Every process of the server is in the master's process group.
    const pid_t group = pid;
    ::kill(-group, SIGTERM);
    int status = 0;
    bool gone = false;
    // Allows about five seconds for an orderly end before SIGKILL.
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What is left of the server now ends at once.
    ::kill(-group, SIGKILL);
    // Collects the master after SIGKILL, so that it does not remain as a zombie.
    if (!gone) ::waitpid(pid, &status, 0);
    pid = -1;
    // Its other processes are no children of ours: gone once the group is empty.
    for (int i = 0; i < 250 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace sw::peers
