#include "app/entry.h"

#include "app/copy_run.h"
#include "app/platform.h"
#include "app/startup.h"
#include "app/term_sink.h"
#include "core/text.h"

namespace sw::app {

void registerFlags(FlagSet& fs, Flags& flags) {
    fs.text("config", &flags.config, "файл настроек (по умолчанию ~/.stashwell.json)");
    fs.boolean("dry-run", &flags.dryRun, "ничего не копировать, только посчитать объём");
    fs.text("only", &flags.only, "копировать только mail или только disk");
    fs.boolean("cli", &flags.cli, "работать в терминале, без окна");
    fs.boolean("version", &flags.version, "показать версию");
    fs.boolean("verify", &flags.verify, "проверить копию: сверить с Яндексом и скопировать заново то, что расходится");
    fs.text("autostart", &flags.autostart, "on — запускать программу при входе в систему, off — не запускать");
    fs.boolean("background", &flags.background, "окно без браузера, как его запускает вход в систему");
}

void usage(std::ostream& out) {
    out << "stashwell " << programVersion
        << " — копия Яндекс Почты и Диска в свой бакет и/или в папку на диске.\n"
           "  stashwell            открыть окно программы в браузере\n"
           "  stashwell -cli       то же в терминале: настроить при первом запуске и скопировать новое\n"
           "  stashwell setup      изменить настройки\n"
           "  stashwell -dry-run   посчитать объём, ничего не копируя\n"
           "  stashwell -verify    проверить копию и скопировать заново то, что расходится с Яндексом\n"
           "  stashwell -only mail (или disk)\n"
           "  stashwell -autostart on   запускать при входе в систему, копии по расписанию без окна (off — не "
           "запускать)\n"
           "  stashwell -version   номер версии\n";
    out.flush();
}

Status Roads::autostart(bool on) { return setAutostart(on, false); }

bool Roads::verify(const config& cfg, bool dryRun, std::string_view only) {
    termSink report(stdoutIsTerminal());
    return app::verify(cfg, dryRun, only, report, nullptr);
}

namespace {

// Prints one whole line and hands it to the terminal before any road prints on its own.
void line(std::ostream& out, std::string_view text) {
    out << text << '\n';
    out.flush();
}

}  // namespace

int entry(const std::vector<std::string>& args, Roads& roads, std::ostream& out, std::ostream& err) {
    FlagSet fs;
    Flags flags;
    registerFlags(fs, flags);
    ParseOutcome parsed = fs.parse(args);
    if (parsed.kind == ParseOutcome::help) {
        usage(out);
        return 0;
    }
    if (parsed.kind == ParseOutcome::failed) {
        line(err, parsed.message);
        usage(out);
        return 2;
    }

    if (flags.version) {
        line(out, programVersion);
        return 0;
    }
    if (flags.background) return roads.runBackground();
    if (fs.given("autostart")) {
        if (flags.autostart != "on" && flags.autostart != "off") {
            line(err, "флаг -autostart: нужно on или off");
            usage(out);
            return 2;
        }
        const bool on = flags.autostart == "on";
        if (Status st = roads.autostart(on); !st) {
            line(out, "Не удалось: " + st.error().message());
            return 1;
        }
        line(out, on ? "Хранилка будет запускаться при входе в систему и делать копии по расписанию без окна "
                       "браузера. Выключить: stashwell -cli -autostart off"
                     : "Хранилка больше не запускается при входе в систему.");
        return 0;
    }
    const std::vector<std::string>& words = fs.positional();
    if (fs.givenCount() == 0 && words.empty()) return roads.runUI();

    // Terminal road. Only the first word counts.
    const std::string word = words.empty() ? std::string() : words.front();
    const std::string path = roads.configPath(flags.config);
    Loaded loaded = roads.load(path);
    // Something is at the path and cannot be read: answering the dialogue would end in a save
    // that fails the same way, or replace a file the user still has.
    if (loaded.unreadable && !loaded.status) {
        const Error& e = loaded.status.error();
        line(out, "Настройки не прочитаны: " + escapeControls(e.cause() ? e.cause()->message() : e.message()));
        return 1;
    }
    config cfg = loaded.cfg.value_or(config{});
    if (!loaded.note.empty()) line(out, escapeControls(loaded.note));

    if (!loaded.status || word == "setup" || word == "setup-only") {
        // Settings that cannot be read lead into the dialogue, which starts from whatever
        // part of them was decoded. A file that was there but is damaged is named, so that the
        // user knows why the questions come and what to check before answering.
        if (!loaded.status && loaded.cfg)
            line(out, "Настройки прочитаны не полностью: " + escapeControls(loaded.status.error().message()));
        if (Status done = roads.setup(path, cfg); !done) {
            line(out, "Настройка не завершена: " + escapeControls(done.error().message()));
            return 1;
        }
        if (word == "setup-only") return 0;
        if (word == "setup" && !roads.yes("\nЗапустить копирование сейчас?", true)) return 0;
    }

    if (!cfg.Mail.Enabled && !cfg.Disk.Enabled) {
        line(out, "Ни почта, ни Диск не выбраны. Запустите: stashwell setup");
        return 1;
    }
    if (flags.verify) {
        if (roads.verify(cfg, flags.dryRun, flags.only)) {
            line(out, "\nПроверка завершена: всё проверенное совпадает с Яндексом.");
            return 0;
        }
        line(out, "\nПроверка завершена с ошибками — см. выше.");
        return 1;
    }
    if (roads.run(cfg, flags.dryRun, flags.only)) {
        line(out, "\nГотово.");
        return 0;
    }
    line(out, "\nЗавершено с ошибками — см. выше.");
    return 1;
}

}  // namespace sw::app
