/*
 * Keeps the state of a two-column picker and turns it into rows for the views. The base class
 * holds the search texts, the flags and the signals; the template holds the provider list and the
 * current choice. A change is stored first and then announced through notify, whose row signals
 * refill the row models. Rows coming back from a view are positions in the filtered list and are
 * mapped to the full list before use. The chosen provider and model reach the caller's fields in
 * commit, while the custom name is edited in the caller's own string.
 */
#include "views/catalogues/catalogue_selector_view_model.h"

#include "catalogues/model_provider_service.h"
#include "platform/log.h"

#include <QPointer>
#include <QVariantMap>

namespace tegu {

// The name pointer and the catalogue are borrowed: both have to outlive the picker, and the
// pointer is used without a null check. The connected lambdas call virtual methods, so no row
// signal may be emitted before the derived class is built.
CatalogueSelectorViewModel::CatalogueSelectorViewModel(QString* customModelName, ModelProviderService& catalogue,
                                                       QString tag, QObject* parent)
    : QObject(parent), m_customModelName(customModelName), m_catalogue(catalogue), m_tag(std::move(tag))
{
    // the rows change only with these signals: the row models follow them
    connect(this, &CatalogueSelectorViewModel::providerRowsChanged, this,
            [this] { m_providerRowModel.setRows(providerRows()); });
    connect(this, &CatalogueSelectorViewModel::modelRowsChanged, this, [this] { m_modelRowModel.setRows(modelRows()); });
}

void CatalogueSelectorViewModel::fetchFreshData()
{
    // Set before the request, so that an answer given from within fetchProviders cannot be
    // followed by a flag that stays on.
    setLoadingData(true);
    QPointer<CatalogueSelectorViewModel> self(this);
    m_catalogue.fetchProviders([self](bool success) {
        if (self)
            self->refreshProviders(success);
    });
}

void CatalogueSelectorViewModel::refreshProviders(bool success)
{
    // Cleared on either outcome; a failed fetch then leaves the shown list as it is.
    setLoadingData(false);
    if (!success) {
        logLine(m_tag + QStringLiteral("Failed to fetch fresh data, using cached data"));
        return;
    }
    showCatalogue();
    logLine(m_tag + QStringLiteral("Updated with fresh data: %1 providers").arg(providerCount()));
}

// The custom name and a chosen model exclude each other: the model is dropped here, and
// selectModel and selectProvider switch the custom input off.
void CatalogueSelectorViewModel::selectCustomModel()
{
    m_showCustomInput = true;
    clearCurrentModel();
    notify(false, true);
}

void CatalogueSelectorViewModel::confirmSelection()
{
    // Only a provider is required here, not canConfirm: without a model, commit writes an empty
    // one. With no provider nothing is committed, yet the picker is still dismissed.
    if (hasCurrentProvider())
        commit();
    emit dismissRequested();
}

void CatalogueSelectorViewModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    // The search only hides rows; a chosen provider that no longer matches stays chosen, so the
    // right column needs no rebuild.
    notify(true, false);
}

void CatalogueSelectorViewModel::setModelSearchText(const QString& text)
{
    if (text == m_modelSearchText)
        return;
    m_modelSearchText = text;
    notify(false, true);
}

void CatalogueSelectorViewModel::setCustomModelName(const QString& name)
{
    if (name == *m_customModelName)
        return;
    *m_customModelName = name;
    // Neither list shows this name, but canConfirm depends on it.
    emit changed();
}

void CatalogueSelectorViewModel::setLoadingData(bool on)
{
    m_isLoadingData = on;
    emit changed();
}

// Row signals go first, so the row models are refilled before changed() is heard. The provider's
// header properties notify through modelRowsChanged, so a new current provider needs modelRows
// true.
void CatalogueSelectorViewModel::notify(bool providerRows, bool modelRows)
{
    if (providerRows)
        emit providerRowsChanged();
    if (modelRows)
        emit modelRowsChanged();
    emit changed();
}

bool CatalogueSelectorViewModel::canConfirm() const
{
    if (!hasCurrentProvider())
        return false;
    // A name of blanks counts: the user may mean it.
    return m_showCustomInput ? !m_customModelName->isEmpty() : hasCurrentModel();
}

bool CatalogueSelectorViewModel::matches(const QString& name, const QString& search)
{
    return search.isEmpty() || name.contains(search, Qt::CaseInsensitive);
}

// ---- the typed rules ----

template <class P, class M>
TypedCatalogueSelector<P, M>::TypedCatalogueSelector(Bindings bindings, OnSelect onSelect, ModelProviderService& catalogue,
                                                     QString tag, QObject* parent)
    : CatalogueSelectorViewModel(bindings.customModelName, catalogue, std::move(tag), parent),
      m_bindings(bindings),
      m_onSelect(std::move(onSelect))
{
}

// Returns indexes into m_providers in list order. If a search keeps the first and third of three,
// the result is {0, 2}, and row 1 on screen means provider 2.
template <class P, class M>
QList<int> TypedCatalogueSelector<P, M>::filteredProviders() const
{
    QList<int> out;
    for (int i = 0; i < m_providers.size(); ++i)
        if (matches(m_providers[i].name, searchText()))
            out.append(i);
    return out;
}

template <class P, class M>
QList<int> TypedCatalogueSelector<P, M>::filteredModels() const
{
    QList<int> out;
    // An empty result without a provider is what lets modelRows and selectModel use
    // m_currentProvider unchecked once they have a row.
    if (!m_currentProvider)
        return out;
    const auto& models = m_currentProvider->models;
    for (int i = 0; i < models.size(); ++i)
        if (matches(models[i].name, modelSearchText()) || matches(models[i].id, modelSearchText()))
            out.append(i);
    return out;
}

template <class P, class M>
QVariantList TypedCatalogueSelector<P, M>::providerRows() const
{
    QVariantList out;
    for (int i : filteredProviders()) {
        const P& p = m_providers[i];
        out.append(QVariantMap{{QStringLiteral("name"), p.name},
                               {QStringLiteral("selected"), m_currentProvider && m_currentProvider->id == p.id},
                               {QStringLiteral("compatible"), p.isOpenAICompatible}});
    }
    return out;
}

template <class P, class M>
QString TypedCatalogueSelector<P, M>::currentProviderName() const
{
    return m_currentProvider ? m_currentProvider->name : QString();
}

template <class P, class M>
bool TypedCatalogueSelector<P, M>::currentProviderCompatible() const
{
    return m_currentProvider && m_currentProvider->isOpenAICompatible;
}

template <class P, class M>
QString TypedCatalogueSelector<P, M>::modelCountText() const
{
    return m_currentProvider ? QString::number(m_currentProvider->models.size()) + QStringLiteral(" 个模型") : QString();
}

template <class P, class M>
QString TypedCatalogueSelector<P, M>::endpointText() const
{
    return m_currentProvider ? QStringLiteral("API: ") + m_currentProvider->apiEndpoint : QString();
}

template <class P, class M>
QVariantList TypedCatalogueSelector<P, M>::modelRows() const
{
    QVariantList out;
    for (int i : filteredModels()) {
        const M& m = m_currentProvider->models[i];
        // Compared by position because ids can repeat and one row should be marked. A position of
        // -1 marks none.
        const bool selected = m_currentModel && !showCustomInput() && i == m_currentModelPosition;
        out.append(QVariantMap{{QStringLiteral("name"), m.name},
                               {QStringLiteral("selected"), selected},
                               {QStringLiteral("badges"), badges(m)}});
    }
    return out;
}

template <class P, class M>
void TypedCatalogueSelector<P, M>::selectProvider(int row)
{
    // The filter runs again, so the row is read against the search text in force now; a row
    // outside that list is ignored.
    const QList<int> shown = filteredProviders();
    if (row < 0 || row >= shown.size())
        return;
    m_currentProvider = m_providers[shown[row]];
    // The model belonged to the previous choice. It is dropped even when the same provider is
    // chosen again.
    m_currentModel.reset();
    m_currentModelPosition = -1;
    setShowCustomInput(false);
    notify(true, true);
}

template <class P, class M>
void TypedCatalogueSelector<P, M>::selectModel(int row)
{
    const QList<int> shown = filteredModels();
    if (row < 0 || row >= shown.size())
        return;
    // Stored as a place in the full model list, so it holds while the search text changes: with
    // {0, 2, 5} shown, row 2 stores 5.
    m_currentModelPosition = shown[row];
    m_currentModel = m_currentProvider->models[m_currentModelPosition];
    setShowCustomInput(false);
    notify(false, true);
}

template <class P, class M>
void TypedCatalogueSelector<P, M>::clearCurrentModel()
{
    m_currentModel.reset();
    m_currentModelPosition = -1;
}

// The pointers in Bindings are used unchecked and must be valid; only the callback may be empty.
// confirmSelection has already made sure of a provider.
template <class P, class M>
void TypedCatalogueSelector<P, M>::commit()
{
    const std::optional<M> model = showCustomInput() ? std::nullopt : m_currentModel;
    *m_bindings.selectedProvider = m_currentProvider;
    *m_bindings.selectedModel = model;
    if (m_onSelect)
        m_onSelect(m_currentProvider, model, *m_bindings.customModelName);
}

template <class P, class M>
void TypedCatalogueSelector<P, M>::setProviders(QList<P> providers)
{
    m_providers = std::move(providers);
    // The model rows come from the copy in m_currentProvider, so they stay as they are until
    // chooseProviderWithId replaces that copy.
    notify(true, false);
}

template <class P, class M>
void TypedCatalogueSelector<P, M>::chooseProviderWithId(const QString& id)
{
    const auto found = std::find_if(m_providers.begin(), m_providers.end(), [&](const P& p) { return p.id == id; });
    // An unknown id changes nothing and sends no signal; the earlier copy of the provider stays in
    // use.
    if (found == m_providers.end())
        return;
    m_currentProvider = *found;
    // The chosen model stays chosen; its row is the one at the same place when that is still
    // the same model, else the first with the same id and name, else none.
    const int before = m_currentModelPosition;
    // -1 also means "not found yet" for the search below. Example: the model was at 4 and the
    // fresh list has one more in front; place 4 now holds another model, and the loop finds it at
    // 5. If it is gone, no row is marked, though m_currentModel keeps its value.
    m_currentModelPosition = -1;
    if (m_currentModel) {
        const auto& models = m_currentProvider->models;
        auto same = [&](int i) { return models[i].id == m_currentModel->id && models[i].name == m_currentModel->name; };
        // The old place is tried first because two models can share id and name; the loop alone
        // would move the mark to the earlier one.
        if (before >= 0 && before < models.size() && same(before))
            m_currentModelPosition = before;
        for (int i = 0; i < models.size() && m_currentModelPosition < 0; ++i)
            if (same(i))
                m_currentModelPosition = i;
    }
    notify(true, true);
}

// The template's bodies are in this source file, so other files can link only against the pairs
// instantiated here; a new pair of records needs its own line.
template class TypedCatalogueSelector<ChatModelProvider, ChatModelInfo>;
template class TypedCatalogueSelector<EmbeddingModelProvider, EmbeddingModelInfo>;

} // namespace tegu
