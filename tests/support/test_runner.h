// Registers a test class with the test executable of its folder; see
// test_runner.cpp for the runner and how to add a test.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QTest>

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

template<typename T>
int execTest(int argc, char **argv)
{
    int result = 0;
    {
        T test;
        result = QTest::qExec(&test, testArguments(test, argc, argv));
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
