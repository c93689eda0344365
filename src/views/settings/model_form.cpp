/*
 * Holds the values of the chat-model dialog and turns them into a new or updated model in the
 * application state. The fields are filled from a stored model or a catalogue choice, after which
 * changed is emitted and then presentRequested. Name, address, model and token live in the
 * EndpointForm base, the rest here. m_editingModel decides what saveModel does: with a value it
 * updates that model, without one it adds a model, and either way the form is reset afterwards.
 */
#include "views/settings/model_form.h"

#include "platform/text.h"
#include "state/app_state.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QRegularExpression>
#include <limits>

namespace tegu {

ModelForm::ModelForm(AppState& state, QObject* parent)
    : EndpointForm(QStringLiteral("chat/completions"), parent), m_state(state)
{
}

// Just exact multiples of 1024 are shortened, so parseContextLength gets the same number back:
// 4096 becomes "4k", while 4000 stays "4000".
QString ModelForm::formatContextLength(std::optional<qint64> length)
{
    if (!length)
        return {};
    if (*length % 1024 == 0)
        return QString::number(*length / 1024) + QLatin1Char('k');
    return QString::number(*length);
}

std::optional<qint64> ModelForm::parseContextLength(const QString& text)
{
    const QString trimmed = text::trimWhitespaceAndNewlines(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    // The pattern is not anchored, so digits are found inside other text: "about 32K" gives 32,
    // then 32768 because of the k.
    static const QRegularExpression digits(QStringLiteral("(\\d+)\\s*k?"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = digits.match(trimmed);
    if (match.hasMatch()) {
        bool ok = false;
        const qint64 number = match.captured(1).toLongLong(&ok);
        if (ok) {
            if (!trimmed.toLower().contains(QLatin1Char('k')))
                return number;
            // A count too large to multiply has no sound reading.
            if (number > std::numeric_limits<qint64>::max() / 1024)
                return std::nullopt;
            // The largest count to get here is 9007199254740991, whose product is 1024 below 2^63;
            // one more would overflow.
            return number * 1024;
        }
    }
    // Reached when there are no digits or when they overflow qint64. A 20-digit number fails here
    // as well and gives no length.
    bool ok = false;
    const qint64 whole = trimmed.toLongLong(&ok);
    return ok ? std::optional<qint64>(whole) : std::nullopt;
}

std::optional<QString> ModelForm::validateExtraParams(const QString& text)
{
    if (text::trimWhitespaceAndNewlines(text).isEmpty())
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("JSON 格式错误: ") + error.errorString();
    // Parsing alone is not enough: a bare value that the parser accepts is still refused.
    if (!doc.isObject() && !doc.isArray())
        return QStringLiteral("JSON 格式错误: ") + QStringLiteral("the top level is not an object or array");
    return std::nullopt;
}

void ModelForm::editModel(const AIModel& model)
{
    // The whole record is kept, so that saveModel can carry over the fields this form does not
    // show.
    m_editingModel = model;
    m_name = model.name;
    m_address = model.address;
    m_type = model.type;
    m_model = model.model;
    m_token = model.token;
    m_supports = model.supports;
    m_supports.removeDuplicates();
    m_outputs = model.outputs;
    m_outputs.removeDuplicates();
    m_extraParams = model.extraParams;
    // Stored parameters are checked again on loading, so a bad text blocks canSave at once, not
    // after the first keystroke.
    m_jsonError = validateExtraParams(m_extraParams);
    m_supportsToolCall = model.tool_call;
    m_supportsReasoning = model.reasoning;
    m_taskStatusApi = model.taskStatusApi;
    m_contextLength = formatContextLength(model.contextLength);
    // Listeners are told of the new values before the dialog is asked to show.
    emit changed();
    emit presentRequested();
}

bool ModelForm::editModelWithId(const QString& id)
{
    const QUuid uuid(id);
    for (const AIModel& m : m_state.models()) {
        if (m.id == uuid) {
            editModel(m);
            return true;
        }
    }
    // An unknown id leaves the form untouched.
    return false;
}

void ModelForm::fillFromProvider(const ChatModelProvider& provider)
{
    m_address = provider.apiEndpoint;
    m_type = provider.isOpenAICompatible ? AIModel::ModelType::openai : AIModel::ModelType::custom;
}

void ModelForm::fillFromCatalogueModel(const ChatModelInfo& model)
{
    m_name = model.name;
    m_model = model.id;
    m_supports = model.supports;
    m_supports.removeDuplicates();
    // A flag the catalogue leaves out counts as off.
    m_supportsToolCall = model.tool_call.value_or(false);
    m_supportsReasoning = model.reasoning.value_or(false);
    m_contextLength = formatContextLength(model.contextLength);
}

// Leaves the tool-call and reasoning flags to the callers, which treat them differently:
// applyModelSelection sets them, applyAuthProviderSelection keeps them.
void ModelForm::fillFromCustomName(const QString& name)
{
    m_name = name;
    m_model = name;
    m_supports = {QStringLiteral("text")};
    m_contextLength.clear();
}

void ModelForm::applyModelSelection(const ChatModelProvider& provider, const std::optional<ChatModelInfo>& model,
                                    const QString& customName)
{
    fillFromProvider(provider);
    if (model) {
        fillFromCatalogueModel(*model);
    } else {
        fillFromCustomName(customName);
        m_supportsToolCall = true;
        m_supportsReasoning = false;
    }
    emit changed();
    emit presentRequested();
}

void ModelForm::applyAuthProviderSelection(const std::optional<ChatModelProvider>& provider,
                                           const std::optional<ChatModelInfo>& model, const QString& customName,
                                           const QString& apiKey)
{
    if (provider)
        fillFromProvider(*provider);
    if (model)
        fillFromCatalogueModel(*model);
    else if (!customName.isEmpty())
        fillFromCustomName(customName);
    // An empty key keeps the token already in the form.
    if (!apiKey.isEmpty())
        m_token = apiKey;
    emit changed();
    emit presentRequested();
}

void ModelForm::saveModel()
{
    // Text that cannot be read as a number is saved as no length, without an error.
    const std::optional<qint64> length = parseContextLength(m_contextLength);
    if (m_editingModel) {
        // Starting from the stored record keeps its id and whatever else is not overwritten below.
        AIModel copy = *m_editingModel;
        copy.name = m_name;
        copy.address = m_address;
        copy.type = m_type;
        copy.model = m_model;
        copy.token = m_token;
        copy.supports = m_supports;
        copy.outputs = m_outputs;
        copy.extraParams = m_extraParams;
        copy.tool_call = m_supportsToolCall;
        copy.reasoning = m_supportsReasoning;
        copy.contextLength = length;
        copy.taskStatusApi = m_taskStatusApi;
        m_state.updateModel(copy);
        m_editingModel.reset();
    } else {
        m_state.addModel(m_name, m_address, m_type, m_model, m_token, m_supports, m_outputs, m_extraParams,
                         m_supportsToolCall, m_supportsReasoning, length, m_taskStatusApi, false);
    }
    resetModelForm();
}

void ModelForm::resetModelForm()
{
    clearEndpointFields();
    m_type = AIModel::ModelType::openai;
    m_supports = {QStringLiteral("text")};
    m_outputs = {QStringLiteral("text")};
    m_extraParams.clear();
    // Cleared along with the parameters; a leftover error would keep canSave false for an empty
    // form.
    m_jsonError.reset();
    m_supportsToolCall = false;
    m_supportsReasoning = false;
    m_contextLength.clear();
    m_taskStatusApi.clear();
    m_editingModel.reset();
    emit changed();
}

// Forgets the edited model but keeps the fields, so the next saveModel adds a second model instead
// of updating the first.
void ModelForm::copyModel()
{
    m_editingModel.reset();
    emit changed();
}

void ModelForm::setExtraParams(const QString& text)
{
    // Invalid text is kept as typed so it can be corrected; meanwhile the error holds canSave at
    // false.
    m_extraParams = text;
    m_jsonError = validateExtraParams(text);
    emit changed();
}

void ModelForm::setSupport(const QString& member, bool on)
{
    // Returning early avoids a needless signal and keeps a member from being appended twice.
    if (on == m_supports.contains(member))
        return;
    if (on)
        m_supports.append(member);
    else
        m_supports.removeAll(member);
    emit changed();
}

bool ModelForm::canSave() const
{
    // The token may be empty. An asyncTask model also needs a task status address, which other
    // types can leave blank.
    if (m_name.isEmpty() || m_address.isEmpty() || m_model.isEmpty() || m_jsonError)
        return false;
    return !(m_type == AIModel::ModelType::asyncTask && m_taskStatusApi.isEmpty());
}

} // namespace tegu
