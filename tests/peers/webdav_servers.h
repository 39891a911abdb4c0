// Real WebDAV servers for tests and benchmarks, on a free loopback port with basic
// authentication over a folder the caller filled: Apache httpd with mod_dav (a private
// configuration, server root, pid file and logs under a fresh temporary folder; never the
// system's configuration or service) and `rclone serve webdav`. Stopped with the object, and
// also when the process that started them dies.
//
// Running as root, Apache serves as uid/gid 65534 ("nobody"), so the served folder must be
// readable by others.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"

namespace sw::peers {

enum class WebdavKind { apache, rclone };

class WebdavServer {
public:
    static Result<std::unique_ptr<WebdavServer>> start(WebdavKind kind, const std::filesystem::path& root,
                                                       const std::string& user, const std::string& pass);
    ~WebdavServer();
    WebdavServer(const WebdavServer&) = delete;
    WebdavServer& operator=(const WebdavServer&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    std::string log() const;

private:
    WebdavServer() = default;
    Status launch(WebdavKind kind, const std::filesystem::path& root, const std::string& user, const std::string& pass);
    void stop();

    std::filesystem::path dir_;  // configuration, logs, pid file
    int port_ = 0;
    int pid_ = -1;
};

const char* kindName(WebdavKind kind);

}  // namespace sw::peers
