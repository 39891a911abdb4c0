// The window's real operations, and the window made with them.
#include "app/ui/operations.h"

#include <utility>

#include "app/checks.h"
#include "app/platform.h"
#include "app/sources.h"
#include "app/ui/ui.h"
#include "core/crypto.h"

namespace sw::app {

operations realOperations() {
    operations o;
    o.checkBucket = [](const config& cfg) {
        s3::Provider p = provider(cfg);
        return checkBucket(p);
    };
    o.whoAmI = [](const std::string& token) { return yandexEmail(token); };
    o.checkDisk = [](const std::string& token) { return diskREST(token)->Check(); };
    o.checkMail = [](const config& cfg) -> Status {
        auto src = mailSource(cfg);
        auto checked = src->Check();
        src->Close();
        if (!checked) return fail(checked.error());
        return {};
    };
    o.runCopy = [](const config& cfg, bool dryRun, sink& s, const stopFunc& stop) {
        return run(cfg, dryRun, "", s, stop);
    };
    o.runCheck = [](const config& cfg, bool dryRun, sink& s, const stopFunc& stop) {
        return verify(cfg, dryRun, "", s, stop);
    };
    o.mailVolume = [](const config& cfg) -> Result<std::pair<int64_t, int64_t>> {
        auto src = mailSource(cfg);
        src->IncludeSkipped = cfg.Mail.Spam;
        auto listed = src->List("");
        src->Close();
        if (!listed) return fail(listed.error());
        int64_t bytes = 0;
        for (const auto& obj : *listed) bytes += obj.size();
        return std::pair<int64_t, int64_t>{static_cast<int64_t>(listed->size()), bytes};
    };
    o.diskVolume = [](const config& cfg) { return diskREST(cfg.Disk.Token)->Used(); };
    o.pickFolder = [] { return pickFolder(); };
    o.checkFolder = [](const std::string& path) { return checkFolder(path); };
    o.freeSpace = [](const std::string& path) { return freeSpace(path); };
    o.keepAwake = [] { return keepAwake(); };
    o.lowBattery = [] { return lowBattery(); };
    o.autostartOn = [] { return autostartOn(); };
    o.setAutostart = [](bool on, bool asItem) { return setAutostart(on, asItem); };
    o.notify = [](const std::string& title, const std::string& text) { notify(title, text); };
    return o;
}

// The session key is made first: if that fails, the error is returned before a window exists or
// accounts are loaded. The operations are in place before loadAccounts runs, and the caller gets
// sole ownership of the window.
Result<std::unique_ptr<ui>> newUI(std::string dir) {
    auto key = sessionKey(randomBytes);
    if (!key) return fail(key.error());
    auto u = std::make_unique<ui>(std::move(*key), std::move(dir));
    u->ops = realOperations();
    u->loadAccounts();
    return u;
}

}  // namespace sw::app
