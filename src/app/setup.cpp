// The terminal setup dialogue. Every answer changes the record at once; the file is written only
// at the very end, so a dialogue that ends early leaves the settings file as it was.
#include "app/setup.h"

#include <fmt/format.h>

#include <cstdio>
#include <limits>
#include <regex>
#include <thread>

#include "app/checks.h"
#include "app/human.h"
#include "app/platform.h"
#include "app/services.h"
#include "app/sources.h"
#include "app/startup.h"
#include "core/text.h"
#include "core/thread.h"
#include "net/url.h"

namespace sw::app {

namespace {

// Set once a read from standard input has failed (in practice: the input has ended). Every
// prompt then takes its default, so a retry question would say yes for ever; the dialogue asks
// this instead and ends with the step's error. The dialogue runs on one task only.
bool inputEnded = false;

std::string readAnswer() {
    auto line = stdinReader().readLine();
    if (!line) {
        inputEnded = true;
        return {};
    }
    return std::string(trimSpace(*line));
}

void say(std::string_view text) {
    fmt::print("{}", text);
    std::fflush(stdout);
}

void sayLine(std::string_view text) { say(std::string(text) + "\n"); }

// An error's message or a stored value on its way into a line: names and servers' answers in
// it must not move the cursor or start lines of their own.
std::string shown(std::string_view text) { return escapeControls(text); }

// Asks for a number until it is between lo and hi.
int askNumber(std::string_view prompt, std::string_view def, int lo, int hi) {
    int n = 0;
    do {
        n = leadingNumber(ask(prompt, def), n);
    } while (n < lo || n > hi);
    return n;
}

Status bucketStep(config& cfg) {
    for (;;) {
        sayLine("\n== Бакет ==");
        auto& b = cfg.Bucket;
        if (b.Endpoint.empty()) {
            for (size_t i = 0; i < bucketPresets.size(); ++i)
                say(fmt::format("  {} — {}\n", i + 1, bucketPresets[i].name));
            int n = askNumber("Где лежит бакет, номер", "1", 1, static_cast<int>(bucketPresets.size()));
            const bucketPreset& p = bucketPresets[static_cast<size_t>(n - 1)];
            b.Endpoint = p.endpoint;
            b.Region = p.region;
            b.Addressing = p.addressing;
        }
        b.Endpoint = ask("Адрес S3", b.Endpoint);
        b.Region = ask("Регион", b.Region);
        b.Name = ask("Имя бакета", b.Name);
        b.Access = ask("Идентификатор ключа (access key)", b.Access);
        if (std::string secret = askSecret("Секретный ключ (secret key)", !b.Secret.empty()); !secret.empty())
            b.Secret = std::move(secret);

        say("  проверяю доступ к бакету… ");
        s3::Provider p = provider(cfg);
        auto st = checkBucket(p);
        if (st) {
            sayLine("работает");
            for (const std::string& note : *st) sayLine("  " + note);
            return {};
        }
        sayLine("не получилось: " + shown(st.error().message()));
        if (!yes("Ввести заново?", true) || inputEnded) return fail("бакет недоступен");
        b.Endpoint.clear();  // offer the presets again
    }
}

Status folderStep(config& cfg) {
    for (;;) {
        sayLine("\n== Папка ==");
        sayLine("  Полный путь к папке, например /Volumes/Диск/Яндекс или D:\\Яндекс.");
        sayLine("  Копия на этом же компьютере пропадёт вместе с ним — надёжнее внешний диск.");
        cfg.Local.Path = ask("Папка", cfg.Local.Path);
        auto [clean, st] = checkFolder(cfg.Local.Path);
        if (st) {
            cfg.Local.Path = clean;
            if (auto free = freeSpace(clean)) say(fmt::format("  свободно на диске: {}\n", human(*free)));
            return {};
        }
        sayLine("  не подходит: " + shown(st.error().message()));
        if (!yes("Указать другую?", true) || inputEnded) return fail("папка недоступна");
    }
}

const char* const errNoYandex = "нет доступа к Яндексу";

// This build names no application of its own: the user registers one and gives its ClientID.
Result<std::string> askOwnClientID() {
    sayLine("  Для входа нужно своё приложение Яндекса. Зарегистрируйте его на https://oauth.yandex.ru/client/new:");
    // Without a redirect address in the sign-in link Yandex uses the application's first one: the
    // verification page shows the token to the user, which is what a terminal needs.
    sayLine("  платформа «Веб-сервисы», адреса перенаправления: первым https://oauth.yandex.ru/verification_code,");
    sayLine("  вторым http://localhost:" + windowPort() + "/oauth (для окна программы),");
    sayLine("  права: Яндекс Диск — чтение всего Диска, Почта — доступ к почтовому ящику по протоколу IMAP.");
    for (;;) {
        std::string id = ask("ClientID приложения", "");
        if (std::regex_match(id, appIDPattern())) return id;
        if (inputEnded) return fail(errNoYandex);
        sayLine("  ClientID — это 32 знака из цифр и букв a–f, он есть на странице приложения.");
    }
}

Status accountStep(config& cfg) {
    sayLine("\n== Аккаунт Яндекса ==");
    std::string clientID = clientIDFor(cfg.Disk.ClientID, windowClientID(), terminalClientID());
    if (clientID.empty()) {
        auto own = askOwnClientID();
        if (!own) return fail(own.error());
        clientID = *own;
        cfg.Disk.ClientID = clientID;
    }
    const std::string address = oauthBase() + "/authorize?response_type=token&client_id=" + net::queryEscape(clientID);
    std::string token;
    for (;;) {
        sayLine("  Откройте ссылку в браузере на любом компьютере, войдите в свой Яндекс,");
        sayLine("  нажмите «Разрешить» и скопируйте показанный токен сюда:");
        sayLine("    " + address);
        token = askSecret("Токен", !cfg.Disk.Token.empty());
        if (token.empty()) token = cfg.Disk.Token;

        say("  проверяю токен… ");
        Result<std::string> email = fail(Error("не спрошено"));
        Status st;
        {
            // The two exchanges do not depend on each other: both wait at the same time.
            sw::Thread who([&email, &token] { email = yandexEmail(token); });
            st = diskREST(token)->Check();
        }
        if (email) cfg.Login = *email;
        if (st) break;
        sayLine("Диск не открылся: " + shown(st.error().message()));
        if (!yes("Ввести токен заново?", true) || inputEnded) return fail(errNoYandex);
    }
    sayLine("Диск открыт");
    cfg.Disk.Token = token;
    cfg.Disk.Password.clear();  // the Disk is read through the REST API from now on
    cfg.Disk.ClientID = clientID;
    cfg.Login = ask(fmt::format("Логин Яндекса целиком, например ivan@{}", yandexMailDomain), cfg.Login);
    return {};
}

Status mailStep(config& cfg) {
    sayLine("\n== Почта ==");
    auto& m = cfg.Mail;
    bool def = m.Enabled || (m.Password.empty() && m.Token.empty());
    m.Enabled = yes("Копировать почту?", def);
    if (!m.Enabled) return {};
    if (m.Host.empty()) m.Host = imapAddress();
    // The same OAuth token signs in to mail through XOAUTH2.
    m.Token = cfg.Disk.Token;
    m.Password.clear();
    for (;;) {
        say("  проверяю вход в почту… ");
        auto src = mailSource(cfg);
        Result<int> n = src->Check();
        src->Close();
        if (n) {
            say(fmt::format("работает, папок: {}\n", *n));
            m.Spam = yes("Копировать также спам и корзину?", m.Spam);
            return {};
        }
        sayLine("не получилось: " + shown(n.error().message()));
        sayLine("  Проверьте, что в настройках Яндекс Почты включён доступ почтовых программ по IMAP.");
        sayLine("  Запасной способ — пароль приложения: Яндекс ID → Безопасность → Пароли приложений → «Почта».");
        std::string answer =
            askSecret("Пароль приложения «Почта» (Enter — попробовать токеном ещё раз, «нет» — без почты)", false);
        if (toLower(answer) == "нет") {
            m.Enabled = false;
            return {};
        }
        // Nobody is left to answer: the mail would be tried again for ever. Ending here keeps the
        // settings file as it was instead of saving settings that silently leave mail out.
        if (answer.empty() && inputEnded) return fail("почта недоступна");
        if (!answer.empty()) {
            m.Token.clear();
            m.Password = std::move(answer);
        }
    }
}

void diskStep(config& cfg) {
    sayLine("\n== Диск ==");
    cfg.Disk.Enabled = yes("Копировать Диск?", true);
    if (cfg.Disk.Enabled)
        cfg.Disk.Folder = ask("Копировать только одну папку Диска (Enter — весь Диск)", cfg.Disk.Folder);
}

}  // namespace

int leadingNumber(std::string_view answer, int previous) {
    size_t i = answer.find_first_not_of(" \t");
    if (i == std::string_view::npos) return previous;
    bool negative = false;
    if (answer[i] == '+' || answer[i] == '-') {
        negative = answer[i] == '-';
        ++i;
    }
    if (i >= answer.size() || answer[i] < '0' || answer[i] > '9') return previous;
    long long n = 0;
    for (; i < answer.size() && answer[i] >= '0' && answer[i] <= '9'; ++i) {
        // Anything this large is out of every range the dialogue asks for.
        if (n < std::numeric_limits<int>::max()) n = n * 10 + (answer[i] - '0');
    }
    if (n > std::numeric_limits<int>::max()) n = std::numeric_limits<int>::max();
    return static_cast<int>(negative ? -n : n);
}

bool yesAnswer(std::string_view answer) {
    std::string a = toLower(answer);
    return a == "y" || a == "yes" || a == "д" || a == "да";
}

std::string clientIDFor(std::string_view stored, std::string_view windowID, std::string_view terminalID) {
    if (stored.empty() || stored == windowID) return std::string(terminalID);
    return std::string(stored);
}

std::string ask(std::string_view prompt, std::string_view def) {
    if (def.empty())
        say(fmt::format("  {}: ", prompt));
    else
        say(fmt::format("  {} [{}]: ", prompt, shown(def)));
    std::string answer = readAnswer();
    return answer.empty() ? std::string(def) : answer;
}

bool yes(std::string_view question, bool def) {
    return yesAnswer(ask(std::string(question) + " (д/н)", def ? "д" : "н"));
}

std::string askSecret(std::string_view prompt, bool stored) {
    // Echo goes off before the prompt shows, so nothing typed after the prompt can appear.
    bool hidden = setEcho(false);
    say(fmt::format("  {}{}: ", prompt, stored ? " [Enter — оставить прежний]" : ""));
    std::string answer = readAnswer();
    if (hidden) {
        setEcho(true);
        sayLine("");  // the Enter was not echoed either
    }
    return answer;
}

Status setup(const std::string& path, config& cfg) {
    sayLine("Настройка копий Яндекс Почты и Диска. Enter оставляет значение в [скобках].");
    sayLine("Пароли при вводе не показываются. Всё сохраняется только на этом компьютере: " + shown(path));

    sayLine("\n== Куда складывать копии ==");
    sayLine("  1 — облачный бакет (S3)");
    sayLine("  2 — папка на этом компьютере или внешний диск");
    sayLine("  3 — и в бакет, и в папку");
    std::string_view def = useBucket(cfg) && useLocal(cfg) ? "3" : useLocal(cfg) ? "2" : "1";
    int where = askNumber("Куда, номер", def, 1, 3);
    cfg.Bucket.Disabled = where == 2;
    cfg.Local.Enabled = where == 2 || where == 3;

    if (where != 2) {
        if (Status st = bucketStep(cfg); !st) return st;
    }
    if (where == 2 || where == 3) {
        if (Status st = folderStep(cfg); !st) return st;
    }
    if (Status st = accountStep(cfg); !st) return st;
    if (Status st = mailStep(cfg); !st) return st;
    diskStep(cfg);

    if (Status st = save(path, cfg); !st) return st;
    sayLine("\nНастройки сохранены: " + shown(path));
    return {};
}

}  // namespace sw::app
