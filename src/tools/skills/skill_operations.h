#pragma once
// The skill operations beside AppState's directory operations: finding a skill by name,
// switching it, reading its text and adding a folder picked in the open panel. Finding and
// reading take the list they search, so that a worker thread can run them on a copy taken
// on the main thread; the others run on the main thread.

#include "state/tool_records.h"

#include <QList>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <optional>

namespace tegu {

class AppState;

namespace skills {

// The largest "SKILL.md" handed to the model whole.
constexpr qint64 kMaxSkillFileBytes = 1024 * 1024;

// Every skill, directories in list order, each directory's skills in scan order.
QList<Skill> allSkills(const QList<SkillDirectory>& directories);
// The first skill of allSkills() with exactly this name, switched on or not.
std::optional<Skill> findSkill(const QList<SkillDirectory>& directories, const QString& name);
// The whole current text of the skill's "SKILL.md"; absent when its directory is no longer
// listed or the file cannot be read as UTF-8 text, and when it is refused: larger than
// kMaxSkillFileBytes, or leading out of its skill folder. A refusal is told in refusal.
std::optional<QString> loadSkillContent(const QList<SkillDirectory>& directories, const Skill& skill,
                                        QString* refusal = nullptr);

// What one switched-on skill adds to every chat request at most: its line "name: description".
// A longer description is cut there, with "…" (the model reads it whole with load_skill); a
// skill whose name is longer is left out, as a cut name would load no skill.
constexpr qsizetype kMaxRequestNameChars = 1024;
constexpr qsizetype kMaxRequestDescriptionChars = 1024;
enum class RequestForm { Whole, DescriptionCut, LeftOut };
RequestForm requestForm(const Skill& skill);
// The lines of every switched-on skill, in allSkills() order, as a chat request lists them.
QString requestLines(const QList<SkillDirectory>& directories);

// Switches the first skill with this id and saves; an unknown id changes and saves nothing.
void setSkillEnabled(AppState& state, const QUuid& skillId, bool enabled);
// A folder picked in the open panel: its bookmark is made from the picked URL, then the folder
// is added and scanned like a typed path.
void addSkillDirectoryFromURL(AppState& state, const QUrl& url);

} // namespace skills

} // namespace tegu
