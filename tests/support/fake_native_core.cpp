/*
 * Plays the native side of the channels: a method call is recorded, matched with its scripted
 * answer, delayed or left hanging if asked, and then returns or throws. Status events travel
 * separately, through the sink that onListen stores and onCancel drops, so an event emitted while
 * nobody listens is lost. A call that returns a value can also queue follow-up events.
 */
#include "support/fake_native_core.h"

#include "core/clock.h"

#include <QPointer>
#include <QTimer>
#include <qcoro/qcorosignal.h>

FakeNativeCore::Answer FakeNativeCore::Answer::of(Json result, std::chrono::milliseconds delay)
{
    Answer answer;
    answer.result = std::move(result);
    answer.delay = delay;
    return answer;
}

FakeNativeCore::Answer FakeNativeCore::Answer::failing(const QString &code, const QString &message)
{
    Answer answer;
    answer.kind = Kind::error;
    answer.code = code;
    answer.message = message;
    return answer;
}

FakeNativeCore::Answer FakeNativeCore::Answer::hanging()
{
    Answer answer;
    answer.kind = Kind::hang;
    return answer;
}

std::shared_ptr<FakeNativeCore> FakeNativeCore::install()
{
    auto core = std::make_shared<FakeNativeCore>();
    native_core::install(core);
    return core;
}

// A new script starts at its first answer, even if the method was called before.
void FakeNativeCore::script(const QString &method, QList<Answer> answers) { _scripts[method] = Script{std::move(answers)}; }

void FakeNativeCore::eventsAfter(const QString &method, QList<Json> events, std::chrono::milliseconds delay)
{
    _after[method] = After{std::move(events), delay};
}

void FakeNativeCore::emitEvent(const Json &event)
{
    if (_sink)
        _sink->success(event);
}

void FakeNativeCore::emitError(const QString &code, const QString &message)
{
    if (_sink)
        _sink->error(PlatformException(code, message));
}

void FakeNativeCore::releaseHanging(const Json &result)
{
    // Stored before the signal, because the resumed calls read it as their result.
    _released = result;
    Q_EMIT hangReleased();
}

QCoro::Task<Json> FakeNativeCore::handleMethodCall(QString channel, QString method, Json arguments)
{
    calls << Call{channel, method, arguments};
    if (onCall)
        onCall(method);
    Answer answer;
    if (auto it = _scripts.find(method); it != _scripts.end() && !it->answers.isEmpty()) {
        // With two answers, three calls use index 0, 1 and 1. Without a script, or with an empty
        // one, the default answer stays: a null value at once.
        answer = it->answers[std::min<qsizetype>(it->next, it->answers.size() - 1)];
        ++it->next;
    }
    QPointer<FakeNativeCore> self(this);
    if (answer.delay.count() > 0)
        co_await Clock::sleep(answer.delay);
    Json result = answer.result;
    if (answer.kind == Answer::Kind::hang) {
        ++hangingCalls;
        co_await qCoro(this, &FakeNativeCore::hangReleased);
        // Members are touched here only if the core still exists; otherwise the result stays the
        // answer's own.
        if (self) {
            --hangingCalls;
            result = _released;
        }
    }
    // An error answer ends here, so onAnswer is not asked and no follow-up events are queued.
    if (answer.kind == Answer::Kind::error)
        throw PlatformException(answer.code, answer.message);
    const bool follow = !self || !onAnswer || onAnswer(method);
    if (self && follow && _after.contains(method)) {
        const After after = _after.value(method);
        // The timer keeps its own copy of the events, so a later eventsAfter does not change them.
        // The guard is checked for each event, as handling one may destroy the core.
        QTimer::singleShot(Clock::scaled(after.delay), this, [self, events = after.events] {
            for (const Json &event : events)
                if (self)
                    self->emitEvent(event);
        });
    }
    co_return result;
}

void FakeNativeCore::onListen(const QString &channel, NativeEventSink sink)
{
    // Other channels are ignored: they neither count as a listen nor replace the status sink.
    if (channel != QLatin1String("vardel_vless/status"))
        return;
    ++listens;
    _sink = std::move(sink);
}

QCoro::Task<> FakeNativeCore::onCancel(QString channel)
{
    if (channel == QLatin1String("vardel_vless/status")) {
        ++cancels;
        _sink.reset();
    }
    co_return;
}

int FakeNativeCore::count(const QString &method) const
{
    int n = 0;
    for (const Call &call : calls)
        n += call.method == method;
    return n;
}

QList<Json> FakeNativeCore::arguments(const QString &method) const
{
    QList<Json> out;
    for (const Call &call : calls)
        if (call.method == method)
            out << call.arguments;
    return out;
}

Json FakeNativeCore::status(const QString &state)
{
    return Json{{"duration", 0}, {"uploadSpeed", 0}, {"downloadSpeed", 0}, {"upload", 0}, {"download", 0},
                {"state", state.toStdString()}};
}
