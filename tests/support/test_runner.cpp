// The main of the test executables: each tests/<area>/ folder builds one,
// tests_<area>, holding every tst_<name>.cpp of the folder. CTest runs each
// test class alone in a process of its own:
//     tests_<area> tst_<name> [QTest arguments]
// (the class name may stand for tst_<name>; without a name the tests are listed).
//
// Adding a test: tests/<area>/tst_<name>.cpp includes "support/test_runner.h"
// and ends with VELINOR_TEST(TstName) where QTEST_MAIN(TstName) would be
// (VELINOR_TEST_GUILESS for QTEST_GUILESS_MAIN), then #include "tst_<name>.moc".
// CMake adds the CTest test tst_<name>.
#include "support/test_runner.h"

#include "app/bundled_assets.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaMethod>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct Entry {
    VelinorTest::Registration registration;
    QByteArray name; // tst_<name>, from the source file
};

std::vector<Entry> &registry()
{
    static std::vector<Entry> entries;
    return entries;
}

void listTests()
{
    for (const Entry &entry : registry())
        std::fprintf(stderr, "  %s (%s)\n", entry.name.constData(), entry.registration.className);
}

} // namespace

QStringList VelinorTest::testArguments(const QObject &test, int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const QByteArray part = qgetenv("VELINOR_TEST_PART");
    if (part.isEmpty() || argc > 1)
        return arguments;
    const QList<QByteArray> fields = part.split('/');
    const int share = fields.value(0).toInt();
    const int shares = fields.value(1).toInt();
    if (fields.size() != 2 || shares < 1 || share < 1 || share > shares) {
        std::fprintf(stderr, "VELINOR_TEST_PART is k/n with 1 <= k <= n, not %s\n", part.constData());
        std::exit(2);
    }
    const QList<QByteArray> functions = testFunctions(*test.metaObject());
    for (int index = 0; index < functions.size(); ++index) {
        if (index % shares == share - 1)
            arguments << QString::fromLatin1(functions[index]);
    }
    if (arguments.size() == argc) {
        std::fprintf(stderr, "VELINOR_TEST_PART %s leaves no test function of %d\n", part.constData(),
                     int(functions.size()));
        std::exit(2);
    }
    return arguments;
}

QList<QByteArray> VelinorTest::testFunctions(const QMetaObject &meta)
{
    static const QList<QByteArray> kFixtures{"initTestCase", "cleanupTestCase", "init", "cleanup"};
    QList<QByteArray> functions;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private
            || method.parameterCount() != 0 || name.endsWith("_data") || kFixtures.contains(name))
            continue;
        functions << name;
    }
    return functions;
}

QList<QStringList> VelinorTest::testRuns(const QStringList &arguments, const QList<QByteArray> &functions,
                                         const RowsApart &apart)
{
    if (apart.tags.size() < 2 || arguments.isEmpty())
        return {arguments};
    // QTest's options that take a value: what follows them names no function.
    static const QStringList kWithValue{QStringLiteral("-o"),          QStringLiteral("-maxwarnings"),
                                        QStringLiteral("-eventdelay"), QStringLiteral("-keydelay"),
                                        QStringLiteral("-mousedelay"), QStringLiteral("-minimumvalue"),
                                        QStringLiteral("-minimumtotal"), QStringLiteral("-iterations"),
                                        QStringLiteral("-median"),     QStringLiteral("-perfcounter"),
                                        QStringLiteral("-platform")};
    const QString function = QString::fromLatin1(apart.function);
    QStringList options{arguments.first()};
    QStringList named;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument.startsWith(u'-')) {
            options << argument;
            if (kWithValue.contains(argument) && i + 1 < arguments.size())
                options << arguments[++i];
        } else {
            named << argument;
        }
    }
    if (named.isEmpty()) {
        for (const QByteArray &name : functions)
            named << QString::fromLatin1(name);
    }
    const auto at = std::find(named.begin(), named.end(), function);
    if (at == named.end())
        return {arguments};
    *at = function + u':' + apart.tags.first();
    QList<QStringList> runs{options + named};
    for (qsizetype row = 1; row < apart.tags.size(); ++row)
        runs << options + QStringList{function + u':' + apart.tags[row]};
    return runs;
}

int VelinorTest::combinedResult(int sofar, int run)
{
    if (sofar < 0 || run < 0)
        return qMin(sofar, run);
    return qMin(127, sofar + run);
}

bool VelinorTest::registerTest(const Registration &registration)
{
    const QString file = QString::fromUtf8(registration.sourceFile);
    registry().push_back({registration, QFileInfo(file).completeBaseName().toUtf8()});
    return true;
}

int main(int argc, char *argv[])
{
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s <test> [QTest arguments]\ntests:\n", argv[0]);
        listTests();
        return 2;
    }
    const Entry *test = nullptr;
    for (const Entry &entry : registry()) {
        if (entry.name == argv[1] || std::strcmp(entry.registration.className, argv[1]) == 0)
            test = &entry;
    }
    if (!test) {
        std::fprintf(stderr, "no test %s here; tests:\n", argv[1]);
        listTests();
        return 2;
    }

    // The application and QTest see the arguments without the test's name.
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    int testArgc = argc - 1;

    // What QTEST_MAIN and QTEST_GUILESS_MAIN do, in their order.
    test->registration.initMain();
    std::unique_ptr<QCoreApplication> app;
    if (test->registration.app == VelinorTest::AppKind::Widgets)
        app = std::make_unique<QApplication>(testArgc, args.data());
    else
        app = std::make_unique<QCoreApplication>(testArgc, args.data());
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi, true);
    // The built-in resources (logos), as the client's main() loads them.
    Q_INIT_RESOURCE(resources);
    if (test->registration.app == VelinorTest::AppKind::Widgets) {
        BundledAssets::loadFonts();
        BundledAssets::installQtTranslations(*app);
    }
    // The name the test's own executable gave it (test-mode folders are named after it).
    QCoreApplication::setApplicationName(QString::fromUtf8(test->name));
    QTest::setMainSourcePath(test->registration.sourceFile, test->registration.buildDir);
    return test->registration.exec(testArgc, args.data());
}
