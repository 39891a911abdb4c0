#include "app/entry.h"

#include <expected>
#include <optional>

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

// The null stop becomes an empty function, which the stages and stoppable test before calling: a
// check started here runs to its end.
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

// What a command line the parser did not take ends in: the usage text, and an exit code; none
// when the road goes on.
std::optional<int> refusedArgs(const ParseOutcome& parsed, std::ostream& out, std::ostream& err) {
    if (parsed.kind == ParseOutcome::help) {
        usage(out);
        return 0;
    }
    if (parsed.kind == ParseOutcome::failed) {
        line(err, parsed.message);
        usage(out);
        return 2;
    }
    return std::nullopt;
}

int autostartRoad(std::string_view value, Roads& roads, std::ostream& out, std::ostream& err) {
    if (value != "on" && value != "off") {
        line(err, "флаг -autostart: нужно on или off");
        usage(out);
        return 2;
    }
    const bool on = value == "on";
    if (Status st = roads.autostart(on); !st) {
        line(out, "Не удалось: " + st.error().message());
        return 1;
    }
    line(out, on ? "Хранилка будет запускаться при входе в систему и делать копии по расписанию без окна "
                   "браузера. Выключить: stashwell -cli -autostart off"
                 : "Хранилка больше не запускается при входе в систему.");
    return 0;
}

// The dialogue, where the word asks for it or the settings could not be read; an exit code
// where the road ends with it.
std::optional<int> setupIfNeeded(const Loaded& loaded, const std::string& word, const std::string& path, config& cfg,
                                 Roads& roads, std::ostream& out) {
    if (loaded.status && word != "setup" && word != "setup-only") return std::nullopt;
    // Settings that cannot be read lead into the dialogue, which starts from whatever part of
    // them was decoded. A file that was there but is damaged is named, so that the user knows
    // why the questions come and what to check before answering.
    if (!loaded.status && loaded.cfg)
        line(out, "Настройки прочитаны не полностью: " + escapeControls(loaded.status.error().message()));
    if (Status done = roads.setup(path, cfg); !done) {
        line(out, "Настройка не завершена: " + escapeControls(done.error().message()));
        return 1;
    }
    if (word == "setup-only") return 0;
    if (word == "setup" && !roads.yes("\nЗапустить копирование сейчас?", true)) return 0;
    return std::nullopt;
}

// The settings the terminal road runs with, read and, where needed, set up in the dialogue; an
// exit code where the road ends before a copy.
std::expected<config, int> terminalSettings(const std::string& word, const std::string& path, Roads& roads,
                                            std::ostream& out) {
    Loaded loaded = roads.load(path);
    // Something is at the path and cannot be read: answering the dialogue would end in a save
    // that fails the same way, or replace a file the user still has.
    if (loaded.unreadable && !loaded.status) {
        const Error& e = loaded.status.error();
        line(out, "Настройки не прочитаны: " + escapeControls(e.cause() ? e.cause()->message() : e.message()));
        return std::unexpected(1);
    }
    config cfg = loaded.cfg.value_or(config{});
    if (!loaded.note.empty()) line(out, escapeControls(loaded.note));
    if (auto code = setupIfNeeded(loaded, word, path, cfg, roads, out)) return std::unexpected(*code);
    return cfg;
}

// The copy or the check of the copy, and its closing line.
int copyOrVerify(const config& cfg, const Flags& flags, Roads& roads, std::ostream& out) {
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

// Only the first word counts.
int terminalRoad(const Flags& flags, const std::string& word, Roads& roads, std::ostream& out) {
    auto cfg = terminalSettings(word, roads.configPath(flags.config), roads, out);
    if (!cfg) return cfg.error();
    if (!cfg->Mail.Enabled && !cfg->Disk.Enabled) {
        line(out, "Ни почта, ни Диск не выбраны. Запустите: stashwell setup");
        return 1;
    }
    return copyOrVerify(*cfg, flags, roads, out);
}

}  // namespace

int entry(const std::vector<std::string>& args, Roads& roads, std::ostream& out, std::ostream& err) {
    FlagSet fs;
    Flags flags;
    registerFlags(fs, flags);
    if (auto code = refusedArgs(fs.parse(args), out, err)) return *code;
    if (flags.version) {
        line(out, programVersion);
        return 0;
    }
    if (flags.background) return roads.runBackground();
    if (fs.given("autostart")) return autostartRoad(flags.autostart, roads, out, err);
    const std::vector<std::string>& words = fs.positional();
    if (fs.givenCount() == 0 && words.empty()) return roads.runUI();
    return terminalRoad(flags, words.empty() ? std::string() : words.front(), roads, out);
}

}  // namespace sw::app
