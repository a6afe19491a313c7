/*
 * Keeps the chat history by rewriting one JSON text as a whole. Each change reads the stored list
 * together with its raw text and an unreadable flag, edits the list in memory and hands all of it
 * to one write routine. That routine applies the count and size limits and rescues unreadable text
 * before replacing it. The id of the open session lives under a key of its own and also shields
 * that session from the size limit.
 */
#include "services/chat_storage_service.h"

#include "core/clock.h"
#include "core/format_error.h"
#include "core/text_cut.h"
#include "services/storage_service.h"

#include <algorithm>

// The preference store answers at once, so every operation below reads,
// changes and writes the whole history without a wait: operations apply in
// the order they are issued, and none writes back a list read before
// another's write.

namespace {

QString chatKey(const char *name) { return QString::fromLatin1(name); }

std::optional<qint64> g_maxStoredBytesForTesting;

void sortNewestFirst(QList<ChatSession> &sessions)
{
    std::stable_sort(sessions.begin(), sessions.end(), [](const ChatSession &a, const ChatSession &b) {
        return a.createdAtMicros > b.createdAtMicros;
    });
}

QByteArray encodeSessions(const QList<ChatSession> &sessions)
{
    Json list = Json::array();
    for (const ChatSession &session : sessions)
        list.push_back(session.toJson());
    return json::dumpCompact(list);
}

} // namespace

void ChatStorageService::setMaxStoredBytesForTesting(std::optional<qint64> bytes) { g_maxStoredBytesForTesting = bytes; }

ChatStorageService::Stored ChatStorageService::read()
{
    Stored stored;
    stored.text = StorageService::read(chatKey(kSessionsKey)).value_or(QString());
    // Absent and empty text both mean no history; the flag stays false, so a later write copies
    // nothing aside.
    if (stored.text.isEmpty())
        return stored;
    const std::optional<Json> document = json::parse(stored.text.toUtf8());
    if (!document || !document->is_array()) {
        stored.unreadable = true;
        return stored;
    }
    for (const Json &element : *document) {
        // A broken element is skipped and the others are kept. The flag records the loss, so the
        // next write first saves the full original text.
        try {
            stored.sessions.append(ChatSession::fromJson(element));
        } catch (const FormatError &) {
            stored.unreadable = true;
        } catch (const std::exception &) {
            stored.unreadable = true;
        }
    }
    sortNewestFirst(stored.sessions);
    return stored;
}

void ChatStorageService::write(QList<ChatSession> sessions, const Stored &before, const QString &keepId)
{
    // Sorting only when the cap is exceeded leaves a shorter list in the caller's order; with 12
    // sessions, the two oldest are dropped.
    if (sessions.size() > kMaxSessions) {
        sortNewestFirst(sessions);
        sessions.resize(kMaxSessions);
    }
    QByteArray text = encodeSessions(sessions);
    const qint64 maxBytes = g_maxStoredBytesForTesting.value_or(kMaxStoredBytes);
    if (text.size() > maxBytes) {
        const QString activeId = StorageService::read(chatKey(kActiveIdKey)).value_or(QString());
        // Removes one session per pass and encodes again, because only the new text shows the real
        // size. It ends once the text fits or only protected sessions are left; in the second case
        // the text is written although it is over the limit.
        while (text.size() > maxBytes) {
            // The oldest session that is neither the one being saved nor the open one.
            qsizetype oldest = -1;
            for (qsizetype i = 0; i < sessions.size(); ++i) {
                const ChatSession &candidate = sessions.at(i);
                if (candidate.id == keepId || candidate.id == activeId)
                    continue;
                if (oldest < 0 || candidate.createdAtMicros < sessions.at(oldest).createdAtMicros)
                    oldest = i;
            }
            if (oldest < 0)
                break;
            sessions.removeAt(oldest);
            text = encodeSessions(sessions);
        }
    }
    // The copy must be written before the main key. If it fails, the throw leaves the stored
    // history untouched, so the unreadable parts still exist in one place.
    if (before.unreadable && !StorageService::write(chatKey(kUnreadableKey), before.text))
        throw ChatStorageError("The unreadable chat history could not be copied aside; it was left as it was");
    if (!StorageService::write(chatKey(kSessionsKey), QString::fromUtf8(text)))
        throw ChatStorageError("The chat history could not be written");
}

QCoro::Task<QList<ChatSession>> ChatStorageService::loadSessions()
{
    co_return read().sessions;
}

QCoro::Task<> ChatStorageService::saveSessions(QList<ChatSession> sessions)
{
    // The stored list is replaced, not merged; it is read only so that unreadable text can be
    // copied aside.
    write(std::move(sessions), read());
    co_return;
}

QCoro::Task<> ChatStorageService::saveSession(ChatSession session)
{
    const Stored before = read();
    QList<ChatSession> sessions = before.sessions;
    const auto found = std::find_if(sessions.begin(), sessions.end(),
                                    [&session](const ChatSession &stored) { return stored.id == session.id; });
    // Copied first, since the session is moved into the list before its id is needed to protect it
    // from the size limit.
    const QString id = session.id;
    if (found != sessions.end())
        *found = std::move(session);
    else
        sessions.prepend(std::move(session));
    write(std::move(sessions), before, id);
    co_return;
}

QCoro::Task<> ChatStorageService::deleteSession(QString id)
{
    const Stored before = read();
    QList<ChatSession> sessions = before.sessions;
    // An unknown id removes nothing, yet the history is still written back. The active id is not
    // touched, even when it names the deleted session.
    sessions.removeIf([&id](const ChatSession &stored) { return stored.id == id; });
    write(std::move(sessions), before);
    co_return;
}

ChatSession ChatStorageService::createNew()
{
    ChatSession session;
    // Microseconds cut to milliseconds: 1700000000123456 gives the id "1700000000123".
    session.id = QString::number(Clock::nowMicros() / 1000);
    session.createdAtMicros = Clock::nowMicros();
    return session;
}

QString ChatStorageService::generateTitle(const QString &text)
{
    QString title = text;
    title.replace(QLatin1Char('\n'), QLatin1Char(' '));
    title = title.trimmed();
    // Up to 40 UTF-16 units stay as they are. A longer title is cut to 37 at most, so that with
    // the three dots it stays within 40.
    if (title.size() > 40)
        return leftWhole(title, 37) + QStringLiteral("...");
    return title;
}

QCoro::Task<> ChatStorageService::setActiveSessionId(QString id)
{
    StorageService::write(chatKey(kActiveIdKey), id);
    co_return;
}

QCoro::Task<std::optional<QString>> ChatStorageService::getActiveSessionId()
{
    // Returned as stored, without checking that a session with this id still exists.
    co_return StorageService::read(chatKey(kActiveIdKey));
}
