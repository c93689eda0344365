#pragma once
// The MCP services page: a card per service (state, address, mode, endpoint, error, last
// connection, tools) with connect, disconnect and delete; the add dialog's form; and the
// JSON editor that shows every service as one "mcpServers" object and merges it back.

#include "state/tool_records.h"
#include "views/settings/row_list_model.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>

namespace tegu {

class AppState;
class MCPServiceManager;

// The add dialog's fields; they keep what was typed until a save empties them.
class MCPServiceForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the MCP page")
    Q_PROPERTY(QString name MEMBER name NOTIFY changed)
    Q_PROPERTY(QString url MEMBER url NOTIFY changed)
    // 0: "SSE", 1: "HTTP Stream", the order the radio group offers them.
    Q_PROPERTY(int modeIndex READ modeIndex WRITE setModeIndex NOTIFY changed)
    Q_PROPERTY(QString headers MEMBER headers NOTIFY changed)
    Q_PROPERTY(bool showing READ showing WRITE setShowing NOTIFY showingChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    Q_PROPERTY(QString headerProblem READ headerProblem NOTIFY changed)

public:
    MCPServiceForm(AppState& state, std::function<MCPServiceManager*()> manager, QObject* parent = nullptr);

    QString name, url, headers;
    MCPService::MCPMode mode = MCPService::MCPMode::httpStream;

    int modeIndex() const { return int(MCPService::allModes().indexOf(mode)); }
    void setModeIndex(int index);
    bool showing() const { return m_showing; }
    void setShowing(bool on);
    // Spaces count as typed.
    bool canSave() const { return !name.isEmpty() && !url.isEmpty() && headerProblem().isEmpty(); }
    // Why the typed headers cannot be sent (a control character in one, say); empty when they
    // can, or when the text is no JSON object (then no headers are kept).
    QString headerProblem() const;

    // Adds the service (disconnected), empties the form and closes the dialog. Headers that
    // cannot be sent leave everything as it is.
    Q_INVOKABLE void save();
    // Closes the dialog; the fields keep their texts.
    Q_INVOKABLE void cancel() { setShowing(false); }

signals:
    void changed();
    void showingChanged();

private:
    AppState& m_state;
    std::function<MCPServiceManager*()> m_manager;
    bool m_showing = false;
};

// The JSON editor sheet: its text, written afresh at each opening.
class MCPJSONEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the MCP page")
    Q_PROPERTY(QString text MEMBER text NOTIFY textChanged)
    Q_PROPERTY(bool showing READ showing NOTIFY showingChanged)
    // After a save that refused entries: which, and why; after one that could not read the
    // text: why (where it is not JSON); empty otherwise.
    Q_PROPERTY(QString resultText READ resultText NOTIFY resultTextChanged)

public:
    MCPJSONEditor(AppState& state, QObject* parent = nullptr);

    QString text;
    bool showing() const { return m_showing; }
    QString resultText() const { return m_resultText; }

    // Writes the stored services into the text and shows the sheet.
    Q_INVOKABLE void open();
    // Merges the text into the stored services and closes; a text that cannot be read keeps
    // the sheet open with why in the result text, changes nothing and returns false. Entries
    // that are refused keep the sheet open with the result text; the others are saved.
    Q_INVOKABLE bool save();
    Q_INVOKABLE void cancel() { setShowing(false); }

signals:
    void textChanged();
    void showingChanged();
    void resultTextChanged();

private:
    void setShowing(bool on);
    void setResultText(const QString& text);

    AppState& m_state;
    bool m_showing = false;
    QString m_resultText;
    // The service each key of the last export stands for.
    QHash<QString, QUuid> m_ids;
};

// Named apart in QML, where MCPSettingsView is the page drawn over it.
class MCPSettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MCPSettingsModel)
    QML_UNCREATABLE("made by the settings view model")
    Q_PROPERTY(tegu::RowListModel* services READ services CONSTANT)
    Q_PROPERTY(bool hasServices READ hasServices NOTIFY servicesChanged)
    Q_PROPERTY(MCPServiceForm* form READ form CONSTANT)
    Q_PROPERTY(MCPJSONEditor* jsonEditor READ jsonEditor CONSTANT)

public:
    // manager: whose operations the cards call; the application's when none is given.
    MCPSettingsPage(AppState& state, MCPServiceManager* manager = nullptr, QObject* parent = nullptr);

    // One card per service, in list order: id, name, url, mode, isConnected, toolCount,
    // endpoint (SSE only, else empty), error, headerProblem (the stored headers its requests
    // leave out, and why, a line each; else empty), lastConnection ("最后连接: …" or empty) and tools (a
    // RowListModel of id, name, description; empty unless connected).
    RowListModel* services() { return &m_services; }
    bool hasServices() const;
    MCPServiceForm* form() { return &m_form; }
    MCPJSONEditor* jsonEditor() { return &m_editor; }

    Q_INVOKABLE void connectService(const QString& id);
    Q_INVOKABLE void disconnectService(const QString& id);
    Q_INVOKABLE void deleteService(const QString& id);

signals:
    void servicesChanged();

private:
    MCPServiceManager* manager() const;
    void refresh();
    QVariantMap card(const MCPService& service);

    AppState& m_state;
    QPointer<MCPServiceManager> m_manager;
    MCPServiceForm m_form;
    MCPJSONEditor m_editor;
    RowListModel m_services;
    NestedRowLists<MCPService> m_tools;
};

} // namespace tegu
