// The native-core facade: status events read from the event channel, the
// argument maps the core receives, subscriptions, and configuration checks
// before anything is sent.
#include "support/await.h"
#include "support/fake_native_core.h"
#include "support/test_runner.h"
#include "vardel_vless/vardel_vless.h"
#include "vardel_vless/vless_errors.h"
#include "vardel_vless_platform_interface/src/vless_status.h"

#include <QFloat16>
#include <QTest>

namespace {

// Collects the debug lines written while it lives.
struct FacadeDebugLines {
    // Static because a Qt message handler is a plain function pointer: the lambda below can
    // capture nothing and so cannot reach the object. All instances therefore share this one list,
    // and just one should live at a time.
    static inline QStringList lines;
    QtMessageHandler previous;
    FacadeDebugLines()
    {
        // Lines left by an earlier test would otherwise be counted in this one.
        lines.clear();
        // Nothing is handed on to the previous handler, so while the object lives debug lines go
        // to the list and messages of other types are dropped.
        previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &text) {
            if (type == QtDebugMsg)
                lines << text;
        });
    }
    // Restoring in the destructor also covers a test that returns early from a failed QCOMPARE.
    ~FacadeDebugLines() { qInstallMessageHandler(previous); }
    static int count(const QString &prefix)
    {
        int n = 0;
        for (const QString &line : lines)
            n += line.startsWith(prefix);
        return n;
    }
};

Json facadeJson(const char *text) { return Json::parse(text); }

// Written with line breaks and indentation but with no blank inside a string value, so a blank in
// the text that is sent can come from nowhere but the layout. It carries allowInsecure both as
// true and as false, at two different depths.
const char *const kFacadeConfig = R"({"log":{"loglevel":"warning"},
  "inbounds":[{"tag":"socks","port":10808,"listen":"127.0.0.1","protocol":"socks"}],
  "outbounds":[{"tag":"proxy","protocol":"vless",
    "settings":{"vnext":[{"address":"198.51.100.5","port":443,"users":[{"id":"u","encryption":"none"}]}]},
    "streamSettings":{"network":"xhttp","security":"tls","tlsSettings":{"serverName":"a.example","allowInsecure":true}}},
    {"tag":"direct","protocol":"freedom","settings":{"allowInsecure":false}}]})";

} // namespace

// Tests that reach the core install a FakeNativeCore first, then build the facade, and read what
// was sent from core->calls and core->arguments. awaitValue hands back the result of a task, while
// awaitOutcome keeps a failure so that its type and message can be examined.
class TstVardelVlessFacade : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void statusEvents_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("connectionState");
        // The order given here must match the list that statusEvents builds from the getters.
        QTest::addColumn<QList<qint64>>("numbers");  // duration, uploadSpeed, downloadSpeed, upload, download

        using S = VlessConnectionState;
        // With no "state" key, "status" supplies the text. The text "12" reads as 12, the real 3.9
        // is cut to 3, and the three numbers that are missing become 0.
        QTest::newRow("snake-case keys, text and real numbers")
            << R"({"status": "connected", "upload_speed": "12", "download": 3.9})" << "connected" << int(S::connected)
            << QList<qint64>{0, 12, 0, 0, 3};
        // A null state is passed over in favour of the next key, unlike the numbers in the row
        // below. The text keeps its upper case, and the connection state is found whatever the
        // case.
        QTest::newRow("null state falls to status") << R"({"state": null, "status": "CONNECTING"})" << "CONNECTING"
                                                    << int(S::connecting) << QList<qint64>{0, 0, 0, 0, 0};
        // uploadSpeed is present although null, so it yields 0 and the 5 under upload_speed is not
        // looked at.
        QTest::newRow("first present key decides, even null") << R"({"uploadSpeed": null, "upload_speed": 5})"
                                                               << "DISCONNECTED" << int(S::disconnected)
                                                               << QList<qint64>{0, 0, 0, 0, 0};
        QTest::newRow("empty map") << "{}" << "DISCONNECTED" << int(S::disconnected) << QList<qint64>{0, 0, 0, 0, 0};
        QTest::newRow("empty list") << "[]" << "DISCONNECTED" << int(S::disconnected) << QList<qint64>{0, 0, 0, 0, 0};
        // state() keeps the blanks as they came, whereas matching the connection state ignores
        // them.
        QTest::newRow("list with a padded state") << R"([1, 2, 3, 4, 5, " connected "])" << " connected "
                                                  << int(S::connected) << QList<qint64>{1, 2, 3, 4, 5};
        QTest::newRow("error text is unknown") << R"({"state": "ERROR: tunnel failed"})" << "ERROR: tunnel failed"
                                               << int(S::unknown) << QList<qint64>{0, 0, 0, 0, 0};
        // Reals are cut toward zero, so -1.9 gives -1. Padded text " -7 " still gives -7, while
        // "x", true and null give 0. The sixth value, 5, becomes the text "5", which matches no
        // state.
        QTest::newRow("list of odd values") << R"([-1.9, " -7 ", "x", true, null, 5])" << "5" << int(S::unknown)
                                            << QList<qint64>{-1, -7, 0, 0, 0};
        // A null in the state position gives the default text, and an element after the sixth is
        // ignored.
        QTest::newRow("null state in a list") << R"([1, 2, 3, 4, 5, null, "extra"])" << "DISCONNECTED"
                                              << int(S::disconnected) << QList<qint64>{1, 2, 3, 4, 5};
        // An object as state is kept as compact JSON text. The two numbers out of range go
        // different ways: the real 1e30 becomes 0, while 18446744073709551615, an unsigned integer
        // above the qint64 range, is held at the largest qint64.
        QTest::newRow("non-text state and camel-case keys")
            << R"({"state": {"a": 1}, "duration": 9, "uploadSpeed": 1e30, "downloadSpeed": 18446744073709551615})"
            << R"({"a":1})" << int(S::unknown) << QList<qint64>{9, 0, std::numeric_limits<qint64>::max(), 0, 0};
        // The camel-case "4" decides over the snake-case 8, even though it is text and the other
        // is a number.
        QTest::newRow("both spellings, camel case first") << R"({"downloadSpeed": "4", "download_speed": 8, "state": "disconnecting"})"
                                                          << "disconnecting" << int(S::disconnecting)
                                                          << QList<qint64>{0, 0, 4, 0, 0};
    }

    void statusEvents()
    {
        QFETCH(QString, event);
        QFETCH(QString, state);
        QFETCH(int, connectionState);
        QFETCH(QList<qint64>, numbers);
        const auto status = VlessStatus::tryParse(Json::parse(event.toStdString()));
        QVERIFY(status);
        QCOMPARE(status->state(), state);
        // The expected column holds the enumerator cast to int, so index() has to follow the order
        // of the enumerators.
        QCOMPARE(status->connectionState().index(), connectionState);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE((QList<qint64>{status->duration(), status->uploadSpeed(), status->downloadSpeed(), status->upload(),
                                status->download()}),
                 numbers);
    }

    void textFormsEqualityAndHash()
    {
        const VlessStatus status(1, 2, 3, 4, 5, QStringLiteral("CONNECTED"));
        QCOMPARE(status.toString(),
                 QStringLiteral("VlessStatus(duration: 1, uploadSpeed: 2, downloadSpeed: 3, upload: 4, download: 5, "
                                "state: CONNECTED)"));
        QCOMPARE(status.connectionState().toString(), QStringLiteral("VlessConnectionState.connected"));
        QCOMPARE(VlessConnectionState(VlessConnectionState::unknown).toString(), QStringLiteral("VlessConnectionState.unknown"));
        const VlessStatus same = VlessStatus::fromEvent(facadeJson(R"([1, 2, 3, 4, 5, "CONNECTED"])"));
        QCOMPARE(same, status);
        // Equal values must hash alike, or a QSet or QHash would hold the same status twice.
        QCOMPARE(qHash(same), qHash(status));
        // Equality goes by the exact state text: "connected" and "CONNECTED" name the same
        // connection state, yet the two statuses differ.
        QVERIFY(!(VlessStatus(1, 2, 3, 4, 5, QStringLiteral("connected")) == status));
    }

    void scalarEventsAreNoStatus_data()
    {
        QTest::addColumn<QString>("event");
        QTest::addColumn<QString>("text");
        // Text appears in the message without its JSON quotes; the other scalars appear as their
        // JSON text.
        QTest::newRow("text") << R"("CONNECTED")" << "CONNECTED";
        QTest::newRow("number") << "42" << "42";
        QTest::newRow("null") << "null" << "null";
        QTest::newRow("bool") << "true" << "true";
    }

    void scalarEventsAreNoStatus()
    {
        QFETCH(QString, event);
        QFETCH(QString, text);
        const Json value = Json::parse(event.toStdString());
        QVERIFY(!VlessStatus::tryParse(value));
        try {
            // tryParse reports a scalar by returning nothing, fromEvent by throwing. QFAIL is
            // reached if the throw does not happen.
            VlessStatus::fromEvent(value);
            QFAIL("a scalar event was read as a status");
        } catch (const FormatError &error) {
            QCOMPARE(error.message(), QStringLiteral("Unsupported VLESS status payload: ") + text);
        }
    }

    void initializeSendsItsArgumentMapAndSubscribesOnce()
    {
        const auto core = FakeNativeCore::install();
        QList<VlessStatus> seen;
        // The callback holds seen by reference, so seen is declared first and outlives the facade.
        VardelVless facade([&seen](const VlessStatus &status) { seen << status; });
        awaitValue(facade.initializeVless());
        // The second call sends its arguments to the core again, which gives the count of 2 below,
        // but must not add a second subscription.
        awaitValue(facade.initializeVless());

        QCOMPARE(core->count(QStringLiteral("initializeVless")), 2);
        // Comparing the dumped text pins the order of the keys as well as their values.
        QCOMPARE(QString::fromStdString(core->arguments(QStringLiteral("initializeVless")).front().dump()),
                 QStringLiteral(R"({"notificationIconResourceType":"mipmap","notificationIconResourceName":"ic_launcher",)"
                                R"("providerBundleIdentifier":"","groupIdentifier":""})"));
        QCOMPARE(core->calls.front().channel, QStringLiteral("vardel_vless"));
        // One subscription stays: each event reaches the callback once.
        QCOMPARE(core->listens - core->cancels, 1);
        core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));  // maps always pass
        QCOMPARE(seen.size(), 2);
        QCOMPARE(seen.front().connectionState().value(), VlessConnectionState::connected);
    }

    void malformedEventsAreDroppedAndTheStreamGoesOn()
    {
        const auto core = FakeNativeCore::install();
        FacadeDebugLines debug;
        QList<VlessStatus> seen;
        VardelVless facade([&seen](const VlessStatus &status) { seen << status; });
        awaitValue(facade.initializeVless());

        core->emitEvent(Json("hello"));
        core->emitEvent(Json("hello"));  // an equal scalar right after is filtered out
        core->emitEvent(Json(7));
        // An error on the channel is logged and does not end the subscription: the event sent
        // after it still arrives.
        core->emitError(QStringLiteral("E"), QStringLiteral("boom"));
        core->emitEvent(facadeJson(R"({"state": "CONNECTING"})"));
        // Two equal events give one line, which shows that the repeat is filtered out before
        // parsing. Without the filter the count would be 2.
        QCOMPARE(FacadeDebugLines::count(QStringLiteral("Ignoring malformed VLESS status payload: hello")), 1);
        QCOMPARE(FacadeDebugLines::count(QStringLiteral("Ignoring malformed VLESS status payload: 7")), 1);
        QCOMPARE(FacadeDebugLines::count(QStringLiteral("VLESS status stream error: ")), 1);
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.front().state(), QStringLiteral("CONNECTING"));
    }

    void aFacadeThatWentHearsNothing()
    {
        const auto core = FakeNativeCore::install();
        int calls = 0;
        {
            // The inner scope destroys the facade while the core lives on. If its subscription
            // stayed behind, the event below would raise calls to 1.
            VardelVless facade([&calls](const VlessStatus &) { ++calls; });
            awaitValue(facade.initializeVless());
        }
        core->emitEvent(FakeNativeCore::status(QStringLiteral("CONNECTED")));
        QCOMPARE(calls, 0);
    }

    void startAndProbesSendNormalisedConfigurations()
    {
        const auto core = FakeNativeCore::install();
        // The answers differ, 42 and 17, so a probe that picked up the other method's answer would
        // be noticed.
        core->script(QStringLiteral("getServerDelay"), {FakeNativeCore::Answer::of(42)});
        core->script(QStringLiteral("getConnectedServerDelay"), {FakeNativeCore::Answer::of(17)});
        VardelVless facade([](const VlessStatus &) {});
        awaitValue(facade.startVless(QString::fromUtf8(kFacadeConfig)));
        QCOMPARE(awaitValue(facade.getServerDelay(QString::fromUtf8(kFacadeConfig), QStringLiteral("https://a.example/generate_204"))), 42);
        QCOMPARE(awaitValue(facade.getConnectedServerDelay(QStringLiteral("https://b.example/generate_204"))), 17);
        awaitValue(facade.stopVless());

        const Json start = core->arguments(QStringLiteral("startVless")).front();
        QStringList keys;
        // The keys are gathered in stored order and compared as a list, so their order counts too.
        for (const auto &[key, value] : start.items())
            keys << QString::fromStdString(key);
        QCOMPARE(keys, (QStringList{"remark", "config", "blocked_apps", "bypass_subnets", "proxy_only",
                                    "notificationDisconnectButtonName"}));
        // startVless was given nothing but the configuration, so the remark, the button text and
        // the values below are its defaults.
        QCOMPARE(start["remark"], Json("Velinor БС"));
        QCOMPARE(start["notificationDisconnectButtonName"], Json("ОТКЛЮЧИТЬ"));
        // Options that were not given are sent as null under their keys rather than left out; the
        // key list above expects them.
        QVERIFY(start["blocked_apps"].is_null() && start["bypass_subnets"].is_null());
        QCOMPARE(start["proxy_only"], Json(false));
        const QString sent = QString::fromStdString(start["config"].get<std::string>());
        // The source has blanks in its layout alone, so finding none here shows that the text was
        // decoded and written again compactly.
        QVERIFY(!sent.contains(QLatin1String(" ")) && !sent.contains(QLatin1String("\n")));
        QVERIFY(!sent.contains(QLatin1Char(' ')) && !sent.contains(QLatin1Char('\n')));
        QCOMPARE(sent, VardelVless::_normalizeConfigString(QString::fromUtf8(kFacadeConfig)));

        const Json probe = core->arguments(QStringLiteral("getServerDelay")).front();
        // Adjacent literals join into one, so this is the URL given to the probe. Its
        // configuration must equal the text that startVless sent, which ties both methods to the
        // same normalising.
        const Json expectedProbe = {{"config", sent.toStdString()}, {"url", "https:" "//a.example/generate_204"}};
        QCOMPARE(probe.dump(), expectedProbe.dump());
        const Json expectedConnected = {{"url", "https:" "//b.example/generate_204"}};
        QCOMPARE(core->arguments(QStringLiteral("getConnectedServerDelay")).front().dump(), expectedConnected.dump());
        // A call without arguments carries null, not an empty map.
        QVERIFY(core->arguments(QStringLiteral("stopVless")).front().is_null());
    }

    void invalidConfigurationsAreRefusedBeforeSending_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("message");
        // The three rows fail at different stages: a decoded object without outbounds, text that
        // does not decode, and JSON whose top level is not an object.
        QTest::newRow("empty outbounds") << R"({"outbounds": []})" << "Xray config must contain at least one outbound";
        QTest::newRow("not json") << "<html>" << "The provided string is not valid JSON";
        QTest::newRow("a list") << "[]" << "Xray config must be a JSON object";
    }

    void invalidConfigurationsAreRefusedBeforeSending()
    {
        QFETCH(QString, config);
        QFETCH(QString, message);
        const auto core = FakeNativeCore::install();
        VardelVless facade([](const VlessStatus &) {});
        // A braced list in a range-for needs one element type. The delay probe yields a number, so
        // a coroutine lambda drops it and gives a plain QCoro::Task<>. The lambda is a temporary
        // that holds the captures, so it must be awaited within this same expression.
        for (auto outcome : {awaitOutcome(facade.startVless(config)),
                             awaitOutcome([&]() -> QCoro::Task<> {
                                 co_await facade.getServerDelay(config, QStringLiteral("https://a.example/"));
                             }())}) {
            QVERIFY(outcome.failed());
            try {
                // Rethrowing the stored error lets the catch choose by type; an error of another
                // type would escape the test.
                std::rethrow_exception(outcome.error);
            } catch (const VlessArgumentError &error) {
                QCOMPARE(error.message(), message);
            }
        }
        // Neither method reached the core, and building the facade makes no call by itself.
        QVERIFY(core->calls.isEmpty());
    }

    void delayAnswersMustBeIntegers_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("null") << "null";
        // Digits in text are refused here, although a status event reads "12" as 12.
        QTest::newRow("text") << R"("12")";
        QTest::newRow("real") << "12.5";
        // This is 2 to the power of 32, which would wrap to 0 in a 32-bit integer; it has to be an
        // error instead.
        QTest::newRow("too large") << "4294967296";
    }

    void delayAnswersMustBeIntegers()
    {
        QFETCH(QString, answer);
        const auto core = FakeNativeCore::install();
        core->script(QStringLiteral("getConnectedServerDelay"),
                     {FakeNativeCore::Answer::of(Json::parse(answer.toStdString()))});
        VardelVless facade([](const VlessStatus &) {});
        const auto outcome = awaitOutcome(facade.getConnectedServerDelay(QStringLiteral("https://a.example/")));
        QVERIFY(outcome.failed());
        QVERIFY_THROWS_EXCEPTION(VlessTypeError, std::rethrow_exception(outcome.error));
    }

    void coreErrorsPassUnchanged()
    {
        const auto core = FakeNativeCore::install();
        core->script(QStringLiteral("stopVless"),
                     {FakeNativeCore::Answer::failing(QStringLiteral("XRAY_NOT_FOUND"), QStringLiteral("Xray core not found"))});
        VardelVless facade([](const VlessStatus &) {});
        const auto outcome = awaitOutcome(facade.stopVless());
        try {
            std::rethrow_exception(outcome.error);
        } catch (const PlatformException &error) {
            // The core's own error arrives with its type, code and message intact, where an
            // unusable answer becomes a VlessTypeError and a bad configuration a
            // VlessArgumentError.
            QCOMPARE(error.code(), QStringLiteral("XRAY_NOT_FOUND"));
            QCOMPARE(error.message(), QStringLiteral("Xray core not found"));
        }

        // The same facade object now fails differently, so the core must be looked up at the time
        // of the call and not kept from construction.
        native_core::install(nullptr);
        const auto missing = awaitOutcome(facade.stopVless());
        QVERIFY_THROWS_EXCEPTION(MissingPluginException, std::rethrow_exception(missing.error));
    }

    void shareLinkDetection_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("single");
        QTest::newRow("vless") << "vless://id@a.example:443?type=tcp#x" << true;
        // Detection ignores the case of the scheme, but parse does not: the last check of the next
        // test expects such a link to be refused.
        QTest::newRow("upper-case scheme") << "VLESS://id@a.example:443" << true;
        QTest::newRow("hy2") << "hy2://pw@a.example:443" << true;
        // A separator with no scheme name before it does not make a link.
        QTest::newRow("starts with ://") << "://a.example" << false;
        QTest::newRow("two lines") << "vless://a@b:1\nvless://c@d:2" << false;
        // A line break disqualifies the text even at its very end, with nothing after it.
        QTest::newRow("carriage return") << "vless://a@b:1\r" << false;
        QTest::newRow("http") << "https://a.example/sub" << false;
        QTest::newRow("no scheme") << "just text" << false;
    }

    void shareLinkDetection()
    {
        QFETCH(QString, text);
        QFETCH(bool, single);
        QCOMPARE(VardelVless::_isSingleShareLink(text), single);
    }

    void parseTrimsLinksAndHandsTextsToTheSubscriptionParser()
    {
        const QString link = QStringLiteral("vless://3f1c2b8e-5d4a-4c6b-9e7f-1a2b3c4d5e6f@a.example:443?type=ws&path=%2Fws#one");
        QCOMPARE(VardelVless::parse(QStringLiteral("  ") + link + QStringLiteral(" \n"))->address(), QStringLiteral("a.example"));
        // replace works in place, so it is given a copy and link stays as it was. With two links
        // in the text, the result is the first entry, a.example.
        const QString two = link + QStringLiteral("\n") + QString(link).replace(QLatin1String("a.example"), QLatin1String("b.example"));
        QCOMPARE(VardelVless::parse(two)->address(), QStringLiteral("a.example"));
        try {
            // The text counts as a single share link, so it is refused as a bad URL.
            VardelVless::parse(QString(link).replace(QLatin1String("vless://"), QLatin1String("VLESS://")));
            QFAIL("an upper-case scheme was read");
        } catch (const VlessArgumentError &error) {
            QCOMPARE(error.message(), QStringLiteral("url is invalid"));
        }
    }
};

VELINOR_TEST_GUILESS(TstVardelVlessFacade)
#include "tst_vardel_vless_facade.moc"
