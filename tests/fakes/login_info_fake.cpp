/*
 * Runs an HTTPS server on its own thread and answers GET requests with the status and body last
 * set through answer(). The request handler and the accessors meet in Impl under its mutex, so a
 * test may change the answer or read what arrived while the server runs. The constructor returns
 * once the server is running, and the destructor stops it before joining the thread.
 */
#include "fakes/login_info_fake.h"

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sw::fakes {

struct LoginInfoFake::Impl {
    Impl(const std::string& dir) : svr((dir + "/server.pem").c_str(), (dir + "/server.key").c_str()) {}

    httplib::SSLServer svr;
    int port = 0;
    std::thread thread;
    mutable std::mutex mu;  // guards status, body, count, auth, target
    int status = 200;
    std::string body = R"({"id":"1000","login":"test.user","default_email":"test.user@yandex.ru"})";
    size_t count = 0;
    std::string auth;
    std::string target;
};

LoginInfoFake::LoginInfoFake(const std::string& certDir) : impl_(std::make_unique<Impl>(certDir)) {
    Impl& m = *impl_;
    if (!m.svr.is_valid()) throw std::runtime_error("login-information fake: unusable certificate in " + certDir);
    // One request per connection: a client's idle connection never keeps a worker from stopping.
    m.svr.set_keep_alive_max_count(1);
    // The pattern matches any path, so a client that asks for the wrong one still gets the answer;
    // a test has to check target() to notice. The counter, the recorded fields and the reply are
    // handled under one lock, so they belong to the same request.
    m.svr.Get(".*", [&m](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(m.mu);
        ++m.count;
        m.auth = req.get_header_value("Authorization");
        m.target = req.target;
        res.status = m.status;
        res.set_content(m.body, "application/json");
    });
    // Binding before the thread starts makes the port known to address() and lets a failure be
    // thrown here, while there is no running thread to join.
    m.port = m.svr.bind_to_any_port("127.0.0.1");
    if (m.port <= 0) throw std::runtime_error("login-information fake: no port");
    m.thread = std::thread([&m] { m.svr.listen_after_bind(); });
    while (!m.svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoginInfoFake::~LoginInfoFake() {
    // listen_after_bind() returns after stop(), so joining first would wait forever.
    impl_->svr.stop();
    impl_->thread.join();
}

std::string LoginInfoFake::address() const { return "https://127.0.0.1:" + std::to_string(impl_->port) + "/info"; }

void LoginInfoFake::answer(int status, std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->status = status;
    impl_->body = std::move(body);
}

size_t LoginInfoFake::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->count;
}

std::string LoginInfoFake::authorization() const {
    std::lock_guard lock(impl_->mu);
    return impl_->auth;
}

std::string LoginInfoFake::target() const {
    std::lock_guard lock(impl_->mu);
    return impl_->target;
}

}  // namespace sw::fakes
