#pragma once
// The memory page: the global memories and the libraries with their memories, the one
// memory under edit on the whole page, the add-memory and add-library dialogs' values, and
// the progress of the embeddings the memory store is making. Every change goes to the
// memory store; the embeddings are made there, off this page's hands.

#include "state/memory_records.h"
#include "state/model_records.h"
#include "views/settings/row_list_model.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class AppState;
class MemoryStore;

class MemorySettingsPage : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(MemorySettingsModel)
    Q_PROPERTY(bool hasEmbeddingModel READ hasEmbeddingModel NOTIFY listsChanged)
    Q_PROPERTY(tegu::RowListModel* globalMemories READ globalMemories CONSTANT)
    Q_PROPERTY(tegu::RowListModel* libraries READ libraries CONSTANT)
    Q_PROPERTY(QString editingId READ editingId NOTIFY editingChanged)
    // The text of the memory under edit as typed so far: a row made again (scrolled back into
    // view) shows it, not the stored text.
    Q_PROPERTY(QString editText READ editText NOTIFY editTextChanged)
    // Why the last save of the memory under edit was refused (its text too long); empty
    // otherwise. The edit stays open with its text.
    Q_PROPERTY(QString editError READ editError NOTIFY editTextChanged)
    Q_PROPERTY(bool showingAddMemory READ showingAddMemory WRITE setShowingAddMemory NOTIFY formChanged)
    Q_PROPERTY(QString newMemoryContent READ newMemoryContent WRITE setNewMemoryContent NOTIFY formChanged)
    Q_PROPERTY(bool newMemoryIsGlobal READ newMemoryIsGlobal WRITE setNewMemoryIsGlobal NOTIFY formChanged)
    // 0: "选择记忆库" (no library); i > 0: the i-th library.
    Q_PROPERTY(int selectedLibraryIndex READ selectedLibraryIndex WRITE setSelectedLibraryIndex NOTIFY formChanged)
    Q_PROPERTY(QStringList libraryOptions READ libraryOptions NOTIFY formChanged)
    Q_PROPERTY(bool canAddMemory READ canAddMemory NOTIFY formChanged)
    // Why the last 添加 was refused (its text too long); empty otherwise. The dialog stays open
    // with its text.
    Q_PROPERTY(QString addMemoryError READ addMemoryError NOTIFY formChanged)
    Q_PROPERTY(bool showingAddLibrary READ showingAddLibrary WRITE setShowingAddLibrary NOTIFY formChanged)
    Q_PROPERTY(QString newLibraryName READ newLibraryName WRITE setNewLibraryName NOTIFY formChanged)
    Q_PROPERTY(bool canCreateLibrary READ canCreateLibrary NOTIFY formChanged)
    Q_PROPERTY(bool isEmbedding READ isEmbedding NOTIFY progressChanged)
    Q_PROPERTY(int embeddingsDone READ embeddingsDone NOTIFY progressChanged)
    Q_PROPERTY(int embeddingsTotal READ embeddingsTotal NOTIFY progressChanged)
    Q_PROPERTY(QString progressText READ progressText NOTIFY progressChanged)

public:
    // store: the memory store the page changes; the application's when none is given.
    MemorySettingsPage(AppState& state, MemoryStore* store = nullptr, QObject* parent = nullptr);
    explicit MemorySettingsPage(QObject* parent = nullptr);
    // Where pages made in QML find their store (set by tests on a state of their own).
    static void setMemoryStore(std::function<MemoryStore*()> store);

    bool hasEmbeddingModel() const;
    // A row per memory: id, content, createdDate, createdTime, showsUpdate, updatedDate,
    // updatedTime, hasModelName, modelName, preview, previewStyle ("error", "vector", "missing").
    RowListModel* globalMemories() { return &m_global; }
    // id, name, isDefaultEnabled, countText ("2 条记忆"), memories (a RowListModel of rows as
    // above: the library's memories in the order of the memories, each once).
    RowListModel* libraries() { return &m_libraries; }
    QString editingId() const;
    QString editText() const { return m_editing ? m_editing->content : QString(); }
    const std::optional<Memory>& editingMemory() const { return m_editing; }
    QString editError() const { return m_editError; }

    bool showingAddMemory() const { return m_showingAddMemory; }
    void setShowingAddMemory(bool on);
    QString newMemoryContent() const { return m_content; }
    void setNewMemoryContent(const QString& text);
    bool newMemoryIsGlobal() const { return m_isGlobal; }
    void setNewMemoryIsGlobal(bool on);
    int selectedLibraryIndex() const;
    void setSelectedLibraryIndex(int index);
    const std::optional<QUuid>& selectedLibraryForMemory() const { return m_selectedLibrary; }
    QStringList libraryOptions() const;
    bool canAddMemory() const;
    QString addMemoryError() const { return m_addError; }
    bool showingAddLibrary() const { return m_showingAddLibrary; }
    void setShowingAddLibrary(bool on);
    QString newLibraryName() const { return m_libraryName; }
    void setNewLibraryName(const QString& name);
    bool canCreateLibrary() const;

    bool isEmbedding() const;
    int embeddingsDone() const;
    int embeddingsTotal() const;
    // "正在生成向量 3/10", empty while nothing is being embedded.
    QString progressText() const;

    // The add buttons: the scope is set, the text and the library choice stay.
    Q_INVOKABLE void openAddMemory(bool global);
    Q_INVOKABLE void saveMemory();
    Q_INVOKABLE void cancelAddMemory();
    Q_INVOKABLE void openAddLibrary() { setShowingAddLibrary(true); }
    Q_INVOKABLE void saveLibrary();
    Q_INVOKABLE void cancelAddLibrary();

    // A row's pencil or "保存": saves the memory under edit when it is this one, else makes
    // this one the memory under edit (another's unsaved text is dropped).
    Q_INVOKABLE void toggleEdit(const QString& id);
    Q_INVOKABLE void updateEditText(const QString& text);
    Q_INVOKABLE void cancelEdit();
    Q_INVOKABLE void deleteMemory(const QString& id);
    Q_INVOKABLE void deleteLibrary(const QString& id);
    Q_INVOKABLE void setLibraryDefaultEnabled(const QString& id, bool enabled);

    // What a row shows of a memory's vector, and the name of the model that made it.
    static QString embeddingPreview(const Memory& memory);
    static std::optional<QString> embeddingModelName(const Memory& memory, const std::optional<EmbeddingModel>& model);
    static QString previewStyle(const Memory& memory);
    // The update time shows when it lies more than a second after the creation.
    static bool showsUpdate(const Memory& memory);

signals:
    void listsChanged();
    void editingChanged();
    void editTextChanged();
    void formChanged();
    void progressChanged();

private:
    QVariantMap row(const Memory& memory) const;
    void refresh();
    QVariantMap libraryRow(const MemoryLibrary& library);
    void fillMembers(RowListModel& rows, const MemoryLibrary& library) const;
    MemoryStore& store() const;

    AppState& m_state;
    MemoryStore* m_store;
    std::optional<Memory> m_editing;
    QString m_editError;
    bool m_showingAddMemory = false;
    QString m_content;
    QString m_addError;
    bool m_isGlobal = true;
    std::optional<QUuid> m_selectedLibrary;
    bool m_showingAddLibrary = false;
    QString m_libraryName;
    RowListModel m_global;
    RowListModel m_libraries;
    NestedRowLists<MemoryLibrary> m_members{this,
                                            [this](RowListModel& rows, const MemoryLibrary& l) { fillMembers(rows, l); }};
};

} // namespace tegu
