// Registers a test class with the test executable of its folder; see
// test_runner.cpp for the runner and how to add a test.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QList>
#include <QStringList>
#include <QTest>
#include <optional>

namespace VelinorTest {

enum class AppKind { Widgets, Core };

struct Registration {
    const char *className;
    const char *sourceFile;
    const char *buildDir;
    AppKind app;
    void (*initMain)();
    int (*exec)(int argc, char **argv);
};

bool registerTest(const Registration &registration);

// QTest's arguments. With VELINOR_TEST_PART=k/n and no arguments given, the
// test runs the k-th of n shares of its functions (every n-th in order from
// the k-th), so that CTest can run a long class as several entries.
QStringList testArguments(const QObject &test, int argc, char **argv);

// The test functions of a class in their order, as QTest finds them.
QList<QByteArray> testFunctions(const QMetaObject &meta);

// A test function whose rows each may take most of QtTest's function limit.
// QtTest 6.4's watchdog can miss the end of a row when the next one starts
// at once, and then times both rows as one; each QTest run has a watchdog of
// its own. A class names the function with
//     static QByteArray rowsApart();
// and each of the function's rows (every row its _data makes, as QTest's
// -datatags lists them) then runs in a QTest run of its own, one after
// another on the same test object, in the same process. Each run would
// write a report file (-o) anew: such a process refuses one.
struct RowsApart {
    QByteArray function;
    QStringList tags; // in their order; fewer than two: nothing to part
};

// The QTest runs of `arguments` (program, options, function names) with each
// row of `apart` in a run of its own: the first run holds what the arguments
// name (every function when they name none) with the first row in place of
// the function, each later run one row alone. Arguments that name the
// function's rows or leave it out run as they are.
QList<QStringList> testRuns(const QStringList &arguments, const QList<QByteArray> &functions, const RowsApart &apart);
// Whether the arguments run `function` whole (every row of it).
bool runsWholeFunction(const QStringList &arguments, const QList<QByteArray> &functions, const QByteArray &function);
// The report files the arguments' -o options name (not "-", the terminal).
QStringList reportFiles(const QStringList &arguments);

// The rows of `function` in QTest's -datatags listing of `className`.
QStringList dataTagsIn(const QByteArray &listing, const QByteArray &className, const QByteArray &function);
// This test's -datatags listing, from a run of this executable of its own;
// nothing when that run failed.
std::optional<QByteArray> dataTagsListing();

// The runs of a class that parts `function`'s rows; nothing (and the
// reason on the terminal) when they cannot be made.
std::optional<QList<QStringList>> rowsApartRuns(const QStringList &arguments, const QMetaObject &meta,
                                                const QByteArray &function);

// The runs' results as one: the sum of failures, capped as QTest caps it.
int combinedResult(int sofar, int run);

template<typename T>
concept PartsRows = requires {
    { T::rowsApart() } -> std::convertible_to<QByteArray>;
};

template<typename T>
int execTest(int argc, char **argv)
{
    int result = 0;
    {
        T test;
        const QStringList arguments = testArguments(test, argc, argv);
        QList<QStringList> runs{arguments};
        if constexpr (PartsRows<T>) {
            const std::optional<QList<QStringList>> parted = rowsApartRuns(arguments, T::staticMetaObject, T::rowsApart());
            if (!parted)
                return 1;
            runs = *parted;
        }
        for (const QStringList &run : std::as_const(runs))
            result = combinedResult(result, QTest::qExec(&test, run));
    }
    // As QTest does after each test function, once more for what the test object held.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return result;
}

} // namespace VelinorTest

// As QTEST_MAIN passes them to QTest::setMainSourcePath (for QFINDTESTDATA).
#ifdef QT_TESTCASE_BUILDDIR
#define VELINOR_TEST_BUILDDIR QT_TESTCASE_BUILDDIR
#else
#define VELINOR_TEST_BUILDDIR nullptr
#endif

#define VELINOR_TEST_REGISTER(TestObject, kind)                                                 \
    namespace {                                                                                  \
    [[maybe_unused]] const bool velinorTestRegistered_##TestObject = VelinorTest::registerTest(  \
        {#TestObject, __FILE__, VELINOR_TEST_BUILDDIR, kind,                                     \
         &QTest::Internal::callInitMain<TestObject>, &VelinorTest::execTest<TestObject>});      \
    }

// Under a QApplication, as QTEST_MAIN with Qt Widgets linked.
#define VELINOR_TEST(TestObject) VELINOR_TEST_REGISTER(TestObject, VelinorTest::AppKind::Widgets)
// Under a QCoreApplication, as QTEST_GUILESS_MAIN.
#define VELINOR_TEST_GUILESS(TestObject) VELINOR_TEST_REGISTER(TestObject, VelinorTest::AppKind::Core)
