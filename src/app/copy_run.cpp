#include "app/copy_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/human.h"
#include "app/sources.h"
#include "app/startup.h"
#include "core/text.h"
#include "mirror/plan.h"
#include "s3/multipart.h"
#include "s3/provider.h"

namespace sw::app {

using namespace std::chrono_literals;

namespace {

// A file path as the folder store prints it: normalised, without a trailing "/".
std::string cleanPath(const std::string& p) {
    // Works on the text alone, so links are not resolved and the path need not exist. Normalising
    // keeps a trailing slash, which the loop then takes off: "/X//mail/u/" becomes "/X/mail/u/"
    // and then "/X/mail/u". The size test leaves the root "/" as it is.
    std::string out = std::filesystem::path(p).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

// The caller's prefix is ignored: it is written in the copy's keys, which the wrapped source does
// not know. What gets listed is fixed by sub_ at construction.
Result<mirror::Listing> prefixed::List(std::string_view) {
    auto listed = src_.List(sub_);
    if (!listed) return listed;
    listed->prependToKeys(prefix_);
    return listed;
}

// With prefix_ "disk/u/", the key "disk/u/a.jpg" opens "a.jpg". A key without the prefix goes
// through unchanged.
Result<mirror::Opened> prefixed::Open(std::string_view key) {
    if (key.starts_with(prefix_)) key.remove_prefix(prefix_.size());
    return src_.Open(key);
}

// Reading ahead is optional for a source, so the hint is dropped when the wrapped one lacks it.
// The caller's objects are const, hence the copy whose keys are shortened. That copy ends with
// this call, so the wrapped source must not hold on to the span.
void prefixed::Expect(std::span<const mirror::Expected> objs) {
    auto* ahead = dynamic_cast<mirror::ReadAhead*>(&src_);
    if (!ahead) return;
    std::vector<mirror::Expected> inner(objs.begin(), objs.end());
    for (auto& o : inner)
        if (o.Key.starts_with(prefix_)) o.Key.remove_prefix(prefix_.size());
    ahead->Expect(inner);
}

Result<mirror::Opened> limitedSpeed::Open(std::string_view key) {
    auto o = src_.Open(key);
    if (!o || !limit_) return o;
    o->Body = std::make_unique<LimitedReader>(std::move(o->Body), limit_, stop_, [] { return errStopped(); });
    return o;
}

std::shared_ptr<RateLimit> downloadLimit(const config& cfg) {
    if (!(cfg.DownloadLimit > 0)) return nullptr;
    // Below a tenth of a megabyte a second, 24 downloads would each wait between reads about
    // as long as a stalled server is given.
    return std::make_shared<RateLimit>(std::max(cfg.DownloadLimit, 0.1) * 1048576.0);
}

// The stop is looked at only before opening; an object already opened is not interrupted here. An
// empty stop_ means no stopping, and calling it would throw, so it is tested first.
Result<mirror::Opened> stoppable::Open(std::string_view key) {
    if (stop_ && stop_()) return fail(errStopped());
    return src_.Open(key);
}

// A bucket shows the prefix as it stands, slash included, because it is part of the keys. A folder
// is shown as a cleaned path, which also absorbs a double slash where d.where already ends in one.
std::string whereText(const std::vector<dest>& ds, std::string_view prefix) {
    std::string out;
    for (const auto& d : ds) {
        if (!out.empty()) out += " и ";
        if (d.kind == destKind::bucket)
            out += fmt::format("бакет {}/{}", d.where, prefix);
        else
            out += "папка " + cleanPath(d.where + "/" + std::string(prefix));
    }
    return out;
}

Error unreadPhotosError(const yadisk::unreadPhotos& u) {
    const std::string rest = "Остальные файлы Диска это не задело; фото возьмём при следующем запуске.";
    if (u.bytes < 0)
        return errorf(
            "Яндекс Диск: фото с телефона, возможно, есть, но не прочитаны: Яндекс отказал в их списке (код {}), "
            "а объём фото узнать не удалось. {}",
            u.status, rest);
    return errorf("Яндекс Диск: фото с телефона ({}) не прочитаны: Яндекс отказал в их списке (код {}). {}",
                  human(u.bytes), u.status, rest);
}

bool runOne(sink& s, mirror::Source& src, const std::vector<dest>& ds, std::string_view prefix, mirror::Options opts,
            const stageGap& gap) {
    const Duration start = opts.clock->Steady();
    opts.Prefix = std::string(prefix);
    opts.KeepForever = true;
    opts.ProgressEvery = 1;
    opts.Progress = [&s](int64_t copied, int64_t total, int64_t bytes, int64_t totalBytes) {
        s.Progress(copied, total, bytes, totalBytes);
    };
    // Fresh states every run: with KeepForever nothing is ever marked, deleted or braked, so
    // there is nothing worth keeping between runs.
    std::vector<mirror::State> states(ds.size());
    std::vector<mirror::State*> statePtrs;
    std::vector<mirror::Dest*> destPtrs;
    for (size_t i = 0; i < ds.size(); ++i) {
        statePtrs.push_back(&states[i]);
        destPtrs.push_back(ds[i].d.get());
    }
    mirror::SyncOutcome out = mirror::SyncAll(src, destPtrs, statePtrs, opts);
    const Duration elapsed = opts.clock->Steady() - start;
    if (out.sourceError) {
        s.Finish({}, out.sourceError, opts.DryRun, elapsed);
        return false;
    }
    if (auto missed = gap ? gap() : std::nullopt)
        for (auto& r : out.results)
            if (r) r->Errors.push_back(*missed);
    std::vector<destResult> results;
    bool clean = true;
    for (size_t i = 0; i < ds.size(); ++i) {
        destResult r{.Name = std::string(ds[i].name())};
        if (i < out.results.size()) r.Res = out.results[i];
        if (i < out.errors.size()) r.Err = out.errors[i];
        if (r.Err || !r.Res || !r.Res->Clean()) clean = false;
        results.push_back(std::move(r));
    }
    s.Finish(results, std::nullopt, opts.DryRun, elapsed);
    return clean;
}

std::string keptText(int64_t kept, int64_t keptBytes, std::string_view where) {
    if (kept <= 0) return {};
    std::string out = fmt::format("сохранено прежних версий: {} ({})", kept, human(keptBytes));
    if (!where.empty()) out += fmt::format(" — {}", where);
    return out;
}

std::string tooBigText(std::string_view key) {
    return fmt::format("больше 5 ТБ — в бакет не помещается, не скопирован: {}", key);
}

std::string muchChangedText(const mirror::Tally& t, std::string_view unit, bool dryRun) {
    if (!mirror::muchChanged(t.Changed, t.Held)) return {};
    std::string out = fmt::format(
        "Изменилось сразу много {}: {} из {}, что уже были в копии. Если вы их не меняли, это может быть "
        "программа-шифровальщик или сбой на компьютере, который синхронизирует Диск.",
        unit.empty() ? "файлов" : unit, t.Changed, t.Held);
    if (!t.KeptWhere.empty())
        out += fmt::format(" Прежние версии {} — {}.", dryRun ? "будут сохранены" : "сохранены", t.KeptWhere);
    return out;
}

std::string unprovenText(const mirror::CheckTally& t) {
    std::string out;
    auto add = [&out](int64_t n, std::string_view why) {
        if (n <= 0) return;
        if (!out.empty()) out += "; ";
        out += fmt::format("{} — {}", why, n);
    };
    add(t.NoSourceMD5, "Яндекс не дал MD5");
    add(t.Multipart, "в бакете составная загрузка без сохранённого MD5, ETag с «-N»");
    add(t.NoDigest, "хранилище не дало MD5 копии");
    add(t.BadSizes, "почтовый сервер называет неверные размеры, второй копии нет");
    return out;
}

bool checkOne(sink& s, mirror::Source& src, const std::vector<dest>& ds, std::string_view prefix,
              mirror::CheckOptions opts, const stageGap& gap) {
    const Duration start = opts.clock->Steady();
    opts.Prefix = std::string(prefix);
    opts.Progress = [&s](int64_t done, int64_t total, int64_t bytes, int64_t totalBytes) {
        s.Progress(done, total, bytes, totalBytes);
    };
    opts.Mending = [&s](int64_t objects, int64_t bytes) { s.Mending(objects, bytes); };
    const bool two = ds.size() >= 2;
    opts.BadSizes = [&s, two](int64_t differ, int64_t compared) {
        s.Note(
            fmt::format("Почтовый сервер называет размеры писем, которые не сходятся с самими письмами ({} из {}), "
                        "— {}",
                        differ, compared,
                        two ? "сверяю копии в бакете и в папке между собой." : "по размерам копию не проверить."));
    };
    std::vector<mirror::Dest*> destPtrs;
    for (const auto& d : ds) destPtrs.push_back(d.d.get());
    mirror::CheckOutcome out = mirror::CheckAll(src, destPtrs, opts);
    const Duration elapsed = opts.clock->Steady() - start;
    if (out.sourceError) {
        s.Checked({}, out.sourceError, opts.DryRun, elapsed);
        return false;
    }
    if (auto missed = gap ? gap() : std::nullopt)
        for (auto& r : out.results)
            if (r) r->Errors.push_back(*missed);
    std::vector<checkResult> results;
    bool clean = true;
    for (size_t i = 0; i < ds.size(); ++i) {
        checkResult r{.Name = std::string(ds[i].name())};
        if (i < out.results.size()) r.Res = out.results[i];
        if (i < out.errors.size()) r.Err = out.errors[i];
        // A dry run mends nothing, so what it found different stays different.
        if (r.Err || !r.Res || !r.Res->Clean() || (opts.DryRun && (!r.Res->Mended.empty() || !r.Res->Added.empty())))
            clean = false;
        results.push_back(std::move(r));
    }
    s.Checked(results, std::nullopt, opts.DryRun, elapsed);
    return clean;
}

namespace {

// Uploads of large objects that a killed run left unfinished under the stage's prefix cost the
// user storage and never become objects: once the stage has copied (its own uploads are all
// completed or aborted then) they are aborted, and the report says so. A service that cannot
// list them is said so once a run.
void abortLeft(sink& s, const std::vector<dest>& ds, std::string_view prefix, bool& toldUnlisted) {
    for (const auto& d : ds) {
        auto* bucket = dynamic_cast<s3::Provider*>(d.d.get());
        if (!bucket) continue;
        auto left = s3::abortLeftUploads(*bucket, prefix);
        if (!left) {
            s.Note(fmt::format("Не удалось узнать, остались ли в бакете незавершённые загрузки: {}",
                               left.error().message()));
            continue;
        }
        if (left->unlisted) {
            if (!toldUnlisted)
                s.Note(
                    fmt::format("Бакет не показывает незавершённые загрузки (ответ {}): если прошлый запуск "
                                "прервали посреди большого файла, его части занимают место, пока их не удалит "
                                "правило жизненного цикла бакета.",
                                left->why));
            toldUnlisted = true;
            continue;
        }
        if (left->found > 0)
            s.Note(
                fmt::format("В бакете нашлись незавершённые загрузки прерванного запуска: {}, отменено {} — "
                            "их части больше не занимают место.",
                            left->found, left->aborted));
        for (const Error& e : left->errors) s.Note(e.message());
    }
}

// The nodes of Yandex's storage that gave no data in the Disk stage, said once after it.
void noteDownNodes(sink& s, const std::vector<std::string>& nodes) {
    if (nodes.empty()) return;
    std::string first;
    for (size_t i = 0; i < nodes.size() && i < 3; ++i) {
        if (i > 0) first += ", ";
        first += nodes[i];
    }
    s.Note(
        fmt::format("Узлы хранения Яндекса, которые не отдавали данные: {} ({}…). Файлы с них "
                    "отложены; повторите запуск позже.",
                    nodes.size(), first));
}

// One copy or check over the prepared destinations: what the mail stage and the Disk stage share.
struct stageRun {
    const config& cfg;
    bool dryRun;
    sink& s;
    const stopFunc& stop;
    bool check;
    const std::vector<dest>& ds;
    const std::string& warning;  // why the folder is left out; empty when it is used
    // One limit for the whole run: the mail's and the Disk's downloads share it.
    std::shared_ptr<RateLimit> limit = downloadLimit(cfg);
    bool toldUnlisted = false;

    void start(std::string_view title, std::string_view unit, std::string_view where) {
        if (check)
            s.CheckStage(title, unit, whereText(ds, where));
        else
            s.Stage(title, unit, whereText(ds, where));
        if (!warning.empty()) s.Note(warning + " Копия идёт только в бакет.");
    }

    // Copies or checks one source under prefix, with the options of the one this run does.
    bool copyOrCheck(mirror::Source& src, const std::string& prefix, mirror::CheckOptions checkOpts,
                     mirror::Options copyOpts, const stageGap& gap = {}) {
        if (check) {
            checkOpts.DryRun = dryRun;
            checkOpts.Stop = stop;
            return checkOne(s, src, ds, prefix, checkOpts, gap);
        }
        copyOpts.DryRun = dryRun;
        return runOne(s, src, ds, prefix, copyOpts, gap);
    }

    bool mail() {
        const std::string prefix = "mail/" + cfg.Login + "/";
        auto mail = mailSource(cfg);
        mail->IncludeSkipped = cfg.Mail.Spam;
        mail->RetryDelay = 2s;
        mail->Stop = stop;
        start("Почта", "писем", prefix);
        s.Listing("читаю список писем…");
        prefixed named(*mail, prefix, "");
        stoppable stopping(named, stop);
        limitedSpeed src(stopping, limit, stop);
        // The mail server lists no digests; a message's size against RFC822.SIZE proves it.
        mirror::CheckOptions checkOpts;
        checkOpts.SizesProve = true;
        checkOpts.ExistenceOnly = true;
        checkOpts.Workers = 16;
        checkOpts.HashWorkers = 8;
        mirror::Options copyOpts;
        // A PUT per message waits a round trip to the bucket; the mail server still sees at
        // most four connections (the source's limit), with many fetches in flight on each.
        copyOpts.Workers = 16;
        copyOpts.ExistenceOnly = true;
        const bool clean = copyOrCheck(src, prefix, checkOpts, copyOpts);
        mail->Close();
        if (!dryRun) abortLeft(s, ds, prefix, toldUnlisted);
        return clean;
    }

    bool disk() {
        const std::string keyPrefix = "disk/" + cfg.Login + "/";
        const std::string runPrefix = keyPrefix + std::string(trimChar(cfg.Disk.Folder, '/'));
        start("Диск", "файлов", runPrefix);
        diskReader disk = diskSource(
            cfg, [this](std::string_view text) { s.Listing(text); }, stop);
        prefixed named(*disk.src, keyPrefix, cfg.Disk.Folder);
        stoppable stopping(named, stop);
        limitedSpeed src(stopping, limit, stop);
        // Photos the listing could not read are no less missing from the copy for that.
        const stageGap photos = [&disk]() -> std::optional<Error> {
            if (disk.rest == nullptr) return std::nullopt;
            auto u = disk.rest->UnreadPhotos();
            if (!u) return std::nullopt;
            return unreadPhotosError(*u);
        };
        mirror::CheckOptions checkOpts;
        checkOpts.Workers = 24;
        // Folder files are hashed several at once: one reader alone leaves a drive idle
        // between files.
        checkOpts.HashWorkers = 8;
        mirror::Options copyOpts;
        copyOpts.Workers = 24;
        const bool clean = copyOrCheck(src, runPrefix, checkOpts, copyOpts, photos);
        if (!dryRun) abortLeft(s, ds, runPrefix, toldUnlisted);
        if (disk.rest != nullptr && !dryRun) noteDownNodes(s, disk.rest->DownNodes());
        return clean;
    }
};

// The stages of a copy or of a check: destinations first, then mail, then the Disk.
bool stages(const config& cfg, bool dryRun, std::string_view only, sink& s, const stopFunc& stop, bool check) {
    auto prepared = dests(cfg);
    if (!prepared) {
        if (check) {
            s.CheckStage("Копия", "", "");
            s.Checked({}, prepared.error(), dryRun, Duration::zero());
        } else {
            s.Stage("Копия", "", "");
            s.Finish({}, prepared.error(), dryRun, Duration::zero());
        }
        return false;
    }
    stageRun r{.cfg = cfg,
               .dryRun = dryRun,
               .s = s,
               .stop = stop,
               .check = check,
               .ds = prepared->list,
               .warning = prepared->warning};
    // An unusable folder leaves the run unclean even when everything else works.
    bool ok = r.warning.empty();
    if (cfg.Mail.Enabled && (only.empty() || only == "mail") && !r.mail()) ok = false;
    if (cfg.Disk.Enabled && (only.empty() || only == "disk") && !(stop && stop()) && !r.disk()) ok = false;
    return ok;
}

}  // namespace

// Copy and check share stages, so both use the same prefixes and sources; a check would otherwise
// look for keys the copy never wrote.
bool run(const config& cfg, bool dryRun, std::string_view only, sink& s, const stopFunc& stop) {
    return stages(cfg, dryRun, only, s, stop, false);
}

bool verify(const config& cfg, bool dryRun, std::string_view only, sink& s, const stopFunc& stop) {
    return stages(cfg, dryRun, only, s, stop, true);
}

}  // namespace sw::app
