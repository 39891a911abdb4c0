// A scripted HTTP/1.1 server on a free loopback port for the WebDAV faults a real server cannot
// be made to produce. Every request goes to the test's handler on a thread of its own (so
// several listings can be in flight at once); each answer closes its connection.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/thread.h"

namespace sw::fakes {

struct WebdavRequest {
    std::string method;
    std::string target;  // as sent: escaped path
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const;  // first value, "" when absent
};

struct WebdavReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool drop = false;      // close the connection without any answer
    long long length = -1;  // the declared length; -1: the body's. Longer: the body is cut short
    bool stall = false;     // after the body, say nothing more until the client goes or the fake ends
};

class WebdavFake {
public:
    using Handler = std::function<WebdavReply(const WebdavRequest&)>;

    explicit WebdavFake(Handler h);
    ~WebdavFake();
    WebdavFake(const WebdavFake&) = delete;
    WebdavFake& operator=(const WebdavFake&) = delete;

    std::string base() const;  // "http://127.0.0.1:<port>"
    int port() const { return port_; }
    std::vector<WebdavRequest> requests();

private:
    void accept();
    void serve(int fd);

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::mutex mu_;  // guards requests_, fds_, threads_
    std::vector<WebdavRequest> requests_;
    std::vector<int> fds_;
    std::vector<sw::Thread> threads_;
    sw::Thread acceptor_;
};

// A multistatus reply body built from response elements.
std::string multistatus(const std::vector<std::string>& responses);
// One response element of a file or a folder, with the DAV: prefix "D".
std::string davFile(std::string_view href, long long size, std::string_view modified, std::string_view etag);
std::string davDir(std::string_view href);

}  // namespace sw::fakes
