#pragma once
// What the two catalogue pickers share: providers on the left, the chosen provider's models
// (or a model name of the user's own) on the right, both searchable, and a confirmation that
// writes the choice into the caller's fields and tells the caller.
//
// Rows are addressed by their position in the shown list, never by id: catalogue ids can
// repeat (names that differ only in case give one id).

#include "views/common/keyed_row_model.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

namespace tegu {

class ModelProviderService;

class CatalogueSelectorViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the screen that opens the picker")
    Q_PROPERTY(bool hasCurrentProvider READ hasCurrentProvider NOTIFY modelRowsChanged)
    Q_PROPERTY(QString currentProviderName READ currentProviderName NOTIFY modelRowsChanged)
    Q_PROPERTY(bool currentProviderCompatible READ currentProviderCompatible NOTIFY modelRowsChanged)
    Q_PROPERTY(QString modelCountText READ modelCountText NOTIFY modelRowsChanged)
    Q_PROPERTY(QString endpointText READ endpointText NOTIFY modelRowsChanged)
    // The two lists, as the views read them: models that keep a view's place, where choosing a
    // row changes rows, it does not rebuild the list (a catalogue's provider can list
    // thousands of models).
    Q_PROPERTY(QAbstractItemModel* providerRowModel READ providerRowModel CONSTANT)
    Q_PROPERTY(QAbstractItemModel* modelRowModel READ modelRowModel CONSTANT)
    Q_PROPERTY(bool showCustomInput READ showCustomInput NOTIFY changed)
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
    Q_PROPERTY(QString modelSearchText READ modelSearchText WRITE setModelSearchText NOTIFY changed)
    Q_PROPERTY(QString customModelName READ customModelName WRITE setCustomModelName NOTIFY changed)
    Q_PROPERTY(bool isLoadingData READ isLoadingData NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)

public:
    // Shows the cached catalogue at once and asks for a fresh one.
    Q_INVOKABLE virtual void loadProviders() = 0;
    // The answer to that request: the fresh catalogue replaces the shown list on success.
    void refreshProviders(bool success);

    // Rows of the left column: "name", "selected", "compatible".
    virtual QVariantList providerRows() const = 0;
    virtual bool hasCurrentProvider() const = 0;
    virtual QString currentProviderName() const = 0;
    virtual bool currentProviderCompatible() const = 0;
    // "12 个模型": every model of the provider, whatever the model search hides.
    virtual QString modelCountText() const = 0;
    // "API: <endpoint>": where the user's key will be sent.
    virtual QString endpointText() const = 0;
    // Rows of the right column: "name", "selected", "badges" (maps of "symbol" and "text").
    virtual QVariantList modelRows() const = 0;

    QAbstractItemModel* providerRowModel() { return &m_providerRowModel; }
    QAbstractItemModel* modelRowModel() { return &m_modelRowModel; }

    // `row` is a position in providerRows / modelRows.
    Q_INVOKABLE virtual void selectProvider(int row) = 0;
    Q_INVOKABLE virtual void selectModel(int row) = 0;
    Q_INVOKABLE void selectCustomModel();
    // Writes the choice and tells the caller (when a provider is chosen), then closes.
    Q_INVOKABLE void confirmSelection();
    // The close icon and "取消": nothing is written.
    Q_INVOKABLE void cancel() { emit dismissRequested(); }

    bool showCustomInput() const { return m_showCustomInput; }
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    QString modelSearchText() const { return m_modelSearchText; }
    void setModelSearchText(const QString& text);
    QString customModelName() const { return *m_customModelName; }
    void setCustomModelName(const QString& name);
    bool isLoadingData() const { return m_isLoadingData; }
    bool canConfirm() const;

signals:
    // The left column; the right column with its header; every other value.
    void providerRowsChanged();
    void modelRowsChanged();
    void changed();
    // The picker is done: its owner closes it.
    void dismissRequested();

protected:
    // `customModelName` is the caller's field, edited in place; `tag` starts the diagnostics.
    CatalogueSelectorViewModel(QString* customModelName, ModelProviderService& catalogue, QString tag,
                               QObject* parent);

    // Asks the catalogue for fresh data; refreshProviders gets the answer, unless the picker
    // has closed by then (the catalogue keeps what it downloaded anyway).
    void fetchFreshData();
    // Shows what the catalogue holds now (its cache, or the fresh data after a refresh).
    virtual void showCatalogue() = 0;
    virtual int providerCount() const = 0;
    ModelProviderService& catalogue() const { return m_catalogue; }
    const QString& tag() const { return m_tag; }

    virtual bool hasCurrentModel() const = 0;
    virtual void clearCurrentModel() = 0;
    // Writes the caller's fields and calls the caller back.
    virtual void commit() = 0;

    void setShowCustomInput(bool on) { m_showCustomInput = on; }
    // Tells the views what changed; the long lists are rebuilt only when they did.
    void notify(bool providerRows, bool modelRows);
    void setLoadingData(bool on);
    // Whether `name` (or, for models, the id) matches a search text.
    static bool matches(const QString& name, const QString& search);

private:
    QString* m_customModelName;
    ModelProviderService& m_catalogue;
    const QString m_tag;
    QString m_searchText;
    QString m_modelSearchText;
    bool m_showCustomInput = false;
    bool m_isLoadingData = false;
    KeyedRowModel m_providerRowModel;
    KeyedRowModel m_modelRowModel;
};

// The rules of a picker over one kind of provider and model record.
template <class Provider, class Model>
class TypedCatalogueSelector : public CatalogueSelectorViewModel {
public:
    // The caller's fields; the picker writes them only on confirmation.
    struct Bindings {
        std::optional<Provider>* selectedProvider;
        std::optional<Model>* selectedModel;
        QString* customModelName;
    };
    // Runs on confirmation, after the fields are written: the provider, the model (none for
    // a name of the user's own) and the custom name.
    using OnSelect = std::function<void(const std::optional<Provider>&, const std::optional<Model>&, const QString&)>;

    QVariantList providerRows() const override;
    bool hasCurrentProvider() const override { return m_currentProvider.has_value(); }
    QString currentProviderName() const override;
    bool currentProviderCompatible() const override;
    QString modelCountText() const override;
    QString endpointText() const override;
    QVariantList modelRows() const override;
    void selectProvider(int row) override;
    void selectModel(int row) override;

    const QList<Provider>& providers() const { return m_providers; }
    const std::optional<Provider>& currentProvider() const { return m_currentProvider; }
    const std::optional<Model>& currentModel() const { return m_currentModel; }

protected:
    TypedCatalogueSelector(Bindings bindings, OnSelect onSelect, ModelProviderService& catalogue, QString tag,
                           QObject* parent);
    int providerCount() const override { return int(m_providers.size()); }

    // The positions of the providers and of the current provider's models that the searches keep.
    QList<int> filteredProviders() const;
    QList<int> filteredModels() const;
    bool hasCurrentModel() const override { return m_currentModel.has_value(); }
    void clearCurrentModel() override;
    void commit() override;
    virtual QVariantList badges(const Model& model) const = 0;

    // Replaces the shown list; the chosen provider stays the copy taken when it was chosen.
    void setProviders(QList<Provider> providers);
    // Chooses the first listed provider with this id, keeping the chosen model where the
    // new provider still lists it.
    void chooseProviderWithId(const QString& id);

private:
    Bindings m_bindings;
    OnSelect m_onSelect;
    QList<Provider> m_providers;
    std::optional<Provider> m_currentProvider;
    std::optional<Model> m_currentModel;
    int m_currentModelPosition = -1; // in m_currentProvider's models; the row drawn as chosen
};

} // namespace tegu
