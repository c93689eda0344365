/*
 * Edits a private copy of a group chat's AI members as a Qt list model and hands it back in one
 * write. Rows are loaded in open() alone, reached from setScreen() or from the constructor that
 * takes a state; the setters then change m_members and report just the roles that depend on the
 * new value. save() runs the binding's write and then its close, while cancel() runs close only.
 * Model names and picker positions are looked up in AppState at each read, not stored in the rows.
 */
#include "views/group_chat/group_members_editor.h"

#include "state/app_state.h"
#include "views/chat/chat_screen.h"

#include <QLocale>
#include <QPointer>
#include <algorithm>
#include <cmath>

namespace tegu {

namespace {

ChatMember newMember(const QString& name)
{
    ChatMember m;
    m.id = QUuid::createUuid();
    m.name = name;
    m.temperature = GroupMembersEditor::kDefaultTemperature;
    return m;
}

} // namespace

const QString GroupMembersEditor::kUserMemberName = QStringLiteral("用户");

GroupMembersEditor::GroupMembersEditor(QObject* parent) : QAbstractListModel(parent) {}

GroupMembersEditor::GroupMembersEditor(AppState& state, Binding binding, QObject* parent)
    : QAbstractListModel(parent)
{
    open(state, std::move(binding));
}

void GroupMembersEditor::setScreen(ChatScreen* screen)
{
    // Setting the same screen again must not reach open(), which would reload the members and drop
    // unsaved edits.
    if (m_screen == screen)
        return;
    m_screen = screen;
    emit screenChanged();
    if (!screen)
        return;
    AppState& state = screen->appState();
    // the session the sheet was opened on, whichever is current when it saves
    const std::optional<QUuid> sessionId = state.currentSessionId();
    Binding binding;
    // The session is looked up by id on each call instead of being held by pointer; with no
    // current session, or an id no longer found, the sheet starts empty.
    binding.read = [&state, sessionId]() {
        const ChatSession* s = sessionId ? state.findSession(*sessionId) : nullptr;
        return s ? s->members : QList<ChatMember>();
    };
    binding.write = [&state, sessionId](const QList<ChatMember>& members) {
        if (sessionId)
            state.updateSessionMembers(*sessionId, members);
    };
    // The QPointer turns null when the screen is destroyed, so a late close does nothing.
    binding.close = [shown = QPointer<ChatScreen>(screen)]() {
        if (shown)
            shown->setShowGroupChatMembersConfig(false);
    };
    open(state, std::move(binding));
}

void GroupMembersEditor::open(AppState& state, Binding binding)
{
    // Without this, opening again on the same state would connect the lambda a second time and
    // each model change would be announced twice.
    if (m_state)
        disconnect(m_state, nullptr, this, nullptr);
    m_state = &state;
    m_binding = std::move(binding);
    // A changed model list can move or remove a member's pick though no member changed: if the
    // first model goes, a pick shown at entry 3 is now entry 2. So every row's model roles are
    // announced, and an empty list has no row range to announce.
    connect(m_state, &AppState::modelsChanged, this, [this]() {
        emit modelNamesChanged();
        if (!m_members.isEmpty())
            emit dataChanged(index(0), index(int(m_members.size()) - 1), {ModelIndexRole, ModelTextRole});
    });
    beginResetModel();
    m_members.clear();
    if (m_binding.read) {
        for (const ChatMember& m : m_binding.read()) {
            if (m.name != kUserMemberName)
                m_members.append(m);
        }
    }
    endResetModel();
    emit countChanged();
    emit modelNamesChanged();
}

int GroupMembersEditor::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a row used as parent has no children.
    return parent.isValid() ? 0 : int(m_members.size());
}

QVariant GroupMembersEditor::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || !validRow(index.row()))
        return {};
    const ChatMember& m = m_members.at(index.row());
    switch (role) {
    case NameRole:
        return m.name;
    case SystemPromptRole:
        return m.systemPrompt;
    case TemperatureRole:
        return m.temperature;
    case TemperatureLabelRole:
        return QString::asprintf("%.1f", m.temperature);
    case TemperatureTextRole:
        // Shortest form that reads back as the same number: 0.72 stays 0.72 here, while the
        // one-decimal label shows 0.7.
        return QLocale().toString(m.temperature, 'g', QLocale::FloatingPointShortest);
    case ModelIndexRole:
    case ModelTextRole: {
        // Entry 0 means no model of its own, i + 1 is the match at position i, and -1 is an id the
        // state doesn't list. A member holding the id of models[1] gives 2.
        int picked = 0;
        if (m.selectedModelId) {
            picked = -1;
            const QList<AIModel> models = m_state ? m_state->models() : QList<AIModel>();
            for (int i = 0; i < models.size(); ++i) {
                if (models.at(i).id == *m.selectedModelId) {
                    picked = i + 1;
                    break;
                }
            }
        }
        if (role == ModelIndexRole)
            return picked;
        // a model removed from the settings is still the member's: say so rather than show another
        return picked < 0 ? QStringLiteral("模型已删除") : modelNames().at(picked);
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> GroupMembersEditor::roleNames() const
{
    return {{NameRole, "name"},
            {SystemPromptRole, "systemPrompt"},
            {TemperatureRole, "temperature"},
            {TemperatureLabelRole, "temperatureLabel"},
            {TemperatureTextRole, "temperatureText"},
            {ModelIndexRole, "modelIndex"},
            {ModelTextRole, "modelText"}};
}

int GroupMembersEditor::listHeight() const
{
    // Two members give 240; three would give 360 and are held at 300.
    return std::min(kRowHeight * int(m_members.size()), kMaxListHeight);
}

QStringList GroupMembersEditor::modelNames() const
{
    // This leading entry shifts the models by one, an offset that data() adds and setModelIndex()
    // takes off; change all three together.
    QStringList names{QStringLiteral("默认模型")};
    if (m_state) {
        for (const AIModel& m : m_state->models())
            names.append(m.name);
    }
    return names;
}

void GroupMembersEditor::addMember()
{
    const int row = int(m_members.size());
    // numbered after the members, past any number another member's name already holds: two
    // members of one name would answer as one in the chat
    const auto nameOf = [](int n) { return QStringLiteral("新成员") + QString::number(n); };
    const auto taken = [this](const QString& name) {
        return std::any_of(m_members.cbegin(), m_members.cend(), [&](const ChatMember& m) { return m.name == name; });
    };
    // After adding three members to an empty list and removing the first, two rows remain: n
    // starts at 3, finds that name taken and settles on 4.
    int n = row + 1;
    while (taken(nameOf(n)))
        ++n;
    const QString name = nameOf(n);
    beginInsertRows({}, row, row);
    m_members.append(newMember(name));
    endInsertRows();
    emit countChanged();
}

void GroupMembersEditor::removeMember(int row)
{
    if (!validRow(row))
        return;
    beginRemoveRows({}, row, row);
    m_members.removeAt(row);
    endRemoveRows();
    emit countChanged();
}

void GroupMembersEditor::changed(int row, const QList<int>& roles)
{
    emit dataChanged(index(row), index(row), roles);
}

void GroupMembersEditor::setName(int row, const QString& name)
{
    // An equal value emits nothing, so a field that writes back what it was just shown causes no
    // further update. The other setters follow the same rule.
    if (!validRow(row) || m_members.at(row).name == name)
        return;
    m_members[row].name = name;
    changed(row, {NameRole});
}

void GroupMembersEditor::setSystemPrompt(int row, const QString& prompt)
{
    if (!validRow(row) || m_members.at(row).systemPrompt == prompt)
        return;
    m_members[row].systemPrompt = prompt;
    changed(row, {SystemPromptRole});
}

void GroupMembersEditor::setTemperature(int row, double temperature)
{
    if (!validRow(row) || m_members.at(row).temperature == temperature)
        return;
    m_members[row].temperature = temperature;
    changed(row, {TemperatureRole, TemperatureLabelRole, TemperatureTextRole});
}

bool GroupMembersEditor::setTemperatureText(int row, const QString& text)
{
    bool ok = false;
    // Reads the decimal mark of the user's locale, so "0,5" is 0.5 where a comma is used. The
    // finite check below turns away text that parses as infinity or NaN. A valid number equal to
    // the current one still returns true.
    const double value = QLocale().toDouble(text.trimmed(), &ok);
    if (!validRow(row) || !ok || !std::isfinite(value))
        return false;
    setTemperature(row, value);
    return true;
}

void GroupMembersEditor::setModelIndex(int row, int index)
{
    // The index may equal the model count, because entry 0 is the default: with two models, 0 to 2
    // are accepted. The -1 that data() reports for a removed model is refused, which leaves that
    // member's stored id alone.
    if (!validRow(row) || !m_state || index < 0 || index > m_state->models().size())
        return;
    const std::optional<QUuid> id =
        index == 0 ? std::nullopt : std::optional<QUuid>(m_state->models().at(index - 1).id);
    if (m_members.at(row).selectedModelId == id)
        return;
    m_members[row].selectedModelId = id;
    changed(row, {ModelIndexRole, ModelTextRole});
}

QList<ChatMember> GroupMembersEditor::savedMembers(QList<ChatMember> edited)
{
    // open() left the user out, so the working copy holds this name only if a card was given it;
    // that member is then kept as the user and none is added.
    const bool hasUser = std::any_of(edited.cbegin(), edited.cend(),
                                     [](const ChatMember& m) { return m.name == kUserMemberName; });
    if (!hasUser)
        edited.prepend(newMember(kUserMemberName));
    return edited;
}

void GroupMembersEditor::save()
{
    // An editor that was never opened has empty functions, and calling an empty std::function
    // throws, hence both checks.
    if (m_binding.write)
        m_binding.write(savedMembers(m_members));
    if (m_binding.close)
        m_binding.close();
}

void GroupMembersEditor::cancel()
{
    if (m_binding.close)
        m_binding.close();
}

} // namespace tegu
