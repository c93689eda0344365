/*
 * Keeps the lists and dialog values of the memory settings in step with the application state and
 * passes the user's changes to the memory store. Data comes in from m_state: its change signals
 * lead to listsChanged, which runs refresh to rebuild the global rows, the libraries and their
 * nested member rows. Changes go out through store(), and the methods sending them leave the lists
 * alone; the rows follow when the state signals. Typed text is held here, apart from the stored
 * records, and a memory text the store refuses stays in place with the reason.
 */
#include "views/settings/memory_settings_page.h"

#include "memory/memory_store.h"
#include "platform/text.h"
#include "state/app_state.h"
#include "views/settings/settings_view_model.h"

#include <QSet>

namespace tegu {

namespace {
// One provider for the whole process, made on first use. It is returned by reference so that
// setMemoryStore can assign to it.
std::function<MemoryStore*()>& storeProvider()
{
    static std::function<MemoryStore*()> provider;
    return provider;
}

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces); }

QString joinValues(const QList<double>& values)
{
    QStringList parts;
    for (double v : values)
        parts << QString::asprintf("%.4f", v);
    return parts.join(QStringLiteral(", "));
}
} // namespace

MemorySettingsPage::MemorySettingsPage(AppState& state, MemoryStore* store, QObject* parent)
    : QObject(parent), m_state(state), m_store(store)
{
    // Connected before anyone outside can connect to listsChanged, so with direct connections the
    // rows are already rebuilt when later listeners run.
    connect(this, &MemorySettingsPage::listsChanged, this, &MemorySettingsPage::refresh);
    connect(&m_state, &AppState::memoriesChanged, this, &MemorySettingsPage::listsChanged);
    connect(&m_state, &AppState::embeddingModelChanged, this, &MemorySettingsPage::listsChanged);
    connect(&m_state, &AppState::memoryLibrariesChanged, this, [this] {
        emit listsChanged();
        emit formChanged(); // the library choice's options
    });
    // No signal has fired yet, so the first rows have to be made by hand.
    refresh();
    // The parameter named store hides the method, hence this->store(), which also resolves a null
    // pointer to the shared store.
    connect(&this->store(), &MemoryStore::embeddingProgressChanged, this, &MemorySettingsPage::progressChanged);
}

// With no provider set, the null store passed on makes store() fall back to MemoryStore::shared().
MemorySettingsPage::MemorySettingsPage(QObject* parent)
    : MemorySettingsPage(SettingsViewModel::appState(), storeProvider() ? storeProvider()() : nullptr, parent)
{
}

void MemorySettingsPage::setMemoryStore(std::function<MemoryStore*()> store) { storeProvider() = std::move(store); }

MemoryStore& MemorySettingsPage::store() const { return m_store ? *m_store : MemoryStore::shared(); }

bool MemorySettingsPage::hasEmbeddingModel() const { return m_state.embeddingModel().has_value(); }

QString MemorySettingsPage::embeddingPreview(const Memory& memory)
{
    if (memory.embeddingError)
        return QStringLiteral("生成失败: ") + *memory.embeddingError;
    // An error has already won over any vector at this point; an empty vector reads the same as a
    // missing one.
    if (!memory.embedding || memory.embedding->isEmpty())
        return QStringLiteral("向量未生成");
    // The two min calls keep first() and last() within the vector's size. For 768 values the text
    // shows the first 3 and the last 4; for 5 values the two ranges overlap, so the second and
    // third values appear twice.
    const QList<double>& v = *memory.embedding;
    // At most seven values are formatted, whatever the vector's length.
    return QLatin1Char('[') + joinValues(v.first(std::min<qsizetype>(3, v.size()))) + QStringLiteral(" ... ")
           + joinValues(v.last(std::min<qsizetype>(4, v.size()))) + QLatin1Char(']');
}

std::optional<QString> MemorySettingsPage::embeddingModelName(const Memory& memory,
                                                              const std::optional<EmbeddingModel>& model)
{
    if (!memory.embeddingModelId)
        return std::nullopt;
    // The name is known just for the model currently set. A vector made by another model still has
    // an id, so it gets the "unknown model" text instead of no name.
    if (model && model->id == *memory.embeddingModelId)
        return model->name;
    return QStringLiteral("未知模型");
}

QString MemorySettingsPage::previewStyle(const Memory& memory)
{
    if (memory.embeddingError)
        return QStringLiteral("error");
    if (memory.embedding)
        return QStringLiteral("vector");
    return QStringLiteral("missing");
}

bool MemorySettingsPage::showsUpdate(const Memory& memory)
{
    // The comparison is strict: a gap of 1000 ms hides the update time, 1001 ms shows it.
    return memory.createdAt.msecsTo(memory.updatedAt) > 1000;
}

QVariantMap MemorySettingsPage::row(const Memory& memory) const
{
    // Both times are turned to local time before formatting, so that date and clock text agree
    // near midnight.
    const QDateTime created = memory.createdAt.toLocalTime();
    const QDateTime updated = memory.updatedAt.toLocalTime();
    const std::optional<QString> modelName = embeddingModelName(memory, m_state.embeddingModel());
    return QVariantMap{
        {QStringLiteral("id"), idText(memory.id)},
        {QStringLiteral("content"), memory.content},
        {QStringLiteral("createdDate"), text::formatDate(created)},
        {QStringLiteral("createdTime"), created.time().toString(QStringLiteral("HH:mm"))},
        {QStringLiteral("showsUpdate"), showsUpdate(memory)},
        {QStringLiteral("updatedDate"), text::formatDate(updated)},
        {QStringLiteral("updatedTime"), updated.time().toString(QStringLiteral("HH:mm"))},
        {QStringLiteral("hasModelName"), modelName.has_value()},
        {QStringLiteral("modelName"), modelName.value_or(QString())},
        {QStringLiteral("preview"), embeddingPreview(memory)},
        {QStringLiteral("previewStyle"), previewStyle(memory)},
    };
}

void MemorySettingsPage::refresh()
{
    const QList<Memory>& memories = m_state.memories();
    QList<Memory> global;
    for (const Memory& memory : memories)
        if (memory.isGlobal)
            global.append(memory);
    m_global.setRecords(std::move(global), [this](const Memory& m) { return row(m); });

    // Must come before the libraries' rows are set: libraryRow asks m_members for each library's
    // nested list and reads its count.
    m_members.follow(m_state.memoryLibraries());
    m_libraries.setRecords(m_state.memoryLibraries(), [this](const MemoryLibrary& l) { return libraryRow(l); });
}

// Walks the memories rather than library.memoryIds, so repeated ids and ids without a memory add
// no row. Ids A, A, X with X absent from the state give one row.
void MemorySettingsPage::fillMembers(RowListModel& rows, const MemoryLibrary& library) const
{
    // The members in the order of the memories, each once; the count is of these rows.
    const QSet<QUuid> ids(library.memoryIds.cbegin(), library.memoryIds.cend());
    QList<Memory> members;
    for (const Memory& memory : m_state.memories())
        if (ids.contains(memory.id))
            members.append(memory);
    rows.setRecords(std::move(members), [this](const Memory& m) { return row(m); });
}

QVariantMap MemorySettingsPage::libraryRow(const MemoryLibrary& library)
{
    // The count text is taken from this nested list, not from memoryIds, so it matches the rows
    // shown.
    RowListModel* members = m_members.of(library);
    return QVariantMap{
        {QStringLiteral("id"), idText(library.id)},
        {QStringLiteral("name"), library.name},
        {QStringLiteral("isDefaultEnabled"), library.isDefaultEnabled},
        {QStringLiteral("countText"), QString::number(members->count()) + QStringLiteral(" 条记忆")},
        {QStringLiteral("memories"), QVariant::fromValue<QObject*>(members)},
    };
}

QString MemorySettingsPage::editingId() const { return m_editing ? idText(m_editing->id) : QString(); }

void MemorySettingsPage::setShowingAddMemory(bool on)
{
    if (m_showingAddMemory == on)
        return;
    m_showingAddMemory = on;
    emit formChanged();
}

void MemorySettingsPage::setNewMemoryContent(const QString& text)
{
    // Setting the same text again returns early, which keeps an earlier refusal visible and stops
    // a two-way binding from signalling in circles.
    if (m_content == text)
        return;
    m_content = text;
    m_addError.clear();
    emit formChanged();
}

void MemorySettingsPage::setNewMemoryIsGlobal(bool on)
{
    if (m_isGlobal == on)
        return;
    m_isGlobal = on;
    emit formChanged();
}

// The choice is stored as an id and turned into a position on demand, so it survives a reordering
// of the libraries. With A, B, C and B chosen the result is 2; an id not in the list gives 0.
int MemorySettingsPage::selectedLibraryIndex() const
{
    if (!m_selectedLibrary)
        return 0;
    const QList<MemoryLibrary>& libraries = m_state.memoryLibraries();
    for (qsizetype i = 0; i < libraries.size(); ++i)
        if (libraries[i].id == *m_selectedLibrary)
            return int(i + 1);
    return 0;
}

void MemorySettingsPage::setSelectedLibraryIndex(int index)
{
    const QList<MemoryLibrary>& libraries = m_state.memoryLibraries();
    std::optional<QUuid> chosen;
    // Index 0, a negative index and one past the end all clear the choice; index 2 picks
    // libraries[1].
    if (index > 0 && index <= libraries.size())
        chosen = libraries[index - 1].id;
    if (chosen == m_selectedLibrary)
        return;
    m_selectedLibrary = chosen;
    emit formChanged();
}

QStringList MemorySettingsPage::libraryOptions() const
{
    // The placeholder takes entry 0, which is why library positions are shifted by one in
    // selectedLibraryIndex.
    QStringList out{QStringLiteral("选择记忆库")};
    for (const MemoryLibrary& library : m_state.memoryLibraries())
        out << library.name;
    return out;
}

// Trimming serves this test alone; saveMemory hands over the text untrimmed.
bool MemorySettingsPage::canAddMemory() const { return !m_content.trimmed().isEmpty(); }

void MemorySettingsPage::setShowingAddLibrary(bool on)
{
    if (m_showingAddLibrary == on)
        return;
    m_showingAddLibrary = on;
    emit formChanged();
}

void MemorySettingsPage::setNewLibraryName(const QString& name)
{
    if (m_libraryName == name)
        return;
    m_libraryName = name;
    emit formChanged();
}

bool MemorySettingsPage::canCreateLibrary() const { return !m_libraryName.trimmed().isEmpty(); }

bool MemorySettingsPage::isEmbedding() const { return store().pendingEmbeddings() > 0; }

// The store counts what is left, so the finished part is a difference: a batch of 10 with 7
// pending gives 3, shown as 3/10.
int MemorySettingsPage::embeddingsDone() const
{
    return store().embeddingBatchSize() - store().pendingEmbeddings();
}

int MemorySettingsPage::embeddingsTotal() const { return store().embeddingBatchSize(); }

QString MemorySettingsPage::progressText() const
{
    if (!isEmbedding())
        return {};
    return QStringLiteral("正在生成向量 ") + QString::number(embeddingsDone()) + QLatin1Char('/')
           + QString::number(embeddingsTotal());
}

void MemorySettingsPage::openAddMemory(bool global)
{
    // The scope is set before the dialog is shown, so it does not open with the previous scope.
    setNewMemoryIsGlobal(global);
    setShowingAddMemory(true);
}

void MemorySettingsPage::saveMemory()
{
    // The text as typed; the scope and the library choice as they stand. A refused text stays
    // in the open dialog with the reason.
    if (auto refusal = store().addMemory(m_content, m_isGlobal, m_selectedLibrary)) {
        m_addError = *refusal;
        emit formChanged();
        return;
    }
    // m_isGlobal and m_selectedLibrary are kept on purpose of the next entry; just the text, the
    // error and the dialog flag are reset.
    m_addError.clear();
    m_content.clear();
    m_showingAddMemory = false;
    emit formChanged();
}

void MemorySettingsPage::cancelAddMemory()
{
    m_content.clear();
    m_addError.clear();
    m_showingAddMemory = false;
    emit formChanged();
}

void MemorySettingsPage::saveLibrary()
{
    store().addMemoryLibrary(m_libraryName);
    // Shares the closing steps with cancelling: clear the name, hide the dialog, signal once.
    cancelAddLibrary();
}

void MemorySettingsPage::cancelAddLibrary()
{
    m_libraryName.clear();
    m_showingAddLibrary = false;
    emit formChanged();
}

void MemorySettingsPage::toggleEdit(const QString& id)
{
    const QUuid uuid = QUuid::fromString(id);
    if (m_editing && m_editing->id == uuid) {
        // A refused text stays under edit with the reason.
        if (auto refusal = store().updateMemory(*m_editing)) {
            m_editError = *refusal;
            emit editTextChanged();
            return;
        }
        m_editing.reset();
        m_editError.clear();
        emit editingChanged();
        emit editTextChanged();
        return;
    }
    for (const Memory& memory : m_state.memories()) {
        if (memory.id == uuid) {
            // A copy, so typing changes neither the stored memory nor the rows until updateMemory
            // is called. An id that matches no memory never gets here and leaves the current edit
            // as it was.
            m_editing = memory;
            m_editError.clear();
            emit editingChanged();
            emit editTextChanged();
            return;
        }
    }
}

void MemorySettingsPage::updateEditText(const QString& text)
{
    // Text arriving after the edit has closed is dropped here, since there is no memory to hold
    // it.
    if (!m_editing || m_editing->content == text)
        return;
    m_editing->content = text;
    m_editError.clear();
    emit editTextChanged();
}

// Drops the copy without calling the store, so the stored text stays as it was.
void MemorySettingsPage::cancelEdit()
{
    if (!m_editing)
        return;
    m_editing.reset();
    m_editError.clear();
    emit editingChanged();
    emit editTextChanged();
}

void MemorySettingsPage::deleteMemory(const QString& id) { store().deleteMemory(QUuid::fromString(id)); }

void MemorySettingsPage::deleteLibrary(const QString& id) { store().deleteMemoryLibrary(QUuid::fromString(id)); }

void MemorySettingsPage::setLibraryDefaultEnabled(const QString& id, bool enabled)
{
    store().setLibraryDefaultEnabled(QUuid::fromString(id), enabled);
}

} // namespace tegu
