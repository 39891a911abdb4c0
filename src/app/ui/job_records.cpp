/*
 * Turns the shared copy and count records into JSON for the page, and sorts a copy's errors into
 * the kinds that decide its notices and its next run. A job's form nests the form of each of its
 * parts. Nothing here takes the window's lock, so a caller passing a shared record must already
 * hold it.
 */
#include "app/ui/job_records.h"

#include "app/pace_note.h"
#include "app/startup.h"
#include "net/http.h"

namespace sw::app {

namespace {

// An empty vector would otherwise convert to [] rather than the null the page is promised.
nlohmann::ordered_json listOrNull(const std::vector<std::string>& v) {
    if (v.empty()) return nullptr;
    return v;
}

}  // namespace

nlohmann::ordered_json toJSON(const part& p) {
    nlohmann::ordered_json o;
    o["title"] = p.Title;
    o["unit"] = p.Unit;
    o["where"] = p.Where;
    o["stage"] = p.Stage;
    o["listing"] = p.Listing;
    o["done"] = p.Done;
    o["total"] = p.Total;
    o["bytes"] = p.Bytes;
    o["totalBytes"] = p.TotalBytes;
    o["rate"] = p.Rate;
    o["leftSec"] = p.LeftSec;
    o["summary"] = p.Summary;
    o["deferred"] = p.Deferred;
    o["errors"] = listOrNull(p.Errors);
    o["notes"] = listOrNull(p.Notes);
    o["alerts"] = listOrNull(p.Alerts);
    // Read as the state is drawn: a wait shows while it lasts, not at the next finished file.
    if (p.Stage == "copy")
        if (auto note = paceNote(); !note.empty()) o["waiting"] = note;
    // Verb alone decides both keys: while it is empty, Mended is left out even if filled.
    if (!p.Verb.empty()) {
        o["verb"] = p.Verb;
        o["mended"] = listOrNull(p.Mended);
    }
    return o;
}

nlohmann::ordered_json toJSON(const job& j) {
    nlohmann::ordered_json o;
    o["running"] = j.Running;
    o["dry"] = j.Dry;
    o["stopping"] = j.Stopping;
    o["started"] = formatRFC3339(j.Started);
    o["finished"] = formatRFC3339(j.Finished);
    o["ok"] = j.OK;
    if (j.Parts.empty()) {
        o["parts"] = nullptr;
    } else {
        // The reference points into o, whose keys sit in a vector, so no key may be added to o
        // until the loop ends.
        auto& parts = o["parts"] = nlohmann::ordered_json::array();
        for (const auto& p : j.Parts) parts.push_back(toJSON(p));
    }
    if (j.Check) o["check"] = true;
    return o;
}

nlohmann::ordered_json toJSON(const volume& v) {
    nlohmann::ordered_json o;
    o["busy"] = v.Busy;
    o["mail"] = v.Mail;
    o["disk"] = v.Disk;
    o["unlim"] = v.Unlim;
    o["total"] = v.Total;
    o["totalBytes"] = v.TotalB;
    o["mailErr"] = v.MailErr;
    o["diskErr"] = v.DiskErr;
    return o;
}

bool yandexSilent(const Error& e) { return e.is(errNotHandedOut()); }

// Flags accumulate over calls and the first matching kind wins, so a refused sign-in never sets
// other as well.
void countFailure(failures& f, const Error& err) {
    if (err.is(errStopped())) return;
    if (err.is(errSignInRefused())) {
        if (f.signIn.empty()) f.signIn = err.message();
        return;
    }
    if (err.is(errWriteRefused())) {
        if (f.writeRefused.empty()) f.writeRefused = err.message();
        return;
    }
    switch (net::failureOf(err)) {
        case net::Failure::timeout:
        case net::Failure::connect:
        case net::Failure::resolve:
        case net::Failure::broken:
            f.mayPass = true;
            return;
        default:
            break;
    }
    // An unrecognised error sets other, which outweighs mayPass in ui::nextDelay: one timeout plus
    // one such error waits the full repeatEvery.
    if (yandexSilent(err) || err.is(errServerFailed()))
        f.mayPass = true;
    else
        f.other = true;
}

}  // namespace sw::app
