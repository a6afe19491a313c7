#include "platform/kept_secret_store.h"

KeptSecretStore::KeptSecretStore(std::shared_ptr<AuthSecretStore> store) : _state(std::make_shared<State>())
{
    _state->store = std::move(store);
}

QCoro::Task<std::optional<QString>> KeptSecretStore::read(QString key)
{
    const std::shared_ptr<State> state = _state;
    {
        const Entry &entry = state->entries[key];
        if (entry.known && entry.changing == 0)
            co_return *entry.known;
    }
    const quint64 changesBefore = state->entries[key].changes;
    std::optional<QString> value = co_await state->store->read(key);
    // A change started meanwhile may or may not be in what was read.
    Entry &entry = state->entries[key];
    if (entry.changes == changesBefore && entry.changing == 0)
        entry.known = value;
    co_return value;
}

QCoro::Task<> KeptSecretStore::write(QString key, QString value) { return change(_state, std::move(key), std::move(value)); }

QCoro::Task<> KeptSecretStore::remove(QString key) { return change(_state, std::move(key), std::nullopt); }

QCoro::Task<> KeptSecretStore::change(std::shared_ptr<State> state, QString key, std::optional<QString> value)
{
    quint64 mine = 0;
    {
        Entry &entry = state->entries[key];
        entry.known.reset();
        mine = ++entry.changes;
        ++entry.changing;
    }
    try {
        if (value)
            co_await state->store->write(key, *value);
        else
            co_await state->store->remove(key);
    } catch (...) {
        // What the store holds now is unknown: the next read asks it.
        Entry &entry = state->entries[key];
        --entry.changing;
        entry.known.reset();
        throw;
    }
    Entry &entry = state->entries[key];
    --entry.changing;
    // Only the last change started tells what the store holds.
    if (entry.changes == mine)
        entry.known = std::move(value);
}
