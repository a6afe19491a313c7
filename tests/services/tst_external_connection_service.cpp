#include "core/clock.h"
#include "core/format_error.h"
#include "services/external_connection_service.h"
#include "support/await.h"
#include "support/backend_fixture.h"
#include "support/test_runner.h"

#include <QTest>

namespace {

ExternalConnectionService &service() { return ExternalConnectionService::instance(); }

const QString kSources = ExternalConnectionService::kSourcesKey;
const QString kActive = ExternalConnectionService::kActiveKey;

QString addFailure(const QString &name, const QString &text)
{
    try {
        awaitTask(service().add(name, text));
    } catch (const FormatError &error) {
        return error.message();
    }
    return QString();
}

Json sourceJson(const QString &id, const QString &name = "n", const QString &secret = "vless://a@h:1#x")
{
    return {{"id", id.toStdString()}, {"name", name.toStdString()}, {"kind", "keys"},
            {"secret", secret.toStdString()}, {"created_at", "2026-01-02T03:04:05.678901Z"}};
}

QStringList ids(const QList<ExternalConnectionSource> &sources)
{
    QStringList out;
    for (const auto &source : sources)
        out << source.id;
    return out;
}

} // namespace

class TstExternalConnectionService : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void addValidation_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("kind");
        const QString nameError = "Название должно быть от 1 до 40 символов.";
        const QString sizeError = "Ссылка или ключ имеют неверный размер.";
        const QString kindError = "Нужна HTTPS-ссылка подписки или ключ VLESS, Shadowsocks либо Hysteria2.";
        const QString link = "vless://id@h.example:443#a";
        QTest::newRow("blank name") << "   " << link << nameError << QString();
        QTest::newRow("name 41") << QString(41, 'n') << link << nameError << QString();
        QTest::newRow("name 40") << QString(40, 'n') << link << QString() << "keys";
        QTest::newRow("empty text") << "a" << "  " << sizeError << QString();
        QTest::newRow("text 65536") << "a" << link + QString(65536 - link.size(), 'x') << QString() << "keys";
        QTest::newRow("text 65537") << "a" << link + QString(65537 - link.size(), 'x') << sizeError << QString();
        QTest::newRow("subscription") << "a" << "HTTPS://sub.example.test/s/1" << QString() << "subscription";
        QTest::newRow("https with user") << "a" << "https://u:p@sub.example.test/s" << kindError << QString();
        QTest::newRow("http") << "a" << "http://sub.example.test/s" << kindError << QString();
        QTest::newRow("plain text") << "a" << "hello" << kindError << QString();
        QTest::newRow("keys with text") << "a" << "first vless://x@h:1#a\nthen SS://abc@h:2 and hysteria2://p@h:3"
                                        << QString() << "keys";
    }
    void addValidation()
    {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(QString, error);
        QFETCH(QString, kind);
        BackendTestHome home;
        QCOMPARE(addFailure(name, text), error);
        if (!error.isEmpty()) {
            QVERIFY(!home.secrets->values.contains(kSources));
            return;
        }
        const auto sources = awaitTask(service().loadSources());
        QCOMPARE(sources.size(), 1);
        QCOMPARE(externalConnectionKindName(sources[0].kind), kind);
        QCOMPARE(home.secrets->values.value(kActive), sources[0].id);
        QCOMPARE(service().activeSource.value()->id, sources[0].id);
    }

    void addStoresJson()
    {
        BackendTestHome home;
        Clock::setNowForTesting(1767323045678901);
        const auto source = awaitTask(service().add(" Мой ключ ", " vless://x@h:1#a vless://x@h:1#a ss://y@h:2 "));
        QCOMPARE(source.id, QStringLiteral("1767323045678901"));
        QCOMPARE(source.displayTarget(), QStringLiteral("2 ключей"));
        const auto stored = json::parse(home.secrets->values.value(kSources).toUtf8());
        QVERIFY(stored && stored->is_array() && stored->size() == 1);
        QCOMPARE(QString::fromUtf8(json::dumpCompact((*stored)[0])),
                 QStringLiteral("{\"id\":\"1767323045678901\",\"name\":\"Мой ключ\",\"kind\":\"keys\","
                                "\"secret\":\"vless://x@h:1#a vless://x@h:1#a ss://y@h:2\","
                                "\"created_at\":\"2026-01-02T03:04:05.678Z\"}"));
    }

    void displayTargets_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<QString>("target");
        QTest::newRow("one key") << "keys" << "vless://a@h:1" << "1 ключ";
        QTest::newRow("three keys") << "keys" << "vless://a@h:1 hy2://b@h:2 ss://c@h:3" << "3 ключей";
        QTest::newRow("subscription") << "subscription" << "https://sub.example.test/x" << "sub.example.test";
        QTest::newRow("bad subscription") << "subscription" << "::" << "внешняя подписка";
    }
    void displayTargets()
    {
        QFETCH(QString, kind);
        QFETCH(QString, secret);
        QFETCH(QString, target);
        ExternalConnectionSource source;
        source.kind = kind == "keys" ? ExternalConnectionKind::keys : ExternalConnectionKind::subscription;
        source.secret = secret;
        QCOMPARE(source.displayTarget(), target);
    }

    // Broken or hostile stored data reads as no sources and never fails.
    void storedDataTolerated_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QStringList>("ids");
        QTest::newRow("blank") << "  " << QStringList();
        QTest::newRow("not JSON") << "{[" << QStringList();
        QTest::newRow("object") << "{\"id\":\"1\"}" << QStringList();
        Json list = Json::array({sourceJson("1"), sourceJson("private-nl-7"), sourceJson("2", ""), sourceJson("3", "n", ""),
                                 "text", 5, sourceJson("4")});
        QTest::newRow("filtered") << QString::fromUtf8(json::dumpCompact(list)) << QStringList{"1", "4"};
        Json twelve = Json::array();
        QStringList firstTen;
        for (int i = 1; i <= 12; ++i) {
            twelve.push_back(sourceJson(QString::number(i)));
            if (i <= 10)
                firstTen << QString::number(i);
        }
        QTest::newRow("twelve") << QString::fromUtf8(json::dumpCompact(twelve)) << firstTen;
    }
    void storedDataTolerated()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, ids);
        BackendTestHome home;
        home.secrets->values.insert(kSources, stored);
        QCOMPARE(::ids(awaitTask(service().loadSources())), ids);
    }

    // An unreadable store fails an addition instead of overwriting the sources.
    void addDoesNotOverwriteUnreadableStore()
    {
        BackendTestHome home;
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(Json::array({sourceJson("1")}))));
        home.secrets->failing = FailingSecretStore::All;
        home.secrets->failingKeys = {kSources};
        QVERIFY(awaitTask(service().loadSources()).isEmpty());
        bool failed = false;
        try {
            awaitTask(service().add("a", "vless://x@h:1"));
        } catch (const SecureStoreError &) {
            failed = true;
        }
        QVERIFY(failed);
        home.secrets->failing = 0;
        QCOMPARE(::ids(awaitTask(service().loadSources())), QStringList{"1"});
    }

    void limitCountsManagedSource()
    {
        BackendTestHome home;
        Json nine = Json::array();
        for (int i = 1; i <= 9; ++i)
            nine.push_back(sourceJson(QString::number(i)));
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(nine)));
        awaitTask(service().setManagedPrivateSource(QString("7"), "https://nl.example.test/sub/7"));
        QCOMPARE(addFailure("a", "vless://x@h:1"), QStringLiteral("Можно сохранить не больше 10 источников."));
        const auto sources = awaitTask(service().loadSources());
        QCOMPARE(sources.size(), 10);
        QCOMPARE(sources.last().id, QStringLiteral("private-nl-7"));
        QCOMPARE(sources.last().name, QStringLiteral("Наш сервер"));
    }

    void activeChoice()
    {
        BackendTestHome home;
        home.secrets->values.insert(kSources, QString::fromUtf8(json::dumpCompact(Json::array({sourceJson("1"), sourceJson("2")}))));
        bool failed = false;
        try {
            awaitTask(service().setActive(QString("9")));
        } catch (const FormatError &error) {
            failed = error.message() == QStringLiteral("Источник подключения не найден.");
        }
        QVERIFY(failed);
        awaitTask(service().setActive(QString(" 2 ")));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("2"));
        QCOMPARE(service().activeSource.value()->id, QStringLiteral("2"));

        // Removing another source leaves the choice; removing the active one clears it.
        awaitTask(service().remove("1"));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("2"));
        awaitTask(service().remove("2"));
        QVERIFY(!home.secrets->values.contains(kActive));
        QVERIFY(!service().activeSource.value());
        QCOMPARE(home.secrets->values.value(kSources), QStringLiteral("[]"));

        // A dangling id is deleted, a managed one survives its absence.
        home.secrets->values.insert(kActive, "gone");
        QVERIFY(!awaitTask(service().loadActiveSource()));
        QVERIFY(!home.secrets->values.contains(kActive));
        home.secrets->values.insert(kActive, "private-nl-7");
        QVERIFY(!awaitTask(service().loadActiveSource()));
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("private-nl-7"));
        awaitTask(service().setManagedPrivateSource(QString("7"), "https://nl.example.test/sub/7"));
        QCOMPARE(service().activeSource.value()->id, QStringLiteral("private-nl-7"));
        // Sign-out drops it from memory but keeps the stored choice.
        awaitTask(service().setManagedPrivateSource(std::nullopt, QString()));
        QVERIFY(!service().activeSource.value());
        QCOMPARE(home.secrets->values.value(kActive), QStringLiteral("private-nl-7"));
        QVERIFY(!home.secrets->values.value(kSources).contains("private-nl"));
    }
};

VELINOR_TEST_GUILESS(TstExternalConnectionService)
#include "tst_external_connection_service.moc"
