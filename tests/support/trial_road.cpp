/*
 * Carries a test from nothing to a signed-in home screen in two stages. First the backend process
 * is started and its two announced ports are read, and the backend endpoints are replaced with
 * ones leading to it. Then the window drives the real login and VPN screens with simulated clicks
 * and keys. The backend must be up before the sign-in, which depends on those endpoints.
 */
#include "support/trial_road.h"

#include "core/router.h"
#include "screens/auth/login_screen.h"
#include "screens/vpn/vpn_screen.h"
#include "screens/vpn/vpn_screen_state.h"
#include "services/fallback_route_client.h"
#include "support/await.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QTest>
#include <QVBoxLayout>

bool TrialBackendProcess::start(const QStringList &arguments)
{
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    // Port 0 asks the system for a free port for both listeners, so the real numbers are known
    // only from the output. The caller's arguments come last.
    process.start(QStringLiteral(VELINOR_TEST_TOOLS_DIR "/velinor-fake-backend"),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--check-port"),
                              QStringLiteral("0"), QStringLiteral("--ca-out"), caPath}
                      + arguments);
    if (!process.waitForStarted())
        return false;
    QByteArray lines;
    while (lines.count('\n') < 2 && process.waitForReadyRead(30000))
        lines += process.readAllStandardOutput();
    const auto match = QRegularExpression(QStringLiteral("^listening https://127\\.0\\.0\\.1:(\\d+)\\n"
                                                         "checks http://127\\.0\\.0\\.1:(\\d+)/generate_204\\n$"))
                           .match(QString::fromLatin1(lines));
    if (!match.hasMatch())
        return false;
    port = match.captured(1).toInt();
    checkPort = match.captured(2).toInt();
    BackendEndpoints endpoints;
    endpoints.primary = QUrl(QStringLiteral("https://localhost:%1").arg(port));
    endpoints.fixedIp = QUrl(QStringLiteral("https://127.0.0.2:%1").arg(port));
    endpoints.legacyDomain = endpoints.primary;
    endpoints.cdn = endpoints.primary;
    endpoints.extraCaCertificates = QSslCertificate::fromPath(caPath);
    BackendEndpoints::setForTesting(endpoints);
    return !endpoints.extraCaCertificates.isEmpty();
}

TrialBackendProcess::~TrialBackendProcess()
{
    process.kill();
    process.waitForFinished();
}

// The QtTest macros leave this method at the first failure, so the members may still be null
// afterwards.
void TrialHomeWindow::signInWithCode()
{
    window.resize(1180, 760);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(appRouter().createView(&window));
    window.show();
    awaitValue(appRouter().go(QStringLiteral("/login")));

    auto *login = window.findChild<LoginScreen *>();
    QVERIFY(login);
    QTest::mouseClick(login->findChild<QPushButton *>(QStringLiteral("loginCodeButton")), Qt::LeftButton);
    // Keeps the event loop running until the dialog is shown, because the keys typed next need its
    // field to exist.
    QTRY_VERIFY(login->codeDialog() && login->codeDialog()->isVisible());
    QTest::keyClicks(login->codeDialog()->findChild<QLineEdit *>(QStringLiteral("activationCodeField")),
                     QStringLiteral("12345678"));
    QTest::mouseClick(login->codeDialog()->findChild<QPushButton *>(QStringLiteral("activationCodeSubmit")),
                      Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(appRouter().currentPath() == QStringLiteral("/vpn"), 30000);

    // The assignment is inside the retried condition, so the search is repeated until the screen
    // exists and its result is kept.
    QTRY_VERIFY((screen = window.findChild<VpnScreen *>()));
    VpnScreenState *state = screen->state();
    // Reaching the path is not enough: the subscription and the user load afterwards, and the
    // checks below read what they fill in.
    QTRY_VERIFY_WITH_TIMEOUT(state->_statusSubscription && !state->_userLoading, 30000);
    QVERIFY(state->_currentUser);
    title = screen->findChild<QLabel *>(QStringLiteral("home-status-title"));
    control = screen->findChild<QAbstractButton *>(QStringLiteral("home-connect-control"));
    QVERIFY(title && control);
    QTRY_COMPARE(title->text(), QStringLiteral("Нажми для подключения"));
}
