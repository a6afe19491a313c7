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
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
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

namespace {

// The program and options of `arguments`, and the functions they name (every
// function when they name none).
struct SplitArguments {
    QStringList options;
    QStringList named;
};

SplitArguments splitArguments(const QStringList &arguments, const QList<QByteArray> &functions)
{
    // QTest's options that take a value: what follows them names no function.
    static const QStringList kWithValue{QStringLiteral("-o"),          QStringLiteral("-maxwarnings"),
                                        QStringLiteral("-eventdelay"), QStringLiteral("-keydelay"),
                                        QStringLiteral("-mousedelay"), QStringLiteral("-minimumvalue"),
                                        QStringLiteral("-minimumtotal"), QStringLiteral("-iterations"),
                                        QStringLiteral("-median"),     QStringLiteral("-perfcounter"),
                                        QStringLiteral("-platform")};
    SplitArguments split;
    split.options << arguments.value(0);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (argument.startsWith(u'-')) {
            split.options << argument;
            if (kWithValue.contains(argument) && i + 1 < arguments.size())
                split.options << arguments[++i];
        } else {
            split.named << argument;
        }
    }
    if (split.named.isEmpty()) {
        for (const QByteArray &name : functions)
            split.named << QString::fromLatin1(name);
    }
    return split;
}

QString g_testName;

// Set in the environment of the run that lists the rows: it lists, it never parts.
const char kListingRun[] = "VELINOR_TEST_LISTING_ROWS";

// Whether the arguments ask QTest for a listing or its help: it prints and
// ends without running a test.
bool asksForListing(const QStringList &arguments)
{
    static const QStringList kListing{QStringLiteral("-datatags"), QStringLiteral("-functions"),
                                      QStringLiteral("-help"), QStringLiteral("--help")};
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (kListing.contains(arguments[i]))
            return true;
    return false;
}

} // namespace

bool VelinorTest::runsWholeFunction(const QStringList &arguments, const QList<QByteArray> &functions,
                                    const QByteArray &function)
{
    return !arguments.isEmpty() && splitArguments(arguments, functions).named.contains(QString::fromLatin1(function));
}

QList<QStringList> VelinorTest::testRuns(const QStringList &arguments, const QList<QByteArray> &functions,
                                         const RowsApart &apart)
{
    if (apart.tags.size() < 2 || !runsWholeFunction(arguments, functions, apart.function))
        return {arguments};
    SplitArguments split = splitArguments(arguments, functions);
    const QString function = QString::fromLatin1(apart.function);
    *std::find(split.named.begin(), split.named.end(), function) = function + u':' + apart.tags.first();
    QList<QStringList> runs{split.options + split.named};
    for (qsizetype row = 1; row < apart.tags.size(); ++row)
        runs << split.options + QStringList{function + u':' + apart.tags[row]};
    return runs;
}

QStringList VelinorTest::reportFiles(const QStringList &arguments)
{
    QStringList files;
    for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments[i] != QLatin1String("-o"))
            continue;
        const QString value = arguments[++i];
        // "file,format" or "file"; "-" is the terminal.
        const qsizetype comma = value.lastIndexOf(u',');
        const QString file = comma < 0 ? value : value.left(comma);
        if (file != QLatin1String("-"))
            files << file;
    }
    return files;
}

QStringList VelinorTest::dataTagsIn(const QByteArray &listing, const QByteArray &className, const QByteArray &function)
{
    // One line a row: "<class> <function> <tag>" (a function without rows: no tag).
    const QByteArray prefix = className + ' ' + function + ' ';
    QStringList tags;
    for (const QByteArray &line : listing.split('\n')) {
        const QByteArray trimmed = line.endsWith('\r') ? line.chopped(1) : line;
        if (trimmed.startsWith(prefix) && trimmed.size() > prefix.size())
            tags << QString::fromUtf8(trimmed.mid(prefix.size()));
    }
    return tags;
}

std::optional<QByteArray> VelinorTest::dataTagsListing()
{
    QProcess listing;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kListingRun), QStringLiteral("1"));
    listing.setProcessEnvironment(environment);
    listing.setProcessChannelMode(QProcess::SeparateChannels);
    listing.setStandardErrorFile(QProcess::nullDevice());
    listing.start(QCoreApplication::applicationFilePath(), {g_testName, QStringLiteral("-datatags")});
    // Only the _data functions run: a generous guard for a loaded machine.
    if (!listing.waitForFinished(120000)) {
        listing.kill();
        listing.waitForFinished(5000);
        return std::nullopt;
    }
    if (listing.exitStatus() != QProcess::NormalExit || listing.exitCode() != 0)
        return std::nullopt;
    return listing.readAllStandardOutput();
}

std::optional<QList<QStringList>> VelinorTest::rowsApartRuns(const QStringList &arguments, const QMetaObject &meta,
                                                             const QByteArray &function)
{
    const QList<QByteArray> functions = testFunctions(meta);
    if (asksForListing(arguments) || qEnvironmentVariableIsSet(kListingRun)
        || !runsWholeFunction(arguments, functions, function))
        return QList<QStringList>{arguments};
    const std::optional<QByteArray> listing = dataTagsListing();
    if (!listing) {
        std::fprintf(stderr, "%s: the rows of %s could not be listed (-datatags)\n", meta.className(),
                     function.constData());
        return std::nullopt;
    }
    const QList<QStringList> runs =
        testRuns(arguments, functions, RowsApart{function, dataTagsIn(*listing, meta.className(), function)});
    if (const QStringList files = reportFiles(arguments); runs.size() > 1 && !files.isEmpty()) {
        std::fprintf(stderr,
                     "%s: the %d rows of %s run in QTest runs of their own, and each would write %s anew: "
                     "write the report to the terminal (-o -,<format>) or name one row (%s:<tag>) a process\n",
                     meta.className(), int(runs.size()), function.constData(), qPrintable(files.join(u' ')),
                     function.constData());
        return std::nullopt;
    }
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

    g_testName = QString::fromLocal8Bit(argv[1]);
    // The application and QTest see the arguments without the test's name.
    std::vector<char *> args{argv[0]};
    args.insert(args.end(), argv + 2, argv + argc);
    args.push_back(nullptr);
    int testArgc = argc - 1;

    // A runtime folder of this run's own: Qt's default one is shared by every
    // run on the machine.
    std::optional<QTemporaryDir> runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtime.emplace(QDir::tempPath() + QStringLiteral("/velinor-runtime-XXXXXX"));
        if (runtime->isValid())
            qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
    }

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
