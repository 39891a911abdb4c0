/*
 * Starts node with its input and output on two pipes, then reads its output on the calling thread
 * until it ends. Request lines go to their handler, whose answer is written back before the next
 * line is looked at, so handlers run one at a time. A second thread kills the child if it outlasts
 * the guard time, which also ends the reading.
 */
#include "node_script.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "support/fd.h"

extern char** environ;

namespace sw::app::testing {

ScriptRun runNodeScript(const std::string& script, const std::vector<std::string>& extra,
                        const ScriptHandlers& handlers, ScriptOptions opt) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    for (const auto& e : extra) {
        // The key keeps its "=", so an extra "A=1" replaces "A=0" but leaves "AB=2" alone.
        const std::string key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(key); });
        env.push_back(e);
    }
    std::vector<char*> cenv;
    // These pointers lead into the strings of env, which must not change from here until the
    // spawn.
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string node = "node", path = script;
    char* argv[] = {node.data(), path.data(), nullptr};

    ScriptRun run;
    int in[2], out[2];
    if (sw::testing::pipeNoInherit(in) != 0) return run;
    if (sw::testing::pipeNoInherit(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return run;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // Errors share the pipe with normal output, so the log holds both in the order written.
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "node", &fa, nullptr, argv, cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        run.log = "node did not start";
        return run;
    }

    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;  // guarded by mu
    std::thread guard([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::minutes(opt.guardMinutes), [&] { return ended; })) ::kill(pid, SIGKILL);
    });

    auto keep = [&](const std::string& line) {
        run.log += line + "\n";
        if (opt.echo) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        }
    };
    std::string line;
    char buf[4096];
    // Ends once no write end of the pipe is open, which is why the parent closed its own out[1]
    // first.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            if (line.starts_with("@")) {
                const size_t blank = line.find(' ');
                // For "@name x" the blank is at 5, giving "name" and "x"; without a blank the
                // whole rest is the name.
                const std::string what = line.substr(1, blank - 1);
                const std::string arg = blank == std::string::npos ? "" : line.substr(blank + 1);
                auto it = handlers.find(what);
                // An unknown name is answered too, so a script waiting for its line does not hang.
                std::string answer = it == handlers.end() ? "unknown request" : it->second(arg);
                keep("> " + line + " -> " + answer);
                answer += "\n";
                // A script that is gone reads no answer; its end is seen below.
                if (::write(in[1], answer.data(), answer.size()) < 0) continue;
            } else {
                keep(line);
            }
            line.clear();
        }
    }
    // A last line without a newline is only logged, even if it begins with "@".
    if (!line.empty()) keep(line);
    ::close(out[0]);
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    {
        std::lock_guard lock(mu);
        ended = true;
    }
    cv.notify_all();
    // The guard uses this function's locals, so it must end before they go.
    guard.join();
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace sw::app::testing
