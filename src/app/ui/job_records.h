// What the page reads about the copies and volume counts of an account: the records and
// their JSON forms. A job or a count the window shares with the task that fills it in is a
// guarded record, reached only under the window's lock.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace sw::app {

// One source copied to all destinations.
struct part {
    std::string Title;    // "Почта", "Диск", or "Копия" when the run failed before any source
    std::string Unit;     // "писем" or "файлов"
    std::string Where;    // where the copy goes, as the copy run words it
    std::string Stage;    // "list", "copy", "done" or "error"
    std::string Listing;  // the latest listing progress text
    int64_t Done = 0;
    int64_t Total = 0;
    int64_t Bytes = 0;
    int64_t TotalBytes = 0;
    int64_t Rate = 0;     // bytes per second, 0 until known
    int64_t LeftSec = 0;  // 0 until known or when nothing is left
    std::string Summary;
    std::string Deferred;
    std::vector<std::string> Errors;
    std::vector<std::string> Notes;
    // Warnings of destinations in which much changed at once.
    std::vector<std::string> Alerts;
    // A check only (written only then): what the progress counts ("проверено", then
    // "скопировано заново"), and the keys copied again, the first 20 and "…и ещё N".
    std::string Verb;
    std::vector<std::string> Mended;
    Time copyStart;  // when the stage became "copy"; not shown
};

// What a copy's failures come to, for the repeat and the notifications; not shown.
struct failures {
    bool mayPass = false;      // the network, a time limit, a server's trouble: may pass by itself
    bool other = false;        // anything else that went wrong
    std::string signIn;        // the first failure of a sign-in that Yandex refused
    std::string writeRefused;  // the first write a destination refused
    bool any() const { return mayPass || other || !signIn.empty() || !writeRefused.empty(); }
};

// Counts err in f. A stop request is not a failure.
void countFailure(failures& f, const Error& err);

// One copy of an account.
struct job {
    bool Running = false;
    bool Dry = false;
    bool Stopping = false;
    Time Started;
    Time Finished;  // the zero time while running
    bool OK = false;
    std::vector<part> Parts;
    bool Check = false;      // a check of the copy rather than a copy; written only when set
    failures failed;         // not shown
    bool scheduled = false;  // started by the repeat rather than by the user; not shown
};

// The latest volume count of an account.
struct volume {
    bool Busy = false;
    std::string Mail;
    std::string Disk;
    std::string Unlim;
    std::string Total;
    int64_t TotalB = 0;
    std::string MailErr;
    std::string DiskErr;
    int64_t mailBytes = 0;  // not shown
    int64_t diskBytes = 0;  // unlimited photos included; not shown
};

// A record the window shares between an account and the task that fills it in, guarded by the
// window's lock. The record cannot name that lock, so its contents are reached only through
// ui::of, which requires it.
template <class R>
class guarded {
public:
    explicit guarded(R r = {}) : r_(std::move(r)) {}

private:
    friend class ui;
    R r_;
};

// JSON forms, keys in the record's order; empty lists are null, times RFC 3339 with the zero
// time as "0001-01-01T00:00:00Z".
nlohmann::ordered_json toJSON(const part& p);
nlohmann::ordered_json toJSON(const job& j);
nlohmann::ordered_json toJSON(const volume& v);

// Yandex did not hand the object out for now (a stalled storage node or a mail server refusing
// for the moment): such objects are left for the next run. Known by the error's kind
// (errNotHandedOut), never by its words.
bool yandexSilent(const Error& e);

}  // namespace sw::app
