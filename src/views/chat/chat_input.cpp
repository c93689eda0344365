/*
 * Works out what the chat input offers and how the members of a session are drawn, from the state
 * or session it is given. Nothing is remembered between calls, so a caller has to ask again after
 * a change. memberStrip builds its rows with the two avatar functions and shares its limit with
 * showsAddMember.
 */
#include "views/chat/chat_input.h"

#include "state/app_state.h"

namespace tegu::chat_input {

namespace {
// Read by both memberStrip and showsAddMember, so the add button goes exactly when the strip is
// full.
constexpr int kStripMembers = 5;
}

SuggestionTable inputSuggestions(const AppState& state)
{
    SuggestionTable table;
    QList<Suggestion>& phrases = table[QStringLiteral("/")];
    for (const QuickPhrase& p : state.quickPhrases())
        phrases << Suggestion{p.title, p.value};
    const auto current = state.currentSession();
    if (current && current->isGroupChat) {
        QList<Suggestion>& members = table[QStringLiteral("@")];
        for (const ChatMember& m : current->members) {
            // The match is by name and not by id, so a member called this is left out of the "@"
            // list.
            if (m.name == QStringLiteral("用户"))
                continue;
            members << Suggestion{QStringLiteral("@") + m.name, QStringLiteral("@") + m.name + QLatin1Char(' ')};
        }
    }
    return table;
}

bool shouldSendOnEnter(bool streaming, bool canSend) { return !streaming && canSend; }

QString avatarColorName(const QString& name)
{
    // Example: "AB" sums to 65 + 66 = 131, and 131 % 8 = 3 gives "purple"; "BA" gets the same
    // colour. An empty name sums to 0, "blue". Changing the palette's length means changing the 8
    // below.
    static const char* const palette[] = {"blue", "green", "orange", "purple", "red", "cyan", "pink", "yellow"};
    quint64 sum = 0;
    for (const char32_t c : name.toUcs4())
        sum += c;
    return QString::fromLatin1(palette[sum % 8]);
}

QString avatarInitial(const QString& name)
{
    if (name.isEmpty())
        return QStringLiteral("?");
    // Taken as whole code points, so a first character outside the 16-bit range is not cut into
    // half a surrogate pair.
    const QList<uint> ucs = name.toUcs4();
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs.constData()), 1).toUpper();
}

QVariantList memberStrip(const ChatSession& session)
{
    QVariantList list;
    for (const ChatMember& m : session.members.mid(0, kStripMembers))
        list << QVariantMap{{QStringLiteral("id"), m.id.toString(QUuid::WithoutBraces).toUpper()},
                            {QStringLiteral("name"), m.name},
                            {QStringLiteral("initial"), avatarInitial(m.name)},
                            {QStringLiteral("color"), avatarColorName(m.name)}};
    return list;
}

bool showsAddMember(const ChatSession& session) { return session.members.size() < kStripMembers; }

} // namespace tegu::chat_input
