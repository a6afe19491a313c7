// The routing screen: connection mode, routing preset, the user's custom rules
// with their saved sets, and the running applications with the route each one
// would take. Every change is written through RoutingService at once; the
// screen never reconnects anything itself.
#pragma once

#include "models/routing_models.h"
#include "models/running_app_info.h"
#include "widgets/bottom_sheet.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QPropertyNotifier>
#include <QWidget>
#include <optional>
#include <qcoro/qcorotask.h>

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

namespace routing_controls {
class ModeButton;
}
class PresetStrip;

class RoutingScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideLayoutWidth = 980;
    static constexpr int kWideHeaderWidth = 620;
    // The least height of the two panels in the wide layout; below it the page scrolls.
    static constexpr int kWidePanelsMinHeight = 360;

    explicit RoutingScreen(QWidget *parent = nullptr);
    ~RoutingScreen() override;

    // The state the page is drawn from.
    const QList<CustomRoutingRule> &rules() const { return _rules; }
    const QList<SavedRoutingRuleSet> &savedSets() const { return _savedSets; }
    const QList<RunningAppInfo> &runningApps() const { return _apps; }
    const RoutingPreset &preset() const { return _preset; }
    ConnectionMode mode() const { return _mode; }
    bool isLoading() const { return _loading; }
    bool appsLoading() const { return _appsLoading; }
    QString appQuery() const { return _appQuery; }
    bool isWideLayout() const { return _wide; }

    // The current page's panels (nothing while loading).
    QWidget *rulesPanel() const { return _rulesPanel; }
    QWidget *appsPanel() const { return _appsPanel; }
    BottomSheet *applicationPicker() const { return _pickerSheet; }

    QCoro::Task<> _loadAll();
    void _syncPresetFromService();
    QCoro::Task<> _selectMode(ConnectionMode mode);
    QCoro::Task<> _selectPreset(RoutingPreset preset);
    QCoro::Task<> _applyRuleSet(SavedRoutingRuleSet set);
    QCoro::Task<> _deleteRuleSet(SavedRoutingRuleSet set);
    void _removeRule(int index);
    QCoro::Task<> _saveRules();
    // The active preset first, then the other selectable presets in the store's order.
    QList<RoutingPreset> _orderedPresets() const;

    // Puts a rule in place of the first rule with the same target and value
    // (case and, for applications, the ".exe" ignored), else at the front; then saves.
    void _upsertRule(CustomRoutingRule rule);
    void _showDomainRuleDialog();
    void _showManualAppRuleDialog(std::optional<RunningAppInfo> initialApp = std::nullopt,
                                  const QString &initialValue = QString());
    QCoro::Task<> _saveCurrentRulesAsSet();
    void _showAppPickerDialog(const QString &initialQuery = QString());
    QCoro::Task<> _loadRunningApps();
    // The applications whose process name, display name or path contains the
    // trimmed query, ignoring case; a blank query gives the list unchanged.
    static QList<RunningAppInfo> _filterApps(const QList<RunningAppInfo> &apps, const QString &query);
    RoutingDecision decisionFor(const RunningAppInfo &app) const;

    static QString _modeTitle(ConnectionMode mode);
    static QString _modeSubtitle(ConnectionMode mode);
    static QString _modeIcon(ConnectionMode mode);
    static QColor _modeColor(ConnectionMode mode);

Q_SIGNALS:
    // The running applications, the loading flag, the rules or the preset changed.
    void applicationsChanged();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildPage();
    QWidget *_buildModeSelector();
    QWidget *_buildTunWarning();
    QWidget *_buildRulesPanel();
    QWidget *_buildSavedRuleSets();
    QWidget *_buildAppsPanel();
    QWidget *_buildAppsLauncherPanel();
    QWidget *buildAppsContent();
    void redraw();
    void redrawMode();
    void redrawPresets();
    void redrawRules();
    void redrawApps();

    QList<CustomRoutingRule> _rules;
    QList<SavedRoutingRuleSet> _savedSets;
    QList<RunningAppInfo> _apps;
    RoutingPreset _preset;
    ConnectionMode _mode = ConnectionMode::tun;
    bool _loading = true;
    bool _appsLoading = true;
    QString _appQuery;
    bool _wide = false;

    QVBoxLayout *_root = nullptr;
    QPointer<QWidget> _loadingView;
    QPointer<QWidget> _page;
    QPointer<PresetStrip> _presetStrip;
    QPointer<QWidget> _tunWarning;
    QMap<ConnectionMode, QPointer<routing_controls::ModeButton>> _modeButtons;
    QPointer<QWidget> _rulesSlot;
    QPointer<QWidget> _rulesPanel;
    QPointer<QWidget> _appsPanel;
    QPointer<QWidget> _appsContentSlot;
    QPointer<QLineEdit> _appSearch;
    QPointer<QLabel> _appsStatus;
    QPointer<BottomSheet> _pickerSheet;
    QPropertyNotifier _presetListener;
};
