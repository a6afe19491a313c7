// The home screen's connection-source views: the private tabs, the source
// picker dialog, the source strip of the regular layout and the compact
// controls of the compact status header. The strip, the compact controls and
// the tabs frame follow the screen state on their own (its `changed()`).
#pragma once

#include "services/external_connection_service.h"
#include "widgets/velinor_dialog.h"

#include <QAbstractButton>
#include <QList>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class BusyIndicator;
class QLabel;
class VpnScreenState;

namespace routing_paint {
class ElidedLabel;
}

// A pill-shaped choice chip: an optional leading glyph and one line of text,
// tinted and outlined in its accent when selected.
class SourceChoiceChip : public QAbstractButton {
    Q_OBJECT
public:
    SourceChoiceChip(const QString &text, const QColor &accent, QWidget *parent = nullptr);
    void setSelected(bool selected);
    bool isSelected() const { return _selected; }
    // The glyph before the text; empty shows none.
    void setGlyph(const QString &glyph);
    // The text, cut with an ellipsis to `maxTextWidth` (0: never cut).
    void setLabel(const QString &text, int maxTextWidth = 0);
    void setAccent(const QColor &accent);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void nextCheckState() override {}

private:
    QString _text;
    QString _glyph;
    QColor _accent;
    bool _selected = false;
    int _maxTextWidth = 0;
};

// Two chips: the account's servers and the account's private server.
class PrivateConnectionTabs : public QWidget {
    Q_OBJECT
public:
    // `onSelect` is told true for the private source, false for the account's own.
    PrivateConnectionTabs(bool privateSelected, bool sharedSelected, std::function<void(bool)> onSelect, bool enabled,
                          QWidget *parent = nullptr);
    void setFields(bool privateSelected, bool sharedSelected, bool enabled);

    bool privateSelected() const { return _privateSelected; }
    bool sharedSelected() const { return _sharedSelected; }
    SourceChoiceChip *sharedChip() const { return _shared; }
    SourceChoiceChip *privateChip() const { return _private; }

private:
    std::function<void(bool)> _onSelect;
    SourceChoiceChip *_shared = nullptr;
    SourceChoiceChip *_private = nullptr;
    bool _privateSelected = false;
    bool _sharedSelected = false;
};

// The list of sources: the account's own subscription first, then `sources`.
class ConnectionSourcePickerDialog : public VelinorDialog {
    Q_OBJECT
public:
    ConnectionSourcePickerDialog(QWidget *parent, const QList<ExternalConnectionSource> &sources,
                                 const std::optional<QString> &activeSourceId, bool vpnConnected);

    // Opens the dialog and waits: the chosen id ("" for the account's own
    // subscription), none when it was closed. The dialog deletes itself.
    QCoro::Task<std::optional<QString>> choose();

    // The line under an option's title.
    static QString subtitleFor(const ExternalConnectionSource &source);

private:
    std::optional<QString> _chosen;
};

// A small icon button whose icon gives way to a spinner while busy.
class SourceRefreshButton : public QToolButton {
    Q_OBJECT
public:
    SourceRefreshButton(const QColor &color, int iconSize, QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QColor _color;
    int _iconSize;
    bool _busy = false;
    BusyIndicator *_spinner = nullptr;
};

// The regular layout's strip: the private tabs when the account has a private
// source, then the active source with its state, the refresh and "Добавить ключ".
class ConnectionSourceStrip : public QWidget {
    Q_OBJECT
public:
    ConnectionSourceStrip(VpnScreenState &state, QWidget *parent = nullptr);
    void sync();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<VpnScreenState> _state;
    PrivateConnectionTabs *_tabs = nullptr;
    QWidget *_body = nullptr;
    QLabel *_icon = nullptr;
    QAbstractButton *_select = nullptr;
    routing_paint::ElidedLabel *_title = nullptr;
    routing_paint::ElidedLabel *_caption = nullptr;
    SourceRefreshButton *_refresh = nullptr;
    QAbstractButton *_add = nullptr;
    QColor _accent;
};

// The compact status header's controls: a chip naming the source, a refresh
// and an add button; nothing while the private source is active.
class CompactConnectionSourceControls : public QWidget {
    Q_OBJECT
public:
    CompactConnectionSourceControls(VpnScreenState &state, QWidget *parent = nullptr);
    void sync();

private:
    QPointer<VpnScreenState> _state;
    SourceChoiceChip *_select = nullptr;
    SourceRefreshButton *_refresh = nullptr;
    QToolButton *_add = nullptr;
};

// The content with the private tabs above it while the account has a private source.
class PrivateTabsFrame : public QWidget {
    Q_OBJECT
public:
    PrivateTabsFrame(VpnScreenState &state, QWidget *content, QWidget *parent = nullptr);
    void sync();
    QWidget *content() const { return _content; }

private:
    QPointer<VpnScreenState> _state;
    PrivateConnectionTabs *_tabs = nullptr;
    QWidget *_content = nullptr;
};
