#pragma once
// The grouped tool picker of the tools popover: the built-in tools, then one group per MCP
// service by name; ticking a tool or a whole group hands a new selection to the screen.
// A tick is what the next request offers: a tool that cannot be offered now is shown as
// unavailable, with the reason, and counts nowhere.

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class AppState;
struct Tool;

class ToolPicker : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    // [{source, allSelected, tools: [{id, name, description, selected, available, reason}]}]
    Q_PROPERTY(QVariantList groups READ groups NOTIFY changed)
    // The groups as one list, as the popover draws them: each group's row, then its tools'.
    // [{key, kind: "group", group, first, source, allSelected}, {key, kind: "tool", <a tool's fields>}]
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool showWarning READ showWarning NOTIFY changed)

public:
    static constexpr qsizetype kToolLimit = 20;

    // selected: the session's selection; available: the tools that may be offered now.
    ToolPicker(AppState& state, std::function<QStringList()> selected, std::function<QSet<QString>()> available,
               std::function<void(const QStringList&)> update, QObject* parent = nullptr);

    QVariantList groups() const;
    QVariantList rows() const;
    bool showWarning() const { return selectedAvailableCount() > kToolLimit; }
    qsizetype selectedAvailableCount() const;
    // Why a tool that exists cannot be offered now.
    static QString unavailableReason(const QString& toolId);

    // The selection after the group's button: without the group when all of it is in, else with all of it.
    static QStringList toggledGroup(const QStringList& selected, const QList<Tool>& groupTools);
    static QStringList toggledTool(const QStringList& selected, const QString& toolId);

    Q_INVOKABLE void toggleGroup(int groupIndex);
    Q_INVOKABLE void toggleTool(const QString& toolId);
    // The session's selection or the tools changed.
    void refresh() { emit changed(); }

signals:
    void changed();

private:
    AppState& m_state;
    std::function<QStringList()> m_selected;
    std::function<QSet<QString>()> m_available;
    std::function<void(const QStringList&)> m_update;
};

} // namespace tegu
