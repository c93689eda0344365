#pragma once
// The first controls under the chat input: the model picker, the tools menu and the
// memory-library menu, each a pill that opens a popover. Every choice goes to the screen's
// selection operations, which change the current session and save.

#include "views/chat/current_session_watch.h"
#include "views/common/model_list_model.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;

class ChatToolbar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("part of the chat screen")
    Q_PROPERTY(QString modelPillText READ modelPillText NOTIFY changed)
    // The session's model as the model rows name it (upper-case UUID), empty without one.
    Q_PROPERTY(QString currentModelId READ currentModelId NOTIFY changed)
    Q_PROPERTY(QString toolsPillText READ toolsPillText NOTIFY changed)
    Q_PROPERTY(double toolsPillOpacity READ toolsPillOpacity NOTIFY changed)
    Q_PROPERTY(QString memoryPillText READ memoryPillText NOTIFY changed)
    Q_PROPERTY(bool memoryMenuShown READ memoryMenuShown NOTIFY changed)
    Q_PROPERTY(QVariantList memoryRows READ memoryRows NOTIFY changed)
    Q_PROPERTY(tegu::ModelListModel* models READ models CONSTANT)
    Q_PROPERTY(bool hasModels READ hasModels NOTIFY changed)
    Q_PROPERTY(bool showModelPicker MEMBER m_showModelPicker NOTIFY popoversChanged)
    Q_PROPERTY(bool showToolsPicker MEMBER m_showToolsPicker NOTIFY popoversChanged)
    Q_PROPERTY(bool showMemoryPicker MEMBER m_showMemoryPicker NOTIFY popoversChanged)
    Q_PROPERTY(bool showToolUnsupportedAlert MEMBER m_showToolUnsupportedAlert NOTIFY popoversChanged)
    Q_PROPERTY(bool showAgentModelAlert MEMBER m_showAgentModelAlert NOTIFY popoversChanged)

public:
    // The screen's selection operations and the set of tools it offers now.
    struct Operations {
        std::function<void(std::optional<QUuid>)> selectModel;
        std::function<void(const QStringList&)> updateSelectedToolIds;
        std::function<void(const QList<QUuid>&)> setMemoryLibraries; // replaces the selection
        std::function<void(const QUuid&)> toggleMemoryLibrary;       // one id in or out
        std::function<QSet<QString>()> availableTools;
    };

    ChatToolbar(AppState& state, Operations operations, QObject* parent = nullptr);

    QString modelPillText() const;
    QString currentModelId() const;
    // "工具(N)", N the selected tools that are available.
    QString toolsPillText() const { return toolsPillText(selectedAvailableToolCount()); }
    static QString toolsPillText(qsizetype count);
    qsizetype selectedAvailableToolCount() const;
    bool currentModelCallsTools() const;
    double toolsPillOpacity() const { return currentModelCallsTools() ? 1.0 : 0.5; }
    // "记忆", or "记忆（N）" with N selected libraries.
    QString memoryPillText() const;
    static QString memoryPillText(qsizetype count);
    // The menu is offered only with libraries and a session that uses memories.
    bool memoryMenuShown() const;
    // {id, text: "<name>（<memory count>）", checked}, in stored order.
    QVariantList memoryRows() const;
    ModelListModel* models() { return &m_models; }

    Q_INVOKABLE void toggleModelPicker();
    Q_INVOKABLE void clearModel();
    // A model row: an agent outside the debug mode only raises its alert and keeps the popover.
    Q_INVOKABLE void chooseModel(const QString& modelId);
    // Without any model the menu leads to the models page of the settings.
    bool hasModels() const;
    Q_INVOKABLE void openModelSettings();
    Q_INVOKABLE void clickToolsPill();
    Q_INVOKABLE void toggleMemoryPicker();
    Q_INVOKABLE void clearMemoryLibraries();
    Q_INVOKABLE void toggleMemoryLibrary(const QString& libraryId);

    const Operations& operations() const { return m_ops; }

signals:
    void changed();
    void popoversChanged();

private:
    const AIModel* currentModel() const;
    void setFlag(bool& flag, bool value);

    AppState& m_state;
    Operations m_ops;
    CurrentSessionWatch m_watch;
    ModelListModel m_models;
    bool m_showModelPicker = false;
    bool m_showToolsPicker = false;
    bool m_showMemoryPicker = false;
    bool m_showToolUnsupportedAlert = false;
    bool m_showAgentModelAlert = false;
};

} // namespace tegu
