// The support section: the support bot, the developer network lab, the
// white-list scan with its latest result, diagnostic export and upload, and a
// short FAQ.
#pragma once

#include "models/whitelist_probe.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QVBoxLayout;

namespace support_ui {
class SupportCard;
class WhitelistScanPanel;
class FaqTile;
} // namespace support_ui

class SupportScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kDefaultScanTotal = 42;

    explicit SupportScreen(QWidget *parent = nullptr);
    ~SupportScreen() override;

    // The support bot's link with "start=feedback".
    static QString supportBotDeepLink();
    // The FAQ's (question, answer) pairs in their order.
    static const QList<std::pair<QString, QString>> &faq();

    // The state the views show.
    bool isExporting() const { return _exporting; }
    bool isUploading() const { return _uploading; }
    bool isScanning() const { return _scanning; }
    int scanDone() const { return _scanDone; }
    int scanTotal() const { return _scanTotal; }
    const std::optional<WhitelistProbeSnapshot> &latestScan() const { return _latestScan; }
    bool developerLabAllowed() const { return _developerLabAllowed; }

    // The cards' actions.
    QCoro::Task<> _openTelegram();
    QCoro::Task<> _exportDiagnostics();
    QCoro::Task<> _uploadDiagnostics();
    QCoro::Task<> _runWhitelistScan();

signals:
    // After every state update, once the views show it.
    void stateChanged();

private:
    QCoro::Task<> _loadLatestWhitelistScan();
    QCoro::Task<> _loadDeveloperLabAccess();
    void refresh();

    bool _exporting = false;
    bool _uploading = false;
    bool _scanning = false;
    int _scanDone = 0;
    int _scanTotal = kDefaultScanTotal;
    std::optional<WhitelistProbeSnapshot> _latestScan;
    bool _developerLabAllowed = false;

    support_ui::SupportCard *_labCard = nullptr;
    support_ui::SupportCard *_scanCard = nullptr;
    support_ui::WhitelistScanPanel *_scanPanel = nullptr;
    support_ui::SupportCard *_exportCard = nullptr;
    support_ui::SupportCard *_uploadCard = nullptr;
};
