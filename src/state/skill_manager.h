#pragma once
// Skill directories: adding, scanning and reaching them.
// AppState forwards these operations here; the lists stay AppState's, changed through it.

#include "state/app_state.h"

namespace tegu {

class SkillManager {
public:
    explicit SkillManager(AppState& state)
        : m_state(state)
    {
    }

    void addSkillDirectory(const QString& path, std::optional<QByteArray> bookmarkData);
    void addDefaultSkillDirectory();
    bool resolveSkillDirectoryAccess(const QUuid& directoryId,
                                     const std::function<void(const QString& folderPath)>& body);
    void refreshSkillDirectory(const QUuid& directoryId);
    std::optional<QList<Skill>> scanSkillDirectory(const QString& folderPath, const QUuid& directoryId,
                                                   const QString& path) const;
    std::optional<Skill> parseSkillFile(const QString& path, const QUuid& directoryId) const;

private:
    AppState& m_state;
};

} // namespace tegu
