#include "window_peers.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/crypto.h"
#include "peers/loopback.h"
#include "s3/provider.h"
#include "support/bytes.h"

namespace sw::app::testing {

namespace {

using sw::testing::pattern;
using sw::testing::slurp;

// Only the subject varies, so distinct subjects are what make the stored messages distinct.
std::string message(const std::string& subject) {
    return std::string("From: Anna <") + WindowPeers::login + ">\r\nTo: " + WindowPeers::login +
           "\r\nSubject: " + subject + "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\n\r\nТекст.\r\n";
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero guard. The
// guard is not checked while ready itself is running.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- WindowPeers ------------------------------------------------------------------------------

Result<std::unique_ptr<WindowPeers>> WindowPeers::start(std::vector<std::string> buckets) {
    // Each early return below destroys a partly filled object. The destructor copes, since
    // resetting an empty unique_ptr does nothing.
    std::unique_ptr<WindowPeers> p(new WindowPeers());
    try {
        p->s3_ = std::make_unique<s3::testing::S3rver>(std::move(buckets));
    } catch (const std::exception& e) {
        return fail(Error(std::string("s3rver: ") + e.what()));
    }
    // Comes before Dovecot, whose options need this server's tokeninfo URL.
    p->oauth_ = std::make_unique<fakes::OAuthFake>(token, login);

    peers::Dovecot::Options opt;
    opt.users = {{login, mailPassword}};
    opt.tokeninfoURL = p->oauth_->tokeninfoURL();
    auto d = peers::Dovecot::start(opt);
    if (!d) return fail(Error("Dovecot: " + d.error().message()));
    p->dovecot_ = std::move(*d);
    for (const char* subject : {"Привет", "Счёт", "Ответ"}) {
        p->mail.push_back(message(subject));
        p->dovecot_->addMessage(login, "", p->mail.back());
    }
    // mailOf sorts as well, so the two lists compare equal whatever order the messages were stored
    // in.
    std::sort(p->mail.begin(), p->mail.end());

    p->disk = {
        {"Документы/отчёт 2024.txt", "Отчёт за год.\n"},
        {"Фото/море.jpg", pattern(200000, 7)},
        {"Видео/большой.bin", pattern(300000, 8)},
    };
    // Twenty small files of 1000 to 1019 bytes, each with its own size and seed, so swapped
    // contents show up in a comparison.
    for (int i = 0; i < 20; ++i) p->disk["Заметки/" + std::to_string(i) + ".txt"] = pattern(1000 + i, i);

    // The handler keeps a raw pointer. It stays valid when the unique_ptr is moved to the caller,
    // because the object itself does not move.
    WindowPeers* self = p.get();
    p->node_ = std::make_unique<fakes::ScriptedServer>(
        [self](const httplib::Request& req, httplib::Response& res) { self->serveDownload(req.path, res); });
    p->rest_ = std::make_unique<fakes::DiskRestFake>();
    p->rest_->token = token;
    p->rest_->usedSpace = 5'000'000;
    p->rest_->trashSize = 1'000'000;
    p->rest_->photounlimSize = 2048;
    // Walks a copy because addDiskFile writes to disk on each call. Both node_ and rest_ must
    // exist by now, as it uses them for the link and the listing.
    for (const auto& [path, content] : Contents(p->disk)) p->addDiskFile(path, content);

    try {
        p->info_ = std::make_unique<fakes::LoginInfoFake>(s3::testing::tlsDir().string());
    } catch (const std::exception& e) {
        return fail(Error(e.what()));
    }
    p->info_->answer(200, std::string(R"({"id":"1000","login":"anna","default_email":")") + login + "\"}");

    // One file of roots for the program and for this process's bucket reads: the CA of the
    // bucket and the login service, and the mail server's.
    p->roots_ = std::make_unique<s3::testing::TempDir>();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable names it. environment() hands the same path to the program.
    std::ofstream(p->roots_->path() / "roots.pem")
        << slurp(s3::testing::tlsDir() / "ca.pem") + slurp(p->dovecot_->caFile());
    ::setenv("SSL_CERT_FILE", (p->roots_->path() / "roots.pem").c_str(), 1);
    return p;
}

WindowPeers::~WindowPeers() {
    // Wakes handlers waiting in serveDownload, which would otherwise stay there until their
    // two-minute limit. After that, servers go before the ones they were pointed at: Dovecot
    // before the OAuth server, the listing before the node that its links name.
    holdDownloads(false);
    dovecot_.reset();
    rest_.reset();
    node_.reset();
    info_.reset();
    oauth_.reset();
    s3_.reset();
}

// Registers one file in three places: the listing with size and MD5, the link to the node, and the
// bytes behind that link. The path comes without the "disk:/" prefix.
void WindowPeers::addDiskFile(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    // Entries are never removed, so the map's size gives a fresh number: start() adds 23 files as
    // /f1 to /f23, and the next one becomes /f24.
    const std::string id = "/f" + std::to_string(byNode_.size() + 1);
    rest_->files.push_back(
        {.path = "disk:/" + path, .size = static_cast<int64_t>(content.size()), .md5 = hexLower(md5(content))});
    rest_->links["disk:/" + path] = node_->base() + id;
    disk[path] = content;
    byNode_[id] = std::move(content);
}

// Replaces the bytes behind the existing link and updates size and MD5 with them, so listing and
// download agree. The path must already have been added; at() throws for an unknown one.
void WindowPeers::changeDiskFile(const std::string& path, std::string content) {
    std::lock_guard lock(mu_);
    const std::string link = rest_->links.at("disk:/" + path);
    for (auto& f : rest_->files) {
        if (f.path != "disk:/" + path) continue;
        f.size = static_cast<int64_t>(content.size());
        f.md5 = hexLower(md5(content));
    }
    disk[path] = content;
    // Cutting the base address off the link gives back the node's key, such as /f3.
    byNode_[link.substr(node_->base().size())] = std::move(content);
}

void WindowPeers::serveDownload(const std::string& path, httplib::Response& res) {
    std::unique_lock lock(mu_);
    auto it = byNode_.find(path);
    if (it == byNode_.end()) {
        res.status = 404;
        return;
    }
    // Copied before the wait, so a file changed while downloads are held is still answered with
    // the bytes it had when the request came.
    const std::string content = it->second;
    // The wait gives up the mutex, which lets holdDownloads and the file changes proceed. After
    // two minutes the download goes on even if still held.
    cv_.wait_for(lock, std::chrono::minutes(2), [&] { return !held_; });
    // Each download waits one step longer than the one before: with a step of 50 ms the pauses are
    // 50, 100 and 150 ms. A step of zero gives no pause.
    const auto pause = std::chrono::milliseconds(stepMs_ * ++paced_);
    const int64_t rate = rate_;
    // Sleeping with the mutex held would line up all other downloads behind this one.
    lock.unlock();
    std::this_thread::sleep_for(pause);
    if (rate <= 0) {
        res.set_content(content, "application/octet-stream");
        return;
    }
    // The provider runs after this handler has returned, so it owns copies of the bytes and the
    // rate. A later throttleDownloads affects only downloads that have not read the rate yet.
    res.set_content_provider(
        content.size(), "application/octet-stream", [content, rate](size_t offset, size_t, httplib::DataSink& sink) {
            const size_t n = std::min<size_t>(8192, content.size() - offset);
            // At 81920 bytes per second a full 8192-byte piece waits 100000 microseconds, a tenth
            // of a second. The product is taken in 64 bits before dividing.
            std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(n) * 1'000'000 / rate));
            return sink.write(content.data() + offset, n);
        });
}

void WindowPeers::holdDownloads(bool held) {
    {
        // Changed under the mutex, so a handler between testing held_ and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(mu_);
        held_ = held;
    }
    cv_.notify_all();
}

void WindowPeers::throttleDownloads(int64_t bytesPerSecond) {
    // Zero or less turns throttling off, and the whole body is then sent at once.
    std::lock_guard lock(mu_);
    rate_ = bytesPerSecond;
}

void WindowPeers::paceDownloads(std::chrono::milliseconds step) {
    std::lock_guard lock(mu_);
    stepMs_ = step.count();
    // Restarting the count makes the next download wait a single step again.
    paced_ = 0;
}

std::vector<std::string> WindowPeers::environment() const {
    return {"STASHWELL_IMAP=" + dovecot_->addr(),       "STASHWELL_DISK_API=" + rest_->base(),
            "STASHWELL_WEBDAV=http://127.0.0.1:1",      "STASHWELL_OAUTH=" + oauth_->base(),
            "STASHWELL_LOGIN_INFO=" + info_->address(), "SSL_CERT_FILE=" + (roots_->path() / "roots.pem").string()};
}

std::string WindowPeers::bucketEndpoint() const { return "127.0.0.1:" + std::to_string(s3_->port()); }

// An empty bucket name yields a disabled bucket without a secret, and an empty folder a disabled
// local copy. Mail and disk both sign in by token, with their passwords left blank.
config WindowPeers::signedIn(const std::string& bucket, const fs::path& folder) const {
    config c;
    c.Login = login;
    c.Bucket = {.Endpoint = bucketEndpoint(),
                .Region = "us-east-1",
                .Name = bucket,
                .Access = access,
                .Secret = bucket.empty() ? "" : secret,
                .Addressing = "path",
                .Disabled = bucket.empty()};
    c.Local = {.Enabled = !folder.empty(), .Path = folder.string()};
    c.Mail = {.Enabled = true, .Host = dovecot_->addr(), .Password = "", .Token = token, .Spam = false};
    c.Disk = {.Enabled = true, .Token = token, .ClientID = "", .Password = "", .Folder = ""};
    return c;
}

// A failed listing gives an empty map and an unreadable object is left out, so either shows up as
// "missing" in differences().
Contents WindowPeers::bucketContents(const std::string& bucket) const {
    s3::Provider p;
    p.Name = "бакет";
    p.Endpoint = bucketEndpoint();
    p.Region = "us-east-1";
    p.Bucket = bucket;
    p.Access = access;
    p.Secret = secret;
    Contents out;
    auto listed = p.List("");
    if (!listed) return out;
    for (const auto& o : *listed)
        if (auto body = p.Get(o.key())) out[std::string(o.key())] = *body;
    return out;
}

// Files whose names start with "%tmp-" are counted, not returned. The count is zeroed first, so it
// is valid even when the folder does not exist.
Contents WindowPeers::folderContents(const fs::path& root, int* temporary) {
    Contents out;
    if (temporary != nullptr) *temporary = 0;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
        if (!e.is_regular_file()) continue;
        if (e.path().filename().string().starts_with("%tmp-")) {
            if (temporary != nullptr) ++*temporary;
        } else {
            out[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
        }
    }
    return out;
}

Contents WindowPeers::diskKeys() const {
    Contents out;
    for (const auto& [k, v] : disk) out[std::string("disk/") + login + "/" + k] = v;
    return out;
}

// Drops the keys and keeps only message bytes, since a test knows what was sent but need not know
// the file names.
std::vector<std::string> WindowPeers::mailOf(const Contents& c) {
    std::vector<std::string> out;
    const std::string prefix = std::string("mail/") + login + "/INBOX/";
    for (const auto& [k, v] : c)
        if (k.starts_with(prefix) && k.ends_with(".eml")) out.push_back(v);
    std::sort(out.begin(), out.end());
    return out;
}

Contents WindowPeers::diskOf(const Contents& c) {
    Contents out;
    for (const auto& [k, v] : c)
        if (k.starts_with("disk/")) out[k] = v;
    return out;
}

// An empty result means equal. The first pass finds missing and changed entries, the second those
// that nobody expected; contents are reported by size only.
std::string WindowPeers::differences(const Contents& got, const Contents& want) {
    std::string out;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end())
            out += "missing: " + k + "\n";
        else if (it->second != v)
            out += "other bytes (" + std::to_string(it->second.size()) + " instead of " + std::to_string(v.size()) +
                   "): " + k + "\n";
    }
    for (const auto& [k, v] : got)
        if (!want.contains(k)) out += "unexpected: " + k + "\n";
    return out;
}

// ---- WindowProgram ----------------------------------------------------------------------------

WindowProgram::WindowProgram(const WindowPeers& peers, fs::path home, Options opt)
    : home_(std::move(home)), port_(opt.port != 0 ? opt.port : sw::peers::freePort()) {
    // Counted across the process, so a restart in the same home does not overwrite the earlier
    // run's output.
    static int starts = 0;
    out_ = home_ / ("window-output-" + std::to_string(++starts));
    // Must be read before the fork: a killed program leaves its window file behind, and address()
    // tells the new one by its difference from this text.
    before_ = slurp(home_ / ".stashwell-window");

    std::vector<std::string> env = {
        "HOME=" + home_.string(), "LANG=C.UTF-8", "STASHWELL_NO_BROWSER=1", "STASHWELL_PORT=" + std::to_string(port_),
        "PATH=" + (opt.pathFirst.empty() ? "" : opt.pathFirst.string() + ":") + "/usr/bin:/bin"};
    for (const auto& e : peers.environment()) env.push_back(e);
    // Later entries replace earlier ones of the same name.
    for (const auto& e : opt.env) {
        // The name keeps its '=', so replacing STASHWELL_PORT= leaves longer names with that
        // beginning alone. Every entry needs an '=': without one the name is empty and matches all
        // variables.
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(name); });
        env.push_back(e);
    }
    // These pointers lead into env's strings, so env must not change from here until the exec.
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string program = STASHWELL_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
        // The duplicates lose the close-on-exec flag, so 0, 1 and 2 survive the exec while the
        // original descriptors close. Exit code 126 means the redirection failed, 127 that the
        // program could not be started.
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execve(argv[0], argv, cenv.data());
        ::_exit(127);
    }
    ::close(out);
    ::close(in);
}

WindowProgram::~WindowProgram() {
    // Once the exit code is known the process has been reaped, and its number may belong to
    // another process, so no signal is sent then.
    if (pid_ > 0 && code_ < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

Result<std::string> WindowProgram::address() {
    const fs::path file = home_ / ".stashwell-window";
    std::string address;
    const bool written = eventually([&] {
        address = slurp(file);
        // Asking for the key part as well as the scheme keeps a partly written address from being
        // accepted.
        return address != before_ && address.starts_with("http://") && address.find("?k=") != std::string::npos;
    });
    if (!written) return fail(Error("the window file was not written; the program said: " + output()));
    return address;
}

bool WindowProgram::running() {
    // A process can be reaped only once, so the stored code answers all later calls.
    if (code_ >= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    // A signal death is reported as the shell does: SIGKILL, number 9, gives 137.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

// Here -1 means that the program was still running when the guard ran out; the destructor then
// kills it.
int WindowProgram::wait() {
    if (!eventually([&] { return !running(); })) return -1;
    return code_;
}

std::string WindowProgram::output() const { return slurp(out_); }

// ---- WindowSession ----------------------------------------------------------------------------

namespace {

std::string headerLines(const httplib::Headers& headers) {
    std::string out;
    for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
    return out;
}

httplib::Headers pageHeaders(int port, const std::string& cookie) {
    httplib::Headers h = {{"Host", "localhost:" + std::to_string(port)},
                          {"Origin", "http://localhost:" + std::to_string(port)}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    return h;
}

}  // namespace

Status WindowSession::open(const std::string& address) {
    const std::string prefix = "http://localhost:" + std::to_string(port_);
    if (!address.starts_with(prefix)) return fail(Error("not this window's address: " + address));
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(address.substr(prefix.size()), pageHeaders(port_, ""));
    if (!r) return fail(Error("the window did not answer"));
    const std::string set = r->get_header_value("Set-Cookie");
    if (r->status != 303 || set.empty()) return fail(Error("the window set no cookie"));
    // Keeps the name=value pair and drops attributes: "a=1; Path=/" becomes "a=1".
    cookie_ = set.substr(0, set.find(';'));
    return {};
}

WindowSession::Reply WindowSession::get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get(path, pageHeaders(port_, cookie_));
    // No answer at all gives a default Reply instead of an error.
    if (!r) return {};
    return {r->status, r->body, headerLines(r->headers)};
}

WindowSession::Reply WindowSession::post(const std::string& path, const std::string& json) const {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h = pageHeaders(port_, cookie_);
    // Sent with posts only; get leaves this header out.
    h.emplace("X-Stashwell", "1");
    auto r = c.Post(path, h, json, "application/json");
    if (!r) return {};
    return {r->status, r->body, headerLines(r->headers)};
}

}  // namespace sw::app::testing
