/*
 * Drives the AI chat screen through its widgets against a scripted in-process backend and checks
 * what is shown, what is sent and what is stored. A typical test builds an AiChatBackend, scripts
 * the chat reply, shows the screen, then types, clicks or drops files and spins the event loop
 * until isLoading() falls. Where timing matters, the reply holds back its later parts until a flag
 * or set shared with the test lets them go, so a test can act at a known point in the stream.
 * Stored conversations go through ChatStorageService, and tests that begin with a history must
 * save it before the screen is built.
 */
#include "core/clock.h"
#include "screens/ai/ai_chat_screen.h"
#include "screens/ai/ai_chat_widgets.h"
#include "services/auth_session_storage.h"
#include "services/chat_storage_service.h"
#include "services/diagnostic_log_service.h"
#include "services/storage_service.h"
#include "support/account_backend.h"
#include "support/ai_chat_stream.h"
#include "support/test_runner.h"
#include "support/await.h"
#include "support/widget_checks.h"
#include "widgets/bottom_sheet.h"

#include <QApplication>
#include <QBuffer>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QDir>
#include <QFile>
#include <QFloat16> // QCOMPARE on Json values needs the type
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QUrl>

using namespace std::chrono_literals;

namespace {

const QString kAiChatPath = QStringLiteral("/api/ai/chat");

// A backend with the account side and two models, the second of them "pro".
struct AiChatBackend {
    // Declared before the account, because members are built in declaration order and the account
    // takes the home in its initializer. Destruction runs the other way, so the home outlives the
    // account.
    BackendTestHome home;
    AccountBackend account{home};
    // Needs a server to exist: the pointer is dereferenced without a check.
    FakeBackend &server() { return *account.server; }

    AiChatBackend()
    {
        // Leaves the object usable for account.isRunning(), so a test can report a backend that
        // did not start instead of crashing here.
        if (!account.server)
            return;
        // "mini" carries the default flag and becomes the selected model; the two tiers become the
        // two groups of the model sheet.
        account.server->script("GET", QStringLiteral("/api/ai/models"),
                               {FakeReply::json({{"models", Json::array({
                                   {{"id", "mini"}, {"name", "Velinor Mini"}, {"description", "Быстрые ответы"},
                                    {"default", true}, {"tier", "free"}},
                                   {{"id", "pro-1"}, {"name", "Velinor Pro"}, {"description", "Подробные ответы"},
                                    {"tier", "pro"}},
                               })}})});
    }
    // The parts are pieces of the byte stream, not events: one part may hold half an event or
    // several of them. An event here is one "data: " line ended by a line feed.
    void answer(const QList<QByteArray> &parts, std::chrono::milliseconds gap = 20ms)
    {
        server().script("POST", kAiChatPath, {FakeReply::stream(parts, gap)});
    }
    // Call it once a chat request has arrived; last() on an empty list is not allowed.
    Json lastRequest() { return server().requests(kAiChatPath).last().json(); }
};

// The screen in a window of its own, shown.
struct AiShownChat {
    // Has no parent, so the screen is its own window. The window() calls in aiVisible() and
    // aiSnackText() therefore lead back to it.
    AiChatScreen screen;
    explicit AiShownChat(QSize size = QSize(900, 680))
    {
        screen.resize(size);
        screen.show();
    }
};

// Looks through the whole tree below root by object name and gives null when nothing matches, or
// when the match is not a T. Tests that use the result directly rely on the widget being there.
template<typename T = QWidget>
T *aiChild(const QWidget *root, const QString &name)
{
    return root->findChild<T *>(name);
}

// isVisibleTo() ignores whether the window itself is shown, so that is asked separately. A widget
// that does not exist counts as not visible, so a negated check passes both for a hidden widget
// and for one that was not built.
bool aiVisible(const QWidget *root, const QString &name)
{
    const QWidget *widget = aiChild(root, name);
    return widget && widget->isVisibleTo(root->window()) && root->window()->isVisible();
}

QString aiLastText(const AiChatScreen &screen)
{
    const auto session = screen.currentSession();
    return session && !session->messages.isEmpty() ? session->messages.last().text : QStringLiteral("<none>");
}

// Goes through the key press and not a direct call, so the screen's own Return handling is under
// test. The new text replaces any draft, and it stays in the field when the screen refuses the
// send.
void aiTypeAndSend(AiChatScreen &screen, const QString &text)
{
    auto *input = aiChild<QPlainTextEdit>(&screen, QStringLiteral("ai-input"));
    input->setPlainText(text);
    input->setFocus();
    QTest::keyClick(input, Qt::Key_Return);
}

// Gives an empty string when there is no snack bar, which lets a test compare against QString() to
// show that nothing was reported.
QString aiSnackText(const QWidget &screen)
{
    const auto *snack = screen.window()->findChild<QLabel *>(QStringLiteral("snackBar"));
    return snack ? snack->text() : QString();
}

// Sends a drop of these files onto the screen.
void aiDropFiles(AiChatScreen &screen, const QStringList &paths)
{
    // Lives on this stack frame while both events point at it. That is enough because sendEvent()
    // delivers before it returns.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    data.setUrls(urls);
    const QPointF at(screen.width() / 2.0, screen.height() / 2.0);
    // A drop is preceded by an enter, as in a real drag; the enter is also what sets isDragging(),
    // so tests can check that the drop resets it.
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&screen, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&screen, &drop);
}

QString writeAiFile(const QTemporaryDir &dir, const QString &name, const QByteArray &bytes)
{
    const QString path = dir.filePath(name);
    // Opening for writing creates the file even when there are no bytes, which the empty-file
    // cases need. The data is flushed when the object goes out of scope at the return, so the
    // caller gets the path of a finished file.
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return path;
}

// fileDrops() also writes these bytes under .png names and expects them to be accepted, so the
// picture's real format need not match its suffix.
QByteArray aiJpeg()
{
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(0x33, 0x99, 0xcc));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}

bool saveAiShot(QWidget &widget, const QString &name)
{
    const QString dir = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    return widget.grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// A stored conversation.
ChatSession aiStoredChat(const QString &id, const QString &title, int minutes, int messages)
{
    ChatSession session;
    session.id = id;
    session.title = title;
    // Counts in microseconds: the local start time in milliseconds plus 60'000 for each minute,
    // all times 1000. With minutes = 2 the session is 120'000'000 microseconds after the base
    // time. Different minutes give the sessions a definite age order, which the side panel test
    // relies on.
    session.createdAtMicros = (QDateTime(QDate(2026, 3, 1), QTime(9, 0)).toMSecsSinceEpoch() + minutes * 60'000LL) * 1000;
    // Even positions are the user's and odd ones the assistant's, so a chat with an even number of
    // messages ends in an answer.
    for (int i = 0; i < messages; ++i)
        session.messages << ChatMessage{i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                        QStringLiteral("Сообщение %1").arg(i + 1), {}, std::nullopt};
    return session;
}

} // namespace

class TstAiChatScreen : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { Clock::resetForTesting(); }
    void cleanup()
    {
        Clock::resetForTesting();
        // A sheet left open by a test that stopped early would otherwise still be there for the
        // next one. topLevelWidgets() returns a list of its own, and deleteLater() leaves the
        // removal to the event loop, so the walk is not disturbed.
        for (QWidget *top : QApplication::topLevelWidgets())
            if (qobject_cast<BottomSheet *>(top))
                top->deleteLater();
    }

    void emptyStateAndModelSheet()
    {
        AiChatBackend backend;
        QVERIFY(backend.account.isRunning());
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        QCOMPARE(aiChild<QLabel>(&screen, "ai-title")->text(), QStringLiteral("AI Ассистент"));
        // These three hold before any reply has come, so they are checked without waiting.
        QVERIFY(aiVisible(&screen, "ai-empty"));
        QVERIFY(!aiVisible(&screen, "ai-clear"));
        QVERIFY(!aiVisible(&screen, "ai-image-badge"));
        // The model list arrives over the network after the screen is shown; the selected id and
        // the chip text mean something only from here on.
        QTRY_COMPARE(screen.models().size(), 2);
        QCOMPARE(screen.selectedModelId(), QStringLiteral("mini"));
        QVERIFY(aiChild<QPushButton>(&screen, "ai-model-chip")->text().startsWith(QStringLiteral("Velinor Mini")));
        for (int n = 0; n < 4; ++n)
            QVERIFY(aiVisible(&screen, QStringLiteral("ai-quick-%1").arg(n)));
        QCOMPARE(aiChild<QPushButton>(&screen, "ai-quick-1")->text(), QStringLiteral("🎨 Нарисуй картинку"));

        QTest::mouseClick(aiChild<QPushButton>(&screen, "ai-model-chip"), Qt::LeftButton);
        QVERIFY(screen.modelSheet());
        QWidget *sheet = screen.modelSheet();
        QVERIFY(aiChild(sheet, "ai-group-free"));
        QVERIFY(aiChild(sheet, "ai-group-pro"));
        QWidget *proTile = aiChild(sheet, "ai-model-pro-1");
        QVERIFY(proTile);
        QVERIFY(aiChild(proTile, "ai-pro-chip"));
        // The mark sits inside the tile of the model selected at the time, which is still "mini".
        QVERIFY(aiChild(aiChild(sheet, "ai-model-mini"), "ai-model-chosen"));
        QTest::mouseClick(proTile, Qt::LeftButton);
        // The choice counts at once, while the sheet may take a few turns of the event loop to go;
        // hence the plain compare here and the retry on the next check.
        QCOMPARE(screen.selectedModelId(), QStringLiteral("pro-1"));
        QTRY_VERIFY(!screen.modelSheet());
        QVERIFY(aiChild<QPushButton>(&screen, "ai-model-chip")->text().startsWith(QStringLiteral("Velinor Pro")));
    }

    void noModelsKeepTheDefault()
    {
        AiChatBackend backend;
        // Scripted before the screen is built, so that its first request for the models already
        // meets the error instead of the list from the constructor.
        backend.server().script("GET", QStringLiteral("/api/ai/models"), {FakeReply::error(500)});
        // No "[DONE]" follows: the plain end of the stream finishes an answer too.
        backend.answer({"data: {\"text\":\"ok\"}\n"});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        // Shows that the request was really made, as the fallback chip text alone could also be
        // what the screen starts with.
        QTRY_VERIFY(backend.server().count(QStringLiteral("/api/ai/models")) > 0);
        QTRY_VERIFY(aiChild<QPushButton>(&screen, "ai-model-chip")->text().startsWith(QStringLiteral("AI ")));
        QTest::mouseClick(aiChild<QPushButton>(&screen, "ai-model-chip"), Qt::LeftButton);
        QVERIFY(!screen.modelSheet()); // nothing to choose from
        aiTypeAndSend(screen, QStringLiteral("hi"));
        QTRY_VERIFY(!screen.isLoading());
        // The request names a model even though no list was ever received.
        QCOMPARE(backend.lastRequest()["model"], Json("gpt-5-nano"));
    }

    // The answer grows chunk by chunk; while it streams the screen says so.
    void answerStreams()
    {
        AiChatBackend backend;
        // The first event once the waiting screen has been checked, the
        // second once the first has been seen.
        const auto stage = std::make_shared<int>(0);
        // The first event is cut inside its JSON string, so part 0 alone shows nothing and the
        // screen has to join it with part 1 before it can read "Привет".
        FakeReply reply = FakeReply::stream({"data: {\"text\":\"Пр", "ивет\"}\n", "data: {\"text\":\", мир\"}\n",
                                             "data: [DONE]\n"},
                                            20ms);
        reply.streamHeldFrom = 1;
        // Part 1 waits for stage 1 and part 2 for stage 2. The "[DONE]" part has index 3, which
        // min() brings down to 2, so it follows the second text without a stage of its own.
        reply.streamGoes = [stage](qsizetype part) { return *stage >= std::min<qsizetype>(part, 2); };
        backend.server().script("POST", kAiChatPath, {reply});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        QTRY_COMPARE(screen.models().size(), 2);
        QStringList seen;
        // The state may change without the text changing, so a text is noted only when it differs
        // from the one before.
        connect(&screen, &AiChatScreen::stateChanged, &screen, [&screen, &seen] {
            if (seen.isEmpty() || seen.last() != aiLastText(screen))
                seen << aiLastText(screen);
        });

        auto *input = aiChild<QPlainTextEdit>(&screen, "ai-input");
        input->setPlainText(QStringLiteral("Скажи"));
        // setPlainText() leaves the cursor at the start, and the line break would otherwise land
        // in front of the word.
        input->moveCursor(QTextCursor::End);
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier); // a line break, not a send
        QCOMPARE(input->toPlainText(), QStringLiteral("Скажи\n"));
        QCOMPARE(backend.server().count(kAiChatPath), 0);
        // The two trailing spaces are there to be trimmed: the request further down has to carry
        // "Скажи\nпривет" without them.
        input->insertPlainText(QStringLiteral("привет  "));
        QTest::keyClick(input, Qt::Key_Return);

        QVERIFY(screen.isLoading());
        QVERIFY(input->toPlainText().isEmpty());
        auto *send = aiChild<QAbstractButton>(&screen, "ai-send");
        QVERIFY(!send->isEnabled());
        QCOMPARE(send->property("glyph").toString(), QStringLiteral("hourglass_empty"));
        QVERIFY(aiVisible(&screen, "ai-typing-label"));
        QCOMPARE(aiChild<QLabel>(&screen, "ai-typing-label")->text(), QStringLiteral("Печатает..."));
        QVERIFY(aiVisible(&screen, "ai-header-busy"));
        QTRY_VERIFY(aiVisible(&screen, "ai-typing")); // the dots in the empty answer
        // Gives -1 when the indicator is not there, which keeps a missing widget apart from one
        // whose dots stand still.
        auto runningDots = [&screen] {
            auto *dots = dynamic_cast<ai_chat_ui::TypingIndicator *>(aiChild(&screen, "ai-typing"));
            return dots ? dots->runningDots() : -1;
        };
        QTRY_COMPARE(runningDots(), 3);
        // The title is the question on one line: the line break has become a space and the
        // trailing spaces are gone.
        QCOMPARE(screen.currentSession()->title, QStringLiteral("Скажи привет"));
        QCOMPARE(StorageService::read(ChatStorageService::kActiveIdKey), std::optional<QString>(screen.currentSession()->id));
        QVERIFY(StorageService::read(ChatStorageService::kSessionsKey).value_or(QString()).isEmpty()); // stored at the end

        // A second send while loading does nothing.
        input->setPlainText(QStringLiteral("ещё"));
        QTest::keyClick(input, Qt::Key_Return);
        // The draft must survive the refused send; a cleared field would mean that the user's text
        // was lost.
        QCOMPARE(input->toPlainText(), QStringLiteral("ещё"));

        *stage = 1;
        QTRY_COMPARE(aiLastText(screen), QStringLiteral("Привет"));
        QVERIFY(screen.isLoading());
        // The dots stand in for an empty answer and go as soon as it has text, although the screen
        // is still loading.
        QVERIFY(!aiChild(&screen, "ai-typing"));
        *stage = 2;
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(aiLastText(screen), QStringLiteral("Привет, мир"));
        // Entries from before the answer existed are left out by starting at the first empty text.
        // A null QString equals "", so indexOf() finds the blank answer.
        QCOMPARE(seen.mid(seen.indexOf(QString())), QStringList({"", "Привет", "Привет, мир"}));
        QVERIFY(send->isEnabled());
        QCOMPARE(send->property("glyph").toString(), QStringLiteral("send"));
        QVERIFY(!aiVisible(&screen, "ai-typing-label"));
        QVERIFY(aiVisible(&screen, "ai-clear"));

        const Json request = backend.lastRequest();
        // The whole object is compared, so a surplus key fails the test as well: a send without an
        // attachment has no "user_image".
        QCOMPARE(request, (Json{{"messages", Json::array({{{"role", "user"}, {"text", "Скажи\nпривет"}}})},
                                {"model", "mini"}}));
        // Read without a retry: once isLoading() has fallen, a load must already see the finished
        // answer.
        const QList<ChatSession> stored = awaitValue(ChatStorageService::loadSessions());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().messages.size(), 2);
        QCOMPARE(stored.first().messages.last().text, QStringLiteral("Привет, мир"));

        // The next request carries the whole conversation, the answer included.
        backend.answer({"data: {\"text\":\"2\"}\n"});
        // Sends its own text, not the "ещё" still lying in the input. The conversation then counts
        // question, answer and new question, which makes the three messages expected below.
        screen._sendQuick(QStringLiteral("Посоветуй интересную игру"));
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(backend.lastRequest()["messages"].size(), 3u);
        QCOMPARE(backend.lastRequest()["messages"][1], (Json{{"role", "assistant"}, {"text", "Привет, мир"}}));
    }

    void failures_data()
    {
        QTest::addColumn<FakeReply>("reply");
        QTest::addColumn<QString>("text"); // the whole answer, or a prefix ending in "…"
        const QString failure = QStringLiteral("❌ Ошибка подключения: ");
        // The trailing "…80" asks for exactly 80 characters after the prefix, which means the
        // failure text was long enough to be cut. A bare "…" asks for some text of at most 80.
        QTest::newRow("HTTP 500") << FakeReply::error(500, "boom") << failure + "…80";
        QTest::newRow("HTTP 401") << FakeReply::error(401, "unauthorized") << failure + "…";
        QTest::newRow("empty stream") << FakeReply::stream({}, 10ms)
                                      << "🤔 Не удалось получить ответ. Попробуйте ещё раз.";
        QTest::newRow("only done") << FakeReply::stream({"data: [DONE]\n"}, 10ms)
                                   << "🤔 Не удалось получить ответ. Попробуйте ещё раз.";
        // Neither the unreadable lines nor a "text" that is a number break the answer off. They
        // add nothing, so the row ends like an empty stream.
        QTest::newRow("garbage") << FakeReply::stream({"\x01\x02 garbage\n{]\n", "data: {\"text\":7}\n"}, 10ms)
                                 << "🤔 Не удалось получить ответ. Попробуйте ещё раз.";
        // The "a" has already arrived when the bad bytes come; the failure text takes its place
        // and is not appended to it.
        QTest::newRow("invalid utf-8") << FakeReply::stream({"data: {\"text\":\"a\"}\n", "data: \xff\xfe\n"}, 10ms)
                                       << failure + "The answer stream is not valid UTF-8";
        // Both events are complete, yet a connection that breaks off makes the answer a failure
        // and the received text is replaced.
        QTest::newRow("dropped mid-answer")
            << FakeReply::truncated("data: {\"text\":\"начало\"}\ndata: {\"text\":\" и конец\"}\n", "text/event-stream")
            << failure + "…";
        QTest::newRow("error event") << FakeReply::stream({"data: {\"text\":\"x\"}\n", "data: {\"error\":\"e\"}\n"}, 10ms)
                                     << "❌ e";
        // A picture without text is a full answer, so the text stays empty and the "try again"
        // message must not appear.
        QTest::newRow("image only") << FakeReply::stream({"data: {\"image\":\"" + ai_chat_stream::pictureBase64() + "\"}\n"}, 10ms)
                                    << "";
    }
    void failures()
    {
        QFETCH(FakeReply, reply);
        QFETCH(QString, text);
        AiChatBackend backend;
        backend.server().script("POST", kAiChatPath, {reply});
        // Refuses the token refresh too, so an attempt to renew the session after the 401 row's
        // reply cannot turn that row into a success.
        backend.server().script("POST", QStringLiteral("/api/auth/device/refresh"), {FakeReply::error(401)});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        aiTypeAndSend(screen, QStringLiteral("Вопрос"));
        // Longer than the five seconds QTRY_VERIFY allows by default, as a row may take more than
        // one request.
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isLoading(), 15000);
        const QString answer = aiLastText(screen);
        if (text.endsWith(QStringLiteral("…80"))) {
            // Takes off the three characters "…", "8" and "0", which leaves the fixed prefix.
            const QString prefix = text.chopped(3);
            QVERIFY2(answer.startsWith(prefix), qPrintable(answer));
            QCOMPARE(answer.size() - prefix.size(), 80); // the failure text, cut
        } else if (text.endsWith(QStringLiteral("…"))) {
            QVERIFY2(answer.startsWith(text.chopped(1)) && answer.size() > text.size(), qPrintable(answer));
            // The expected text holds one "…" beyond the prefix, so adding 1 to the difference
            // gives the length of the failure text alone.
            QVERIFY(answer.size() - text.size() + 1 <= 80);
        } else {
            QCOMPARE(answer, text);
        }
        QCOMPARE(screen.currentSession()->messages.size(), 2);
        // The history survives: the conversation is stored.
        QTRY_COMPARE(awaitValue(ChatStorageService::loadSessions()).size(), 1);
    }

    void failureTextIsCutAt80()
    {
        const QString prefix = QStringLiteral("❌ Ошибка подключения: ");
        // The limit is inclusive: 80 characters pass unchanged and the 81st is dropped, with no
        // mark to show the cut.
        QCOMPARE(AiChatScreen::failureText(QString(80, QLatin1Char('x'))), prefix + QString(80, QLatin1Char('x')));
        QCOMPARE(AiChatScreen::failureText(QString(81, QLatin1Char('x'))), prefix + QString(80, QLatin1Char('x')));
    }

    // Cleared while the answer streams: the later updates and the end texts are skipped.
    void clearingMidAnswerSkipsLaterUpdates()
    {
        AiChatBackend backend;
        // The rest of the answer comes once the chat has been cleared.
        const auto cleared = std::make_shared<bool>(false);
        FakeReply reply = FakeReply::stream({"data: {\"text\":\"one\"}\n",
                                             "data: {\"text\":\" two\",\"image_remaining\":4}\n",
                                             "data: {\"image_remaining\":3}\n"},
                                            20ms);
        // Part 0 goes at once and brings "one"; the other two wait for the flag.
        reply.streamHeldFrom = 1;
        reply.streamGoes = [cleared](qsizetype) { return *cleared; };
        backend.server().script("POST", kAiChatPath, {reply});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        aiTypeAndSend(screen, QStringLiteral("Вопрос"));
        QTRY_COMPARE(aiLastText(screen), QStringLiteral("one"));
        // The click clears the chat before it returns, so when the flag is set on the next line
        // the rest of the stream can only meet an empty conversation.
        QTest::mouseClick(aiChild<QToolButton>(&screen, "ai-clear"), Qt::LeftButton);
        *cleared = true;
        QVERIFY(screen.currentSession()->messages.isEmpty());
        QCOMPARE(screen.currentSession()->title, QStringLiteral("Вопрос")); // the title stays
        QTRY_VERIFY(!screen.isLoading());
        QVERIFY(screen.currentSession()->messages.isEmpty());
        // The event whose text was skipped ends there; a later event still counts.
        QCOMPARE(screen.imageRemaining(), std::optional<qint64>(3));
        QVERIFY(aiVisible(&screen, "ai-empty"));
        QTRY_VERIFY(awaitValue(ChatStorageService::loadSessions()).value(0).messages.isEmpty());
    }

    // Closed while the answer streams: the answer is kept as it stood.
    void closingMidAnswerKeepsTheAnswerSoFar()
    {
        AiChatBackend backend;
        // The rest of the answer comes once the screen has been closed.
        const auto closed = std::make_shared<bool>(false);
        FakeReply reply = FakeReply::stream({"data: {\"text\":\"Начало\"}\n", "data: {\"text\":\" и конец\"}\n"}, 20ms);
        reply.streamHeldFrom = 1;
        reply.streamGoes = [closed](qsizetype) { return *closed; };
        backend.server().script("POST", kAiChatPath, {reply});
        // Held by pointer so that the test can destroy the window in the middle of the answer.
        auto shown = std::make_unique<AiShownChat>();
        aiTypeAndSend(shown->screen, QStringLiteral("Вопрос"));
        QTRY_COMPARE(aiLastText(shown->screen), QStringLiteral("Начало"));
        // Only the screen and the answer in flight hold the conversation: it
        // is let go once the rest of the reply has been read to its end.
        const std::weak_ptr<ChatSession> conversation = shown->screen.currentSession();
        // The screen is gone before the flag lets the second part out, so " и конец" cannot reach
        // the stored answer by way of the screen.
        shown.reset();
        *closed = true;
        QTRY_VERIFY_WITH_TIMEOUT(conversation.expired(), 20000);
        const QList<ChatSession> stored = awaitValue(ChatStorageService::loadSessions());
        QCOMPARE(stored.size(), 1);
        QCOMPARE(stored.first().messages.size(), 2);
        QCOMPARE(stored.first().messages.last().text, QStringLiteral("Начало"));
    }

    // The user opens another conversation while an answer streams: the answer
    // is finished and stored in the conversation it belongs to.
    void switchingMidAnswerStoresItInItsOwnSession_data()
    {
        QTest::addColumn<QString>("switchAt"); // the answer shown when the user switches
        QTest::addColumn<bool>("toNewChat");
        QTest::newRow("waiting for the reply") << QString() << false;
        QTest::newRow("after the first event") << QStringLiteral("Привет") << false;
        // This text arrives in the same part as "[DONE]", so the switch happens inside the
        // screen's own signal, with the rest of the chunk still to be worked through.
        QTest::newRow("in the chunk that ends it") << QStringLiteral("Привет, мир") << false;
        QTest::newRow("to a new chat, waiting") << QString() << true;
        QTest::newRow("to a new chat, mid-answer") << QStringLiteral("Привет") << true;
    }
    void switchingMidAnswerStoresItInItsOwnSession()
    {
        QFETCH(QString, switchAt);
        QFETCH(bool, toNewChat);
        AiChatBackend backend;
        // Each part goes once the screen has shown the text before it, so every
        // event is read on its own.
        const QStringList texts{QStringLiteral("Привет"), QStringLiteral("Привет, мир")};
        // Shared, because the reply keeps its own copy of the lambda and both sides must see the
        // same set.
        const auto shownTexts = std::make_shared<QSet<QString>>();
        // The third part comes after "[DONE]"; its text must not show up in the screen or in the
        // store.
        FakeReply reply = FakeReply::stream({"data: {\"text\":\"Привет\"}\n",
                                             "data: {\"text\":\", мир\"}\ndata: [DONE]\n",
                                             "data: {\"text\":\" и ещё\"}\n"},
                                            20ms);
        reply.streamHeldFrom = 1;
        // Part 1 waits for "Привет" and part 2 for "Привет, мир". The index part - 1 is valid for
        // just these two, which is why holding starts at part 1.
        reply.streamGoes = [shownTexts, texts](qsizetype part) { return shownTexts->contains(texts.at(part - 1)); };
        backend.server().script("POST", kAiChatPath, {reply});
        // Session 2 starts without messages, so anything found in it later must have strayed in
        // from the running answer.
        awaitValue(ChatStorageService::saveSessions({aiStoredChat("1", "Первый", 1, 2), aiStoredChat("2", "Второй", 2, 0)}));
        awaitValue(ChatStorageService::setActiveSessionId(QStringLiteral("1")));
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        QTRY_COMPARE(screen.sessions().size(), 2);
        QCOMPARE(screen.currentSession()->id, QStringLiteral("1"));

        bool switched = false;
        auto switchAway = [&] {
            // Set before the switch, since switching may itself emit stateChanged and the handler
            // below would then switch a second time.
            switched = true;
            if (toNewChat)
                screen._createNewChat();
            else
                for (const auto &session : screen.sessions())
                    if (session->id == QStringLiteral("2")) {
                        screen._switchToSession(session);
                        break;
                    }
        };
        aiTypeAndSend(screen, QStringLiteral("Вопрос"));
        // Keeps hold of the conversation being answered, so its text can be followed after the
        // screen has moved to another. It has four messages: two stored ones, the question and the
        // blank answer.
        const auto answering = screen.currentSession();
        QCOMPARE(answering->messages.size(), 4);
        // The waiting rows switch before the handler is connected; for them the handler just
        // records the texts and lets the parts go.
        if (switchAt.isEmpty())
            switchAway();
        connect(&screen, &AiChatScreen::stateChanged, &screen, [&] {
            const QString text = answering->messages.last().text;
            if (!switched && text == switchAt)
                switchAway();
            // Comes after the switch on purpose: this insert releases the next part, which must
            // find the screen already in the other conversation.
            shownTexts->insert(text);
        });
        QTRY_VERIFY(!screen.isLoading());
        QVERIFY(switched);
        QVERIFY(screen.currentSession() != answering);
        // Followed through the kept pointer: the answer has to grow to its end although its
        // conversation is no longer the open one.
        QCOMPARE(answering->messages.last().text, QStringLiteral("Привет, мир"));

        const QList<ChatSession> stored = awaitValue(ChatStorageService::loadSessions());
        // A new chat adds a third conversation to the two saved ones, and it is stored although it
        // has no messages.
        QCOMPARE(stored.size(), toNewChat ? 3 : 2);
        for (const ChatSession &session : stored) {
            if (session.id == QStringLiteral("1")) {
                QCOMPARE(session.messages.size(), 4);
                QCOMPARE(session.messages.last().text, QStringLiteral("Привет, мир"));
            } else {
                QVERIFY(session.messages.isEmpty()); // the other conversation is untouched
            }
        }
        // Storing the finished answer must not make its own conversation the active one again.
        QCOMPARE(StorageService::read(ChatStorageService::kActiveIdKey), std::optional<QString>(screen.currentSession()->id));
    }

    // "[DONE]" ends the answer wherever the network cuts the stream.
    void doneEndsTheAnswerWhereverTheStreamIsCut()
    {
        const QByteArray stream = "data: {\"text\":\"A\"}\ndata: [DONE]\ndata: {\"text\":\"B\"}\n";
        QList<QList<QByteArray>> cuts;
        // Runs up to and including the full length, so the first and the last cut have one empty
        // part. The stream has 51 bytes, which gives 52 cuts in two.
        for (qsizetype at = 0; at <= stream.size(); ++at)
            cuts << QList<QByteArray>{stream.left(at), stream.mid(at)};
        QList<QByteArray> bytes;
        // One more case with each byte in a part of its own, so every marker and line end is
        // split.
        for (char c : stream)
            bytes << QByteArray(1, c);
        cuts << bytes;

        AiChatBackend backend;
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        // All cuts run in one screen and one conversation, so leftovers of one stream in the
        // reader would show up in the next answer.
        for (const QList<QByteArray> &parts : cuts) {
            backend.answer(parts, 1ms);
            aiTypeAndSend(screen, QStringLiteral("Вопрос"));
            // The send has to start loading at once; otherwise the wait on the next line would
            // pass before the answer began.
            QVERIFY(screen.isLoading());
            QTRY_VERIFY(!screen.isLoading());
            // "AB" would mean that the marker was missed, and the message says how long the first
            // part was.
            QVERIFY2(aiLastText(screen) == QStringLiteral("A"),
                     qPrintable(QStringLiteral("first part %1 bytes: %2").arg(parts.first().size()).arg(aiLastText(screen))));
        }
    }

    // A history the store cannot write is reported in the diagnostic log.
    void failedSaveReachesTheLog()
    {
        AiChatBackend backend;
        backend.answer({"data: {\"text\":\"ok\"}\n"});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        // Lets the screen finish loading the models while the store still works, before its file
        // is taken away.
        QTRY_COMPARE(screen.models().size(), 2);
        QVERIFY(QFile::remove(backend.home.prefsFile()));
        QVERIFY(QDir().mkdir(backend.home.prefsFile())); // the store's file cannot be replaced now
        aiTypeAndSend(screen, QStringLiteral("Вопрос"));
        QTRY_VERIFY(!screen.isLoading());
        // The failed save must not touch the answer on screen.
        QCOMPARE(aiLastText(screen), QStringLiteral("ok"));
        // Log entries may still be waiting to be written, so they are flushed before the log is
        // read back.
        awaitValue(DiagnosticLogService::instance().flush());
        const QList<Json> failures = loggedEventData(QStringLiteral("app.task_failed"));
        QVERIFY(failures.contains(Json{{"task", "ai.save_session"}, {"error", "The chat history could not be written"}}));
        // Clears the way for the home's own file. rmdir() succeeds only on an empty directory, so
        // this also shows that nothing was left inside.
        QVERIFY(QDir().rmdir(backend.home.prefsFile()));
    }

    void imageOnlySend()
    {
        AiChatBackend backend;
        backend.answer({"data: {\"text\":\"Красивое фото\"}\n"});
        QTemporaryDir dir;
        const QByteArray jpeg = aiJpeg();
        // The upper-case suffix is part of the test: suffixes are matched without regard to case.
        const QString photo = writeAiFile(dir, QStringLiteral("PHOTO.JPG"), jpeg);
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        aiDropFiles(screen, {photo});
        // The attachment is the file's bytes as they are, not a picture encoded again.
        QCOMPARE(screen.attachedImageBytes(), std::optional<QByteArray>(jpeg));
        QVERIFY(aiVisible(&screen, "ai-attachment"));
        QVERIFY(!screen.isDragging());

        QTest::mouseClick(aiChild<QAbstractButton>(&screen, "ai-send"), Qt::LeftButton);
        QTRY_VERIFY(!screen.isLoading());
        const Json request = backend.lastRequest();
        // The conversation gains a message with empty text, but the request leaves it out and
        // carries the picture on its own as base64.
        QCOMPARE(request["messages"], Json::array()); // no empty message is sent
        QCOMPARE(request["user_image"], Json(jpeg.toBase64().toStdString()));
        // There is no text to make a title from, so the default one stays.
        QCOMPARE(screen.currentSession()->title, QStringLiteral("Новый чат"));
        const ChatMessage &sent = screen.currentSession()->messages.first();
        QCOMPARE(sent.text, QString());
        QCOMPARE(sent.attachedImage, std::optional<QString>(QString::fromLatin1(jpeg.toBase64())));
        QVERIFY(!screen.attachedImageBytes());
        QVERIFY(!aiVisible(&screen, "ai-attachment"));
        QVERIFY(aiChild(&screen, "ai-picture")); // the attached image in the bubble
    }

    void fileDrops()
    {
        AiChatBackend backend;
        QTemporaryDir dir;
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        auto *input = aiChild<QPlainTextEdit>(&screen, "ai-input");

        // A long text file goes in front of the typed text, cut.
        input->setPlainText(QStringLiteral("typed"));
        // Makes 8001 characters: 7999 letters, "я" and "z". The cut at 8000 keeps "я", which takes
        // two bytes in UTF-8, so a limit counted in bytes would give a different text.
        const QString long8001 = QString(7999, QLatin1Char('a')) + QStringLiteral("яz");
        const QString textFile = writeAiFile(dir, QStringLiteral("a.txt"), long8001.toUtf8());
        aiDropFiles(screen, {textFile, writeAiFile(dir, QStringLiteral("b.png"), aiJpeg())});
        QCOMPARE(input->toPlainText(), QStringLiteral("📎 Файл: a.txt\n```\n") + long8001.left(8000)
                                           + QStringLiteral("\n...(обрезано)\n```\n\ntyped"));
        // The cursor goes behind the typed text, ready for the user to write on.
        QCOMPARE(input->textCursor().position(), input->toPlainText().size());
        QVERIFY(!screen.attachedImageBytes()); // the second file is ignored

        // Exactly 8000 characters are kept whole; an empty file gives an empty block.
        input->clear();
        aiDropFiles(screen, {writeAiFile(dir, QStringLiteral("x.PHP"), QByteArray(8000, 'b'))});
        QCOMPARE(input->toPlainText(), QStringLiteral("📎 Файл: x.PHP\n```\n") + QString(8000, QLatin1Char('b'))
                                           + QStringLiteral("\n```\n\n"));
        input->clear();
        aiDropFiles(screen, {writeAiFile(dir, QStringLiteral("empty.md"), QByteArray())});
        // The empty content still has its own line between the fences, hence the blank line.
        QCOMPARE(input->toPlainText(), QStringLiteral("📎 Файл: empty.md\n```\n\n```\n\n"));
        input->clear();

        struct Refused {
            QString path;
            QString snack;
        };
        const QString big = writeAiFile(dir, QStringLiteral("big.png"), QByteArray());
        // One byte over the limit. The file holds no picture either, yet the size message is
        // expected, so the size has to be checked before the content.
        QFile(big).resize(AiChatScreen::kMaxImageBytes + 1);
        // A folder with an accepted suffix gets past the format check and must be caught when it
        // is read.
        QDir(dir.path()).mkdir(QStringLiteral("folder.txt"));
        // A name without a dot is reported whole, so README gives ".readme"; otherwise the last
        // suffix counts, in lower case, so archive.tar.GZ gives ".gz". The byte at the end of
        // latin1.txt is not valid UTF-8.
        const QList<Refused> refused = {
            {writeAiFile(dir, QStringLiteral("README"), "hello"),
             QStringLiteral("Формат .readme не поддерживается. Используйте картинки или текстовые файлы.")},
            {writeAiFile(dir, QStringLiteral("archive.tar.GZ"), "x"),
             QStringLiteral("Формат .gz не поддерживается. Используйте картинки или текстовые файлы.")},
            {writeAiFile(dir, QStringLiteral("latin1.txt"), "caf\xe9"),
             QStringLiteral("Не удалось прочитать файл: текст не в кодировке UTF-8")},
            {dir.filePath(QStringLiteral("folder.txt")), QStringLiteral("Не удалось прочитать файл: это папка")},
            {writeAiFile(dir, QStringLiteral("fake.png"), "not a picture"),
             QStringLiteral("Не удалось прочитать файл: это не картинка")},
            {writeAiFile(dir, QStringLiteral("empty.gif"), QByteArray()),
             QStringLiteral("Не удалось прочитать файл: это не картинка")},
            {big, QStringLiteral("Файл слишком большой. Максимум 10 МБ.")},
        };
        // A refused file must leave both the input and the attachment alone, so these are checked
        // after each drop.
        for (const Refused &item : refused) {
            aiDropFiles(screen, {item.path});
            QCOMPARE(aiSnackText(screen), item.snack);
            QVERIFY(input->toPlainText().isEmpty());
            QVERIFY(!screen.attachedImageBytes());
        }
        QVERIFY(checkShownLiterally(&screen, QStringLiteral("Формат")).renderedAsMarkup.isEmpty());

        // An unreadable picture leaves the attachment as it was.
        aiDropFiles(screen, {writeAiFile(dir, QStringLiteral("ok.webp.png"), aiJpeg())});
        QVERIFY(screen.attachedImageBytes());
        aiDropFiles(screen, {dir.filePath(QStringLiteral("missing.png"))});
        QVERIFY(screen.attachedImageBytes());
        QTest::mouseClick(aiChild<QToolButton>(&screen, "ai-attachment-remove"), Qt::LeftButton);
        QVERIFY(!screen.attachedImageBytes());

        // An empty drop only ends the dragging.
        aiDropFiles(screen, {});
        QVERIFY(!screen.isDragging());
    }

    // A dropped text is cut at whole characters, and only its start is read.
    void textDropIsCutAtWholeCharacters_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("inserted");
        // This character takes two QChar units, a surrogate pair. The limit of 8000 counts units,
        // and a cut between the two would leave half a character.
        const QString hedgehog = QStringLiteral("🦔");
        const QString cut = QStringLiteral("\n...(обрезано)");
        const QString a7998(7998, QLatin1Char('a'));
        // 7999 letters and the pair make 8001 units, so the pair would be split at 8000; it is
        // dropped whole and 7999 remain.
        QTest::newRow("pair across the cut") << (QString(7999, QLatin1Char('a')) + hedgehog + "b").toUtf8()
                                             << QString(7999, QLatin1Char('a')) + cut;
        // 7998 + 2 is exactly 8000, so the pair stays and it is the "b" after it that brings the
        // cut mark.
        QTest::newRow("pair just inside, more follows") << (a7998 + hedgehog + "b").toUtf8() << a7998 + hedgehog + cut;
        // Again exactly 8000 units, but nothing follows, so no cut mark is added.
        QTest::newRow("pair ends the file") << (a7998 + hedgehog).toUtf8() << a7998 + hedgehog;
        // 5000 pairs are 10000 units; the first 8000 units are 4000 pairs.
        QTest::newRow("only pairs") << hedgehog.repeated(5000).toUtf8() << hedgehog.repeated(4000) + cut;
        // 8000 of these characters take 24000 bytes, the most UTF-8 needs for 8000 units. Reading
        // less of the file would cut the text too early.
        QTest::newRow("three-byte characters") << QStringLiteral("€").repeated(9000).toUtf8()
                                               << QStringLiteral("€").repeated(8000) + cut;
        // The bad bytes start at 30000, beyond the 24000 that the cut can need, so they must not
        // lead to the encoding error.
        QTest::newRow("bad bytes far past the cut") << QByteArray(30000, 'a') + "\xff\xfe"
                                                    << QString(8000, QLatin1Char('a')) + cut;
    }
    void textDropIsCutAtWholeCharacters()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, inserted);
        AiChatBackend backend;
        QTemporaryDir dir;
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        aiDropFiles(screen, {writeAiFile(dir, QStringLiteral("log.txt"), bytes)});
        // No snack may appear: the cut text is an accepted drop, not a refusal.
        QCOMPARE(aiSnackText(screen), QString());
        QCOMPARE(aiChild<QPlainTextEdit>(&screen, "ai-input")->toPlainText(),
                 QStringLiteral("📎 Файл: log.txt\n```\n") + inserted + QStringLiteral("\n```\n\n"));
    }

    void dragOverlay()
    {
        AiChatBackend backend;
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.png"))});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&screen, &enter);
        QVERIFY(screen.isDragging());
        QVERIFY(aiVisible(&screen, "ai-drag-overlay"));
        // The drag goes away without a drop, and that has to end the dragging state and hide the
        // overlay too.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&screen, &leave);
        QVERIFY(!screen.isDragging());
        QVERIFY(!aiVisible(&screen, "ai-drag-overlay"));
    }

    void imageBadge()
    {
        AiChatBackend backend;
        // Pictures come in two forms, an object with a type and data as here, or a bare base64
        // string as in the second event.
        backend.answer({"data: {\"image\":{\"mimeType\":\"image/png\",\"data\":\"" + ai_chat_stream::pictureBase64()
                            + "\"},\"image_remaining\":0}\n",
                        "data: {\"image\":\"bm90IGFuIGltYWdl\"}\n"});
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        aiTypeAndSend(screen, QStringLiteral("Нарисуй кота"));
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(screen.imageRemaining(), std::optional<qint64>(0));
        auto *badge = aiChild<QLabel>(&screen, "ai-image-badge");
        QVERIFY(aiVisible(&screen, "ai-image-badge"));
        QCOMPARE(badge->text(), QStringLiteral("🎨 0"));
        // Samples the badge three pixels from its left edge at half height, to read its background
        // and not its text.
        QVERIFY(isRed(paintedColour(badge, QPoint(3, badge->height() / 2))));
        QVERIFY(aiChild(&screen, "ai-picture"));
        QVERIFY(aiChild(&screen, "ai-broken-picture")); // the second image is not a picture
        QCOMPARE(aiLastText(screen), QString());
        // A picture that cannot be shown is still kept in the message and counted.
        QCOMPARE(screen.currentSession()->messages.last().images.size(), 2);

        // The number may also come as a string: "5" is read as 5, and the badge loses its red.
        backend.answer({"data: {\"image_remaining\":\"5\"}\n", "data: {\"text\":\"ok\"}\n"});
        aiTypeAndSend(screen, QStringLiteral("ещё"));
        QTRY_VERIFY(!screen.isLoading());
        QCOMPARE(badge->text(), QStringLiteral("🎨 5"));
        QVERIFY(!isRed(paintedColour(badge, QPoint(3, badge->height() / 2))));
        // A value that is no number clears the count, which hides the badge instead of leaving the
        // old 5 on it.
        backend.answer({"data: {\"image_remaining\":\"abc\",\"text\":\"ok\"}\n"});
        aiTypeAndSend(screen, QStringLiteral("и ещё"));
        QTRY_VERIFY(!screen.isLoading());
        QVERIFY(!screen.imageRemaining());
        QVERIFY(!aiVisible(&screen, "ai-image-badge"));
    }

    void sessionsInTheSidePanel()
    {
        AiChatBackend backend;
        // Saved oldest first, while the panel is expected to list the newest first, so the order
        // there cannot simply be the stored one.
        awaitValue(ChatStorageService::saveSessions({aiStoredChat("1", "Первый", 1, 2), aiStoredChat("2", "Второй", 2, 0),
                                                     aiStoredChat("3", "Третий", 3, 4)}));
        awaitValue(ChatStorageService::setActiveSessionId(QStringLiteral("1")));
        AiShownChat shown;
        AiChatScreen &screen = shown.screen;
        QTRY_COMPARE(screen.sessions().size(), 3);
        QCOMPARE(screen.currentSession()->id, QStringLiteral("1"));
        QCOMPARE(aiChild<QLabel>(&screen, "ai-title")->text(), QStringLiteral("Первый"));

        QTest::mouseClick(aiChild<QToolButton>(&screen, "ai-sessions"), Qt::LeftButton);
        QVERIFY(screen.isDrawerOpen());
        QWidget *drawer = aiChild(&screen, "ai-drawer");
        QStringList order;
        // The anchored pattern takes the entries and skips widgets inside them, such as
        // "ai-session-count".
        for (QWidget *entry : drawer->findChildren<QWidget *>(QRegularExpression("^ai-session-\\d+$")))
            order << entry->objectName();
        QCOMPARE(order, QStringList({"ai-session-3", "ai-session-2", "ai-session-1"}));
        QCOMPARE(aiChild<QLabel>(aiChild(drawer, "ai-session-1"), "ai-session-count")->text(), QStringLiteral("2 сообщ."));

        // A swipe towards the start deletes; the panel stays open.
        QWidget *entry = aiChild(drawer, "ai-session-1");
        QVERIFY(settleForShot(drawer)); // the panel has slid in
        // Starts ten pixels inside the right edge, which leaves room for the 200 pixels to the
        // left.
        const QPoint start(entry->width() - 10, entry->height() / 2);
        QMouseEvent press(QEvent::MouseButtonPress, start, entry->mapToGlobal(start), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(entry, &press);
        // Ten moves of 20 pixels each, so the entry sees a drag with steps and not a single jump.
        for (int dx = 20; dx <= 200; dx += 20) {
            const QPoint at = start - QPoint(dx, 0);
            // A move names no button as its cause but has the left one held; the release below is
            // the reverse.
            QMouseEvent move(QEvent::MouseMove, at, entry->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(entry, &move);
        }
        const QPoint end = start - QPoint(200, 0);
        QMouseEvent release(QEvent::MouseButtonRelease, end, entry->mapToGlobal(end), Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(entry, &release);
        QTRY_COMPARE(screen.sessions().size(), 2);
        QVERIFY(screen.isDrawerOpen());
        // The deleted session was the open one, so the screen has to pick another.
        QCOMPARE(screen.currentSession()->id, QStringLiteral("3")); // the first remaining one
        QTRY_VERIFY(!aiChild(drawer, "ai-session-1"));
        QCOMPARE(storedChatIdsForAi(), QStringList({"3", "2"}));
        QCOMPARE(StorageService::read(ChatStorageService::kActiveIdKey), std::optional<QString>("3"));

        // A tap opens a session and closes the panel.
        QTest::mouseClick(aiChild(drawer, "ai-session-2"), Qt::LeftButton);
        QCOMPARE(screen.currentSession()->id, QStringLiteral("2"));
        QVERIFY(!screen.isDrawerOpen());
        QTRY_VERIFY(aiVisible(&screen, "ai-empty")); // no messages
        QVERIFY(!aiVisible(&screen, "ai-clear"));

        // A new chat is stored at once.
        screen._openDrawer();
        // The drawer pointer from above still serves: closing the panel hides it and does not
        // destroy it.
        QTest::mouseClick(aiChild<QPushButton>(drawer, "ai-new-chat"), Qt::LeftButton);
        QVERIFY(!screen.isDrawerOpen());
        QCOMPARE(screen.sessions().size(), 3);
        QCOMPARE(screen.currentSession()->title, QStringLiteral("Новый чат"));
        QCOMPARE(storedChatIdsForAi().size(), 3);

        // Deleting every session leaves none open, and the panel says so.
        for (const QString &id : QStringList{screen.sessions().at(0)->id, "3", "2"})
            screen._deleteSessionById(id);
        // The three ids were gathered before the first deletion, so the list shrinking in between
        // does not matter. The new chat was first in it, ahead of "3" and "2".
        QVERIFY(!screen.currentSession());
        screen._openDrawer();
        QTRY_VERIFY(aiVisible(drawer, "ai-drawer-empty"));
        QCOMPARE(aiChild<QLabel>(&screen, "ai-title")->text(), QStringLiteral("AI Ассистент"));
    }

    // The same answer from Node's own https server, written in small pieces.
    void nodeServerGivesTheSameAnswer()
    {
        const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
        if (node.isEmpty())
            QSKIP("node is not installed");
        const QString question = QStringLiteral("Расскажи про ёжиков 🦔");
        {
            // The inner block ends this home and its server before AiChatBackend below sets up a
            // home of its own.
            BackendTestHome home;
            const TestPki &pki = TestPki::shared();
            QVERIFY(pki.isValid());
            QTemporaryDir dir;
            const QString cert = writeAiFile(dir, QStringLiteral("cert.pem"), pki.server.toPem());
            const QString key = writeAiFile(dir, QStringLiteral("key.pem"), pki.serverKey.toPem());
            const QString body = writeAiFile(dir, QStringLiteral("body.txt"), ai_chat_stream::answerEvents(question, 3));
            QProcess server;
            QByteArray output;
            // Output comes in pieces of any size, so it is collected here and searched as a whole,
            // both for the port line and for the logged request.
            connect(&server, &QProcess::readyReadStandardOutput, &server, [&server, &output] { output += server.readAllStandardOutput(); });
            server.start(node, {QStringLiteral(VELINOR_TESTS_SOURCE_DIR "/support/node/sse_server.mjs"), cert, key, body,
                                QStringLiteral("5"), QStringLiteral("3")});
            QTRY_VERIFY_WITH_TIMEOUT(output.contains('\n'), 15000);
            QVERIFY2(output.startsWith("listening "), output.constData());
            // "listening " is ten characters long, and the digits run from there to the line feed.
            // For "listening 8443" and a line feed at index 14, four characters are taken and the
            // port is 8443.
            const quint16 port = quint16(output.mid(10, output.indexOf('\n') - 10).toUInt());
            // toUInt() gives 0 for text that is no number, so this also catches an unreadable port
            // line.
            QVERIFY(port > 0);
            pointEndpointsAt(httpsUrl(QStringLiteral("localhost"), port), httpsUrl(QStringLiteral("127.0.0.2"), port));
            // There is no AccountBackend in this block, so the token and the user id that make up
            // a signed-in user are put in place by hand, before the screen is built.
            home.secrets->values.insert(AuthSessionStorage::kAccessTokenKey, QStringLiteral("access-1"));
            StorageService::write(QStringLiteral("user_id"), QStringLiteral("7"));

            {
                // The inner scope closes the screen before the server is stopped.
                AiShownChat shown;
                AiChatScreen &screen = shown.screen;
                aiTypeAndSend(screen, question);
                QTRY_VERIFY_WITH_TIMEOUT(!screen.isLoading(), 15000);
                QCOMPARE(aiLastText(screen), ai_chat_stream::answerText(question));
                // The expected text stops after the messages, so the model that follows in the
                // request is left open.
                QVERIFY2(output.contains("request {\"messages\":[{\"role\":\"user\",\"text\":\"" + question.toUtf8() + "\"}]"),
                         output.constData());
            }
            server.kill();
            // Waits for the process to be gone, since a QProcess should not be destroyed while it
            // still runs.
            server.waitForFinished(5000);
        }

        // The in-process fake backend, cut differently, gives the same text.
        AiChatBackend backend;
        backend.answer(ai_chat_stream::cutEvery(ai_chat_stream::answerEvents(question, 3), 7), 2ms);
        AiShownChat shown;
        aiTypeAndSend(shown.screen, question);
        QTRY_VERIFY_WITH_TIMEOUT(!shown.screen.isLoading(), 15000);
        QCOMPARE(aiLastText(shown.screen), ai_chat_stream::answerText(question));
    }

    void screenshots()
    {
        AiChatBackend backend;
        AiShownChat shown(QSize(960, 720));
        AiChatScreen &screen = shown.screen;
        QTRY_COMPARE(screen.models().size(), 2);
        QVERIFY(settleForShot(&screen)); // the empty state has faded in
        QCOMPARE(partsOutside(&screen), QStringList());
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_empty")));

        // The gap of 1500 ms leaves time to take the streaming shot before the answer ends.
        backend.answer({"data: {\"text\":\"Закат над городом — это когда солнце медленно опускается за крыши, "
                        "а небо становится оранжевым и розовым.\"}\n",
                        "data: {\"text\":\" Продолжение\"}\n"},
                       1500ms);
        aiTypeAndSend(screen, QStringLiteral("Опиши закат над городом"));
        QTRY_VERIFY(screen.isLoading());
        QVERIFY(settleForShot(&screen));
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_streaming")));
        QTRY_VERIFY_WITH_TIMEOUT(!aiLastText(screen).isEmpty(), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!screen.isLoading(), 8000);

        backend.answer({"data: {\"text\":\"Готово! Вот картинка 🎨\"}\n",
                        "data: {\"image\":{\"mimeType\":\"image/png\",\"data\":\"" + ai_chat_stream::pictureBase64()
                            + "\"},\"image_remaining\":0}\n"});
        screen._sendQuick(QStringLiteral("Нарисуй красивый закат над городом"));
        QTRY_VERIFY(!screen.isLoading());
        QVERIFY(settleForShot(&screen));
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_conversation")));

        screen._showModelPicker();
        QVERIFY(screen.modelSheet());
        QVERIFY(settleForShot(&screen));
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_model_sheet")));
        screen.modelSheet()->dismiss();
        QTRY_VERIFY(!screen.modelSheet());

        // Adds a second conversation first, so the panel in the shot has more than one entry.
        screen._createNewChat();
        screen._openDrawer();
        QVERIFY(settleForShot(&screen));
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_drawer")));
        screen._closeDrawer();

        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/x.png"))});
        QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&screen, &enter);
        // No drop or leave follows the enter, so the overlay is still up for the shot.
        QVERIFY(saveAiShot(screen, QStringLiteral("ai_drag_overlay")));
    }

private:
    // Reads the ids back from the store and not from the screen, in stored order, so the tests can
    // tell a change that was saved from one that was merely shown.
    static QStringList storedChatIdsForAi()
    {
        QStringList ids;
        for (const ChatSession &session : awaitValue(ChatStorageService::loadSessions()))
            ids << session.id;
        return ids;
    }
};

// Hands the class to the test runner. The moc file below has to be included here because the
// Q_OBJECT class is defined in a source file and not in a header.
VELINOR_TEST(TstAiChatScreen)
#include "tst_ai_chat_screen.moc"
