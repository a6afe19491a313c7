// The home connection screen: the subscription bar above a content area that
// is laid out wide or compact from its own size.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

class QVBoxLayout;
class VpnScreenState;

class VpnScreen : public QWidget {
    Q_OBJECT
public:
    explicit VpnScreen(QWidget *parent = nullptr);
    ~VpnScreen() override;

    VpnScreenState *state() const { return _state; }
    // The arrangement drawn now ("wide|..." or "compact|<density>|..."), and
    // how often the content and the subscription bar were made.
    QString contentArrangement() const { return _contentKey; }
    int contentBuilds() const { return _contentBuilds; }
    int subBarBuilds() const { return _subBarBuilds; }

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Makes again what changed its arrangement; everything else updates in place.
    void _refresh();
    QString _arrangementFor(const QSize &size) const;
    QString _subBarArrangement() const;
    QWidget *_buildWideContent(bool narrow);

    VpnScreenState *_state = nullptr;
    QVBoxLayout *_column = nullptr;
    QWidget *_contentArea = nullptr;
    QVBoxLayout *_contentLayout = nullptr;
    QPointer<QWidget> _subBar;
    QPointer<QWidget> _content;
    QString _subBarKey;
    QString _contentKey;
    int _contentBuilds = 0;
    int _subBarBuilds = 0;
    bool _firstFrameSeen = false;
    bool _refreshing = false;
};
