/*
 * Checks how backend error texts become user-facing diagnostics and how VpnService publishes them.
 * The classifier tests feed a text to VpnDiagnostic::fromBackendMessage and compare kind, title,
 * message and suggestion. Many rows contain the keywords of two rules and thereby fix the order in
 * which the rules are tried. The remaining tests cover the fixed shared diagnostics, the kind
 * names, and the set and clear calls, where notifications follow object identity while the log
 * follows calls. The publishing tests use the VpnService singleton under a fresh TestHome.
 */
#include "services/vpn_diagnostic.h"
#include "services/vpn_service.h"
#include "support/backend_fixture.h"
#include "support/test_home.h"
#include "support/test_runner.h"

#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QTest>

namespace {

// The texts of one classifier outcome.
struct DiagRuleTexts {
    // The texts are UTF-8 literals and diagRow converts them with fromUtf8. Reading the Cyrillic
    // as Latin-1 would garble the expected strings.
    const char *title;
    const char *message;
    const char *suggestion;
};

// These constants repeat the user-facing wording in full, so a change of wording in the classifier
// has to be made here too.
const DiagRuleTexts kDiagTunDriver{
    "Защита не стартовала", "Системный маршрут не поднялся.",
    "Переключись на режим Windows или переустанови приложение от имени администратора."};
const DiagRuleTexts kDiagForeignEngine{
    "Другой клиент уже включён", "На устройстве уже работает другой движок подключения.",
    "Выключи Hiddify или другой клиент подключения, потом нажми старт снова. Для режима без прав администратора "
    "выбери режим Windows вручную."};
const DiagRuleTexts kDiagIosBackend{
    "iOS VPN backend не собран", "Интерфейс iOS готов, но нативный туннель ещё не встроен.",
    "Для релиза нужен iOS Network Extension Packet Tunnel provider с sing-box."};
const DiagRuleTexts kDiagConfig{
    "Конфиг не прошёл проверку", "sing-box отклонил текущую конфигурацию маршрутизации.",
    "Попробуй другой пресет или режим Windows. Если повторится, отправь диагностику в поддержку."};
// Shares the kind backendMissing with kDiagIosBackend, so a row for either rule is told apart by
// its texts and not by its kind.
const DiagRuleTexts kDiagEngineMissing{
    "Не найден движок подключения", "В папке приложения нет sing-box.exe.",
    "Переустанови приложение свежим velinor-setup.exe, он кладёт все runtime-файлы рядом."};
// The texts of the default outcome, expected when no rule matches.
const DiagRuleTexts kDiagStartFailed{
    "Подключение не запустилось", "Движок подключения вернул ошибку старта.",
    "Попробуй режим Windows, другой вход или повторный запуск через несколько секунд."};

void diagRow(const char *name, const QString &text, const char *kind, const DiagRuleTexts &texts)
{
    // The values are streamed in the order of the addColumn calls in classifier_data. Changing one
    // order without the other would compare, say, a title with a message.
    QTest::newRow(name) << text << QString::fromLatin1(kind) << QString::fromUtf8(texts.title)
                        << QString::fromUtf8(texts.message) << QString::fromUtf8(texts.suggestion);
}

QList<Json> diagEvents(const QString &name)
{
    // loggedEvents can return several event names for one argument, so the exact comparison drops
    // longer names that merely begin with the requested one.
    QList<Json> out;
    for (const Json &event : loggedEvents(name))
        if (json::string(event, "event") == name)
            out << event;
    return out;
}

} // namespace

class TstVpnDiagnostic : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void classifier_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("suggestion");

        // The tun rule comes first. It looks for wintun, driver, adapter or the bare letters
        // "tun", whatever their case.
        diagRow("wintun adapter", QStringLiteral("Wintun adapter could not be created"), "tunDriver", kDiagTunDriver);
        diagRow("upper-case TUN", QStringLiteral("FATAL: start inbound/TUN[tun-in]: access denied"), "tunDriver",
                kDiagTunDriver);
        diagRow("driver", QStringLiteral("Driver signature rejected"), "tunDriver", kDiagTunDriver);
        diagRow("adapter", QStringLiteral("no ADAPTER left"), "tunDriver", kDiagTunDriver);
        // "tunnel" contains "tun", so a text about any tunnel lands here even when no driver is
        // involved.
        diagRow("any tun letters", QStringLiteral("tunnel closed by peer"), "tunDriver", kDiagTunDriver);
        // This text also contains "config", and the tun rule wins because it is tried before the
        // config rule.
        diagRow("tun before config", QStringLiteral("tun config rejected"), "tunDriver", kDiagTunDriver);
        // The "tun" in tun2socks.exe outranks the foreign_engine_present prefix. A conflict with
        // such a process is therefore reported as tunDriver when it goes through this classifier.
        diagRow("foreign engine summary with tun letters",
                QStringLiteral("foreign_engine_present: tun2socks.exe pid=4242"), "tunDriver", kDiagTunDriver);

        // Without the letters "tun" in the process name or path, the foreign_engine_present marker
        // decides the kind.
        diagRow("foreign engine", QStringLiteral("foreign_engine_present: sing-box.exe pid=4242 path=C:\\Other\\sing-box.exe"),
                "foreignEngineConflict", kDiagForeignEngine);
        diagRow("foreign engine upper case", QStringLiteral("FOREIGN_ENGINE_PRESENT: xray.exe"), "foreignEngineConflict",
                kDiagForeignEngine);
        // "check.exe" contains the config keyword "check", so this row fails if the config rule is
        // moved ahead of the foreign-engine rule.
        diagRow("foreign engine before config", QStringLiteral("foreign_engine_present: check.exe"),
                "foreignEngineConflict", kDiagForeignEngine);

        // This rule needs two parts: either "ios vpn backend" or "network extension", together
        // with "not implemented".
        diagRow("ios backend not implemented", QStringLiteral("iOS VPN backend is not implemented yet"), "backendMissing",
                kDiagIosBackend);
        diagRow("network extension not implemented", QStringLiteral("Network Extension: NOT IMPLEMENTED"),
                "backendMissing", kDiagIosBackend);
        diagRow("ios backend before config", QStringLiteral("ios vpn backend config not implemented"), "backendMissing",
                kDiagIosBackend);
        // "packet tunnel" contains "tun", so the earlier tun rule takes the text before the
        // network extension rule can look at it.
        diagRow("packet tunnel is caught by the tun rule", QStringLiteral("network extension packet tunnel missing"),
                "tunDriver", kDiagTunDriver);
        // The first part alone is not enough, and with no other keyword in the text it falls
        // through to the default.
        diagRow("ios backend without the second part", QStringLiteral("iOS VPN backend ready"), "backendStart",
                kDiagStartFailed);

        // Each of "check", "config" and "parse" is sufficient on its own for the config rule.
        diagRow("check", QStringLiteral("sing-box check exited with code 1"), "config", kDiagConfig);
        diagRow("config", QStringLiteral("decode CONFIG: unknown field"), "config", kDiagConfig);
        diagRow("parse", QStringLiteral("Parse error at line 3"), "config", kDiagConfig);
        // This text has both "sing-box" and "not found", yet "check" sends it to the config rule,
        // which is tried before the missing-engine rule.
        diagRow("check before not found", QStringLiteral("sing-box check: file not found"), "config", kDiagConfig);
        // U+212A KELVIN SIGN lower-cases to "k" only under Unicode rules.
        diagRow("unicode lower case", QStringLiteral("CHEC\u212A FAILED"), "config", kDiagConfig);

        // The missing-engine rule requires "sing-box" and "not found" together. The next rows show
        // that either half alone ends at the default.
        diagRow("engine not found", QStringLiteral("sing-box.exe not found"), "backendMissing", kDiagEngineMissing);
        diagRow("engine not found upper case", QStringLiteral("SING-BOX executable NOT FOUND"), "backendMissing",
                kDiagEngineMissing);
        diagRow("not found without sing-box", QStringLiteral("file not found"), "backendStart", kDiagStartFailed);
        diagRow("sing-box without not found", QStringLiteral("sing-box exited with code 3"), "backendStart",
                kDiagStartFailed);

        // Empty and blank texts still produce a diagnostic, the default one, so a caller gets
        // something to show even without a backend message.
        diagRow("empty", QString(), "backendStart", kDiagStartFailed);
        diagRow("blank", QStringLiteral(" \n\t "), "backendStart", kDiagStartFailed);
        // The backend's missing-engine text gets its own headline and names
        // the places tried, whatever letters their paths hold.
        // The advice speaks of one place or of several, and of an installer
        // only where the package has one.
        const QString notFoundTitle = QStringLiteral("Движок подключения не найден");
#ifdef Q_OS_WIN
        // The sentence ending differs by platform: the Windows build also advises running the
        // installer again, the others end after the advice about the file.
        const QString notFoundEnd = QStringLiteral(" или переустанови приложение: установщик кладёт движок рядом с ним.");
#else
        const QString notFoundEnd = QStringLiteral(".");
#endif
        const QString notFoundSuggestion = QStringLiteral("Положи файл движка в одно из этих мест") + notFoundEnd;
        // The backend's text without a list of places names the application folder, so both the
        // message and the suggestion speak of that folder.
        QTest::newRow("engine missing, the backend's own text")
            << QStringLiteral("Не найден движок подключения рядом с приложением") << QStringLiteral("backendMissing")
            << notFoundTitle << QStringLiteral("Клиент искал файл движка рядом с приложением.")
            << QStringLiteral("Положи файл движка рядом с приложением") + notFoundEnd;
        // The second path contains "tunnels" and ".config", which would match the tun and config
        // rules. The row passes because the backend's own missing-engine text is recognised before
        // the keyword rules. The three paths come back in their given order, joined by commas.
        QTest::newRow("engine missing, the places tried")
            << VpnDiagnostic::engineNotFoundText({QStringLiteral("/opt/velinor/sing-box"),
                                                  QStringLiteral("/home/u/.config/tunnels/sing-box"),
                                                  QStringLiteral("/usr/bin/sing-box")})
            << QStringLiteral("backendMissing") << notFoundTitle
            << QStringLiteral("Клиент искал файл движка здесь: /opt/velinor/sing-box, /home/u/.config/tunnels/sing-box, "
                              "/usr/bin/sing-box.")
            << notFoundSuggestion;
        // With a single path the suggestion says "по этому пути" instead of "в одно из этих мест".
        // The mixed-case folder name must come back unchanged, although the keyword rules ignore
        // case.
        QTest::newRow("engine missing, a Windows folder")
            << VpnDiagnostic::engineNotFoundText({QStringLiteral("C:\\Apps\\VELInOr\\sing-box.exe")})
            << QStringLiteral("backendMissing") << notFoundTitle
            << QStringLiteral("Клиент искал файл движка здесь: C:\\Apps\\VELInOr\\sing-box.exe.")
            << QStringLiteral("Положи файл движка по этому пути") + notFoundEnd;
        // The special text is not searched for inside a longer message. With a prefix in front of
        // it, and no English keyword present, the default applies.
        diagRow("the missing-engine words inside another text",
                QStringLiteral("Ошибка подключения: Не найден движок подключения рядом с приложением"), "backendStart",
                kDiagStartFailed);
        // The Russian words for driver and tunnel are not keywords. The rules look for the Latin
        // ones, so this text gets the default.
        diagRow("driver missing, the backend's own text",
                QStringLiteral("Не найден драйвер защищённого туннеля рядом с движком подключения"), "backendStart",
                kDiagStartFailed);
        // "sing-box" appears here without "not found", and the Russian word for a check does not
        // count as "check", so neither the missing-engine nor the config rule applies.
        diagRow("start check failed, the backend's own text",
                QStringLiteral("Проверка запуска не прошла: sing-box did not report a ready state"), "backendStart",
                kDiagStartFailed);
    }

    void classifier()
    {
        QFETCH(QString, text);
        QFETCH(QString, kind);
        // No fallback kind is passed, so a text that matches no rule is expected as backendStart.
        // The tests for the other default pass it explicitly.
        const VpnDiagnostic::Ptr diagnostic = VpnDiagnostic::fromBackendMessage(text);
        QVERIFY(diagnostic);
        QCOMPARE(vpnDiagnosticKindName(diagnostic->kind), kind);
        QTEST(diagnostic->title, "title");
        QTEST(diagnostic->message, "message");
        QTEST(diagnostic->suggestion, "suggestion");
        // The raw text is kept for the default outcome too. In the empty row the optional must
        // hold an empty string and not be nullopt.
        QCOMPARE(diagnostic->technical, std::optional<QString>(text));
    }

    void fallbackKindOnlyForUnmatchedTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kind");
        // The second argument of fromBackendMessage replaces backendStart as the kind for
        // unmatched and empty texts. It does not override a rule: "invalid config" stays config.
        QTest::newRow("unmatched") << QStringLiteral("connection refused") << QStringLiteral("unknown");
        QTest::newRow("empty") << QString() << QStringLiteral("unknown");
        QTest::newRow("matched keeps its rule") << QStringLiteral("invalid config") << QStringLiteral("config");
    }

    void fallbackKindOnlyForUnmatchedTexts()
    {
        QFETCH(QString, text);
        const VpnDiagnostic::Ptr diagnostic = VpnDiagnostic::fromBackendMessage(text, VpnDiagnosticKind::unknown);
        QTEST(vpnDiagnosticKindName(diagnostic->kind), "kind");
    }

    void technicalKeepsItsInput()
    {
        // Outer spaces, the CRLF and the mixed case must all survive. Matching works regardless of
        // case, but the technical text must not be the normalised form.
        const QString text = QStringLiteral("  Wintun ADAPTER Failed:\r\nAccess Is Denied  ");
        const VpnDiagnostic::Ptr diagnostic = VpnDiagnostic::fromBackendMessage(text);
        QCOMPARE(diagnostic->technical.value_or(QString()), text);
        QCOMPARE(diagnostic->kind, VpnDiagnosticKind::tunDriver);
    }

    void fixedDiagnosticsAreOneObject()
    {
        // The pointers are compared, not the contents. setSameDiagnosticTwice relies on this
        // identity, because two separate objects with equal texts would notify twice.
        QCOMPARE(VpnDiagnostic::emptySubscription().get(), VpnDiagnostic::emptySubscription().get());
        QCOMPARE(VpnDiagnostic::systemProxyFallback().get(), VpnDiagnostic::systemProxyFallback().get());

        const VpnDiagnostic &empty = *VpnDiagnostic::emptySubscription();
        QCOMPARE(empty.kind, VpnDiagnosticKind::emptySubscription);
        QCOMPARE(empty.title, QStringLiteral("Ключи не загрузились"));
        QCOMPARE(empty.message, QStringLiteral("Подписка открылась, но список ключей подключения пустой."));
        QCOMPARE(empty.suggestion, QStringLiteral("Проверь интернет, попробуй другой сервер или напиши в поддержку."));
        // The fixed diagnostics come from no backend text, so technical stays unset. This is also
        // why their log data has no technical key.
        QVERIFY(!empty.technical);

        const VpnDiagnostic &fallback = *VpnDiagnostic::systemProxyFallback();
        QCOMPARE(fallback.kind, VpnDiagnosticKind::systemProxyFallback);
        QCOMPARE(fallback.title, QStringLiteral("Весь трафик не стартовал, включаю Windows"));
        QCOMPARE(fallback.message,
                 QStringLiteral("Основной системный маршрут не стартовал. Пробую режим Windows как запасной вариант."));
        QCOMPARE(fallback.suggestion, QStringLiteral("Если режим Windows подключится, можно пользоваться им или "
                                                     "переустановить системные компоненты позже."));
        QVERIFY(!fallback.technical);
    }

    void kindNames_data()
    {
        QTest::addColumn<VpnDiagnosticKind>("kind");
        QTest::addColumn<QString>("name");
        // These names appear in the logged diagnostic data, as the "kind" values in the tests
        // below show, so renaming one changes the log format. A kind added to the enum needs a row
        // here to be covered.
        const QList<std::pair<VpnDiagnosticKind, const char *>> kinds{
            {VpnDiagnosticKind::unsupportedPlatform, "unsupportedPlatform"},
            {VpnDiagnosticKind::missingKey, "missingKey"},
            {VpnDiagnosticKind::subscriptionFetch, "subscriptionFetch"},
            {VpnDiagnosticKind::emptySubscription, "emptySubscription"},
            {VpnDiagnosticKind::config, "config"},
            {VpnDiagnosticKind::backendMissing, "backendMissing"},
            {VpnDiagnosticKind::tunDriver, "tunDriver"},
            {VpnDiagnosticKind::backendStart, "backendStart"},
            {VpnDiagnosticKind::foreignEngineConflict, "foreignEngineConflict"},
            {VpnDiagnosticKind::systemProxyFallback, "systemProxyFallback"},
            {VpnDiagnosticKind::unknown, "unknown"},
        };
        for (const auto &[kind, name] : kinds)
            QTest::newRow(name) << kind << QString::fromLatin1(name);
    }

    void kindNames()
    {
        QFETCH(VpnDiagnosticKind, kind);
        QTEST(vpnDiagnosticKindName(kind), "name");
    }

    // The same object set twice: two log lines, one notification.
    void setSameDiagnosticTwice()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        int notified = 0;
        const auto handler = vpn.diagnosticNotifier.onValueChanged([&notified] { ++notified; });

        // Both calls pass the same shared object. The second one leaves the notifier's value
        // unchanged, so listeners hear nothing, but the call is logged all the same.
        vpn.setDiagnostic(VpnDiagnostic::emptySubscription());
        vpn.setDiagnostic(VpnDiagnostic::emptySubscription());

        QCOMPARE(notified, 1);
        QCOMPARE(vpn.lastDiagnostic().get(), VpnDiagnostic::emptySubscription().get());
        const QList<Json> events = diagEvents(QStringLiteral("vpn.diagnostic.set"));
        QCOMPARE(events.size(), 2);
        // The whole data object is compared, so an extra key, such as a null technical, would fail
        // the test.
        const Json expected = {{"kind", "emptySubscription"},
                               {"title", "Ключи не загрузились"},
                               {"message", "Подписка открылась, но список ключей подключения пустой."},
                               {"suggestion", "Проверь интернет, попробуй другой сервер или напиши в поддержку."}};
        QCOMPARE(events[0].value("data", Json()), expected);
        QCOMPARE(events[1].value("data", Json()), expected);
    }

    // Equal texts are still two diagnostics: each one is published.
    void equalDiagnosticsAreDistinct()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        int notified = 0;
        const auto handler = vpn.diagnosticNotifier.onValueChanged([&notified] { ++notified; });

        // Created before the diagnostic that is set first, and held in a local so that its address
        // can be compared at the end.
        const VpnDiagnostic::Ptr second = VpnDiagnostic::fromBackendMessage(QStringLiteral("sing-box.exe not found"));
        vpn.setDiagnostic(VpnDiagnostic::fromBackendMessage(QStringLiteral("sing-box.exe not found")));
        vpn.setDiagnostic(second);

        // The notifier compares pointers and not texts. If it compared contents, the second set
        // would be swallowed and lastDiagnostic() would still be the first object.
        QCOMPARE(notified, 2);
        QCOMPARE(vpn.lastDiagnostic().get(), second.get());
        const QList<Json> events = diagEvents(QStringLiteral("vpn.diagnostic.set"));
        QCOMPARE(events.size(), 2);
        // A diagnostic made from a backend message carries its raw text into the log, unlike the
        // fixed ones.
        QCOMPARE(events[1].value("data", Json()).value("technical", Json()), Json("sing-box.exe not found"));
        QCOMPARE(events[1].value("data", Json()).value("kind", Json()), Json("backendMissing"));
    }

    void clearDiagnostic()
    {
        TestHome home;
        VpnService &vpn = VpnService::instance();
        int notified = 0;
        const auto handler = vpn.diagnosticNotifier.onValueChanged([&notified] { ++notified; });

        // Clearing when nothing is set must neither notify nor log. This requires the service to
        // start without a diagnostic, although earlier tests set one on the singleton.
        vpn.clearDiagnostic();
        QCOMPARE(notified, 0);
        QVERIFY(diagEvents(QStringLiteral("vpn.diagnostic.clear")).isEmpty());

        vpn.setDiagnostic(VpnDiagnostic::systemProxyFallback());
        vpn.clearDiagnostic();
        vpn.clearDiagnostic();
        // One notification comes from the set and one from the first clear. The second clear finds
        // nothing to remove, so the count stays at 2 and the log holds a single clear event.
        QCOMPARE(notified, 2);
        QVERIFY(!vpn.lastDiagnostic());
        const QList<Json> cleared = diagEvents(QStringLiteral("vpn.diagnostic.clear"));
        QCOMPARE(cleared.size(), 1);
        // A clear event has no data key at all, as opposed to one with an empty or null value.
        QVERIFY(!cleared[0].contains("data"));
    }
};

VELINOR_TEST_GUILESS(TstVpnDiagnostic)
#include "tst_vpn_diagnostic.moc"
