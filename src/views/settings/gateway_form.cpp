/*
 * Edits one gateway in a dialog and stores it through AppState. openAdd shows the fields as they
 * stand, while editModelGateway first loads a gateway and remembers it in m_editing; that optional
 * later decides between updating and adding. The port is kept as text while it is typed and
 * becomes a number only for checks and on saving. The model is remembered by id, so its menu index
 * is worked out afresh from the current model list.
 */
#include "views/settings/gateway_form.h"

#include "state/app_state.h"
#include "views/settings/settings_page.h"

namespace tegu {

namespace {
const QString kDefaultPort = QStringLiteral("8080");

// The port as an ASCII decimal integer (64-bit); none for other digits or too many of them.
std::optional<qint64> readPort(const QString& text)
{
    bool ok = !text.isEmpty();
    for (QChar c : text)
        ok = ok && c >= u'0' && c <= u'9';
    // toLongLong clears ok when the number does not fit in 64 bits, which turns an overflow into
    // no value.
    const qint64 value = ok ? text.toLongLong(&ok) : 0;
    return ok ? std::optional<qint64>(value) : std::nullopt;
}
} // namespace

GatewayForm::GatewayForm(AppState& state, QObject* parent) : QObject(parent), m_state(state)
{
    // The menu entries and the chosen index are both derived from the model list, so they change
    // with it.
    connect(&m_state, &AppState::modelsChanged, this, &GatewayForm::changed);
}

QString GatewayForm::filterPort(const QString& text)
{
    // Numeric characters of any script stay, as in every digits field of the settings.
    static const TextRule digits = TextRule::digits(1, 65535);
    const QString kept = digits.keep(text);
    // An empty field stays empty, so the user can clear it and type a new port.
    if (kept.isEmpty())
        return kept;
    const auto number = readPort(kept);
    // "70000" and "0" become "8080". Digits that readPort can't read, such as those of another
    // script, stay in the field and are refused later by isValidPort.
    if (number && (*number == 0 || *number > 65535))
        return kDefaultPort;
    return kept;
}

bool GatewayForm::isValidPort(const QString& text)
{
    const auto number = readPort(text);
    return number && *number >= 1 && *number <= 65535;
}

void GatewayForm::setTitle(const QString& title)
{
    if (m_title == title)
        return;
    m_title = title;
    emit changed();
}

void GatewayForm::setPort(const QString& text)
{
    // The field shows the kept text even when it equals the stored one.
    m_port = filterPort(text);
    emit changed();
}

void GatewayForm::setOutputTypeIndex(int index)
{
    const auto types = ModelGateway::allOutputTypes();
    if (index < 0 || index >= types.size() || types[index] == m_outputType)
        return;
    m_outputType = types[index];
    emit changed();
}

QStringList GatewayForm::modelEntries() const
{
    // The prompt takes place 0, which moves each model one place down: models[0] is entry 1.
    QStringList entries{QStringLiteral("请选择模型")};
    for (const AIModel& model : m_state.models())
        entries.append(model.name);
    return entries;
}

int GatewayForm::modelIndex() const
{
    if (!m_selectedModelId)
        return 0;
    const auto& models = m_state.models();
    for (qsizetype i = 0; i < models.size(); ++i)
        if (models[i].id == *m_selectedModelId)
            return int(i) + 1;
    return -1;
}

void GatewayForm::setModelIndex(int index)
{
    const auto& models = m_state.models();
    // The upper bound is inclusive because of the prompt: with 3 models the valid indexes are 0 to
    // 3, and 3 means models[2].
    if (index < 0 || index > models.size())
        return;
    m_selectedModelId = index == 0 ? std::nullopt : std::optional<QUuid>(models[index - 1].id);
    emit changed();
}

bool GatewayForm::isFormValid() const
{
    return !m_title.isEmpty() && !m_port.isEmpty() && m_selectedModelId.has_value() && isValidPort(m_port);
}

void GatewayForm::setShowing(bool on)
{
    if (m_showing == on)
        return;
    m_showing = on;
    emit showingChanged();
}

void GatewayForm::openAdd() { setShowing(true); }

void GatewayForm::editModelGateway(const ModelGateway& gateway)
{
    // A copy is kept, so the edit doesn't depend on the stored list staying as it is.
    m_editing = gateway;
    m_title = gateway.title;
    m_port = QString::number(gateway.port);
    m_outputType = gateway.outputType;
    m_selectedModelId = gateway.modelId;
    emit changed();
    // Shown last, so the dialog opens on fields that are already filled.
    setShowing(true);
}

void GatewayForm::save()
{
    saveModelGateway();
    setShowing(false);
}

void GatewayForm::cancel()
{
    resetModelGatewayForm();
    setShowing(false);
}

void GatewayForm::saveModelGateway()
{
    // Model and port are checked here again, so this method doesn't rely on isFormValid having
    // been asked. The number is what gets stored: "0080" is saved as 80.
    const auto port = readPort(m_port);
    if (!m_selectedModelId || !port || *port < 1 || *port > 65535)
        return;
    if (!m_editing) {
        m_state.addModelGateway(m_title, *port, m_outputType, *m_selectedModelId, false);
    } else {
        // Starting from the remembered gateway keeps its id and the other values the form doesn't
        // edit.
        ModelGateway gateway = *m_editing;
        gateway.title = m_title;
        gateway.port = *port;
        gateway.outputType = m_outputType;
        gateway.modelId = *m_selectedModelId;
        m_state.updateModelGateway(gateway);
        m_editing.reset();
    }
    resetModelGatewayForm();
}

void GatewayForm::resetModelGatewayForm()
{
    m_title.clear();
    m_port = kDefaultPort;
    m_outputType = ModelGateway::OutputType::openai;
    m_selectedModelId.reset();
    // Ends the edit; a gateway left here would make the next save update it instead of adding a
    // new one.
    m_editing.reset();
    emit changed();
}

} // namespace tegu
