// What the private servers of the tests share in starting and stopping: their folder, the
// owner of their mail, the suite's CA, their processes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sw::peers {

struct SpawnHow {
    // The child's whole environment, argv[0] then a full path; none: this process's
    // environment, argv[0] looked up on PATH.
    const std::vector<std::string>* env = nullptr;
    std::filesystem::path input;  // standard input when given
    bool ownGroup = false;        // the child leads a process group of its own, which its children join
};

// Runs argv with standard output and error appended to logFile; gives the child's pid or -1.
int spawnLogged(const std::vector<std::string>& argv, const std::filesystem::path& logFile, const SpawnHow& how = {});

// The exit code of child pid, or -1 when it was none or did not exit.
int waitExit(int pid);

// A fresh folder "sw-<name>-XXXXXX" in the temporary folder that the mail user and the server's
// own users can reach their files below.
Result<std::filesystem::path> makePeerFolder(std::string_view name);

// Who owns the mail: "nobody" when the suite runs as root (the servers serve no mail of root's),
// else the suite's own user.
void mailOwner(unsigned& uid, unsigned& gid);

// The suite's CA (ca.pem, server.pem, server.key), one per build tree: key generation costs
// seconds, and parallel test processes share it. make_ca.sh runs as `how` says, its output into
// logFile.
Result<std::filesystem::path> suiteCa(const std::filesystem::path& logFile, const SpawnHow& how = {});

// Waits until server process pid accepts on 127.0.0.1:port (true), or gives false with why set:
// "<name> exited at start" (pid is then -1) or "<name> did not start listening".
bool awaitListening(int& pid, int port, std::string_view name, std::string& why);

// Ends the server whose master pid leads its process group, as a restart of the system's service
// ends it: a master that is killed alone leaves its processes behind, and they go on serving their
// clients. pid is -1 after.
void stopGroup(int& pid);

}  // namespace sw::peers
