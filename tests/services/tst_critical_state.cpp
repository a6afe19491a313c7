#include "core/json.h"
#include "platform/preference_store.h"
#include "services/critical_state_service.h"
#include "services/storage_service.h"
#include "support/test_home.h"

#include <QDir>
#include <QFile>
#include <QtTest>

class TstCriticalState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void corruptionTest_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("corrupt");
        QTest::newRow("empty") << QByteArray() << false;
        QTest::newRow("blanks") << QByteArray("  \n\t ") << false;
        QTest::newRow("object") << QByteArray("{\"vardel.a\":\"b\"}") << false;
        QTest::newRow("bom object") << QByteArray("\xEF\xBB\xBF{\"a\":1}") << false;
        QTest::newRow("array") << QByteArray("[1,2]") << true;
        QTest::newRow("bare text") << QByteArray("hello") << true;
        QTest::newRow("cut object") << QByteArray("{\"vardel.a\":\"b") << true;
        QTest::newRow("invalid utf8") << QByteArray("{\"a\":\"\xC3\x28\"}") << true;
    }
    void corruptionTest()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, corrupt);
        QCOMPARE(CriticalStateService::looksCorruptPreferences(bytes), corrupt);
    }
};

QTEST_GUILESS_MAIN(TstCriticalState)
#include "tst_critical_state.moc"
