// An update on the fake backend: a manifest, the file it offers and a
// corrupted copy of that file.
#pragma once

#include "core/json.h"
#include "support/fake_backend.h"

#include <QByteArray>
#include <QString>

struct FakeUpdate {
    static constexpr const char *kFilePath = "/downloads/velinor-update.bin";
    static constexpr const char *kCorruptFilePath = "/downloads/velinor-update-corrupt.bin";

    // A deterministic payload of `size` bytes.
    static QByteArray payload(int size = 300 * 1024);
    static QString sha256Hex(const QByteArray &bytes);

    // A manifest offering `version` for both kinds with the first URL
    // `downloadUrl`, the payload's digest and size.
    static Json manifest(const QString &version, const QString &downloadUrl, const QByteArray &file,
                         std::optional<int> build = std::nullopt);

    // Serves the payload at kFilePath and a copy with one byte changed (same
    // length) at kCorruptFilePath.
    static void serveFiles(FakeBackend &backend, const QByteArray &file);
};
