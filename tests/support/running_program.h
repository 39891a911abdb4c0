// A program the end-to-end tests start and watch, its output into one file, stdin empty.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sw::testing {

// A started program; killed and reaped when still running at the end.
class RunningProgram {
public:
    // args[0] is used as the program's path with no PATH search, and env replaces the whole
    // environment.
    RunningProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::filesystem::path& outFile) {
        std::vector<char*> cargs, cenv;
        for (const auto& a : args) cargs.push_back(const_cast<char*>(a.c_str()));
        cargs.push_back(nullptr);
        for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Runs after the open of 1, so both streams share one file offset and neither overwrites
        // the other.
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // A failed spawn may leave pid_ unspecified; -1 is what the other methods test for.
        if (::posix_spawn(&pid_, cargs[0], &fa, nullptr, cargs.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~RunningProgram() {
        // Also true for a program that never started, so the signal is never sent to pid -1, which
        // means every process.
        if (!ended()) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    bool started() const { return pid_ > 0; }
    bool ended() {
        if (pid_ <= 0 || status_) return true;
        int st = 0;
        // WNOHANG gives 0 while the program still runs, which leaves status_ empty.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_.has_value();
    }
    // The exit code, 128 + the signal for a killed program.
    int wait() {
        if (pid_ <= 0) return -1;
        if (!status_) {
            int st = 0;
            ::waitpid(pid_, &st, 0);
            status_ = st;
        }
        // SIGKILL is 9, so a killed program gives 137.
        return WIFSIGNALED(*status_) ? 128 + WTERMSIG(*status_) : WEXITSTATUS(*status_);
    }
    // Only sends the signal; ended(), wait() or the destructor reaps.
    void kill() { ::kill(pid_, SIGKILL); }

private:
    pid_t pid_ = -1;
    // The raw waitpid status, kept because a process can be reaped only once.
    std::optional<int> status_;
};

}  // namespace sw::testing
