// The developer network lab page: starts and stops a lab run, follows its
// progress, shows a failure, and shows the latest report with one expandable
// tile per tested entry.
#pragma once

#include "models/developer_network_lab_report.h"
#include "services/developer_network_lab_service.h"

#include <QString>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

class DeveloperNetworkLabScreen : public QWidget {
    Q_OBJECT
public:
    // The column is at most this wide; from kWideWidth on the page is wide.
    static constexpr int kMaxColumnWidth = 980;
    static constexpr int kWideWidth = 760;

    explicit DeveloperNetworkLabScreen(QWidget *parent = nullptr);
    ~DeveloperNetworkLabScreen() override;

    // The state the views show.
    std::optional<bool> allowed() const { return _allowed; }
    bool isRunning() const { return _running; }
    QString error() const { return _error; }
    const std::optional<DeveloperNetworkLabProgress> &progress() const { return _progress; }
    const std::optional<DeveloperNetworkLabReport> &report() const { return _report; }
    bool isWide() const { return _wide; }

    // The progress card's line for a step.
    static QString stageText(const DeveloperNetworkLabProgress &progress);

    QCoro::Task<> _load();
    QCoro::Task<> _run();
    void _cancel();

signals:
    // After every state update, once the views show it.
    void stateChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void refresh();
    void refreshControls();
    void rebuildReport();
    void updateWidth();
    void copyUploadId();

    DeveloperNetworkLabService &_service;
    std::optional<bool> _allowed;
    bool _running = false;
    QString _error;
    std::optional<DeveloperNetworkLabProgress> _progress;
    std::optional<DeveloperNetworkLabReport> _report;
    bool _wide = false;
    // The report the tiles were built for.
    std::optional<Json> _shownReport;
    bool _shownWide = false;

    QStackedLayout *_pages = nullptr;
    QScrollArea *_scroll = nullptr;
    QWidget *_column = nullptr;
    QVBoxLayout *_columnLayout = nullptr;
    QPushButton *_runButton = nullptr;
    QPushButton *_cancelButton = nullptr;
    QWidget *_progressCard = nullptr;
    QLabel *_stageLabel = nullptr;
    QProgressBar *_progressBar = nullptr;
    QLabel *_stepsLabel = nullptr;
    QWidget *_errorCard = nullptr;
    QLabel *_errorLabel = nullptr;
    QWidget *_reportBox = nullptr;
    QVBoxLayout *_reportLayout = nullptr;
};
