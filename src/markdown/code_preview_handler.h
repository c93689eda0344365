#pragma once
// The HTML/SVG preview sheet that a code block opens. The message views register the
// real sheet at start-up; with nothing registered no preview is offered.

#include <QString>
#include <QUuid>
#include <functional>
#include <optional>

namespace tegu {

enum class PreviewContentType { HTML, SVG };

struct CodePreviewRequest {
    QString content;
    PreviewContentType contentType = PreviewContentType::HTML;
    std::optional<QUuid> sessionId;
    std::optional<QUuid> messageId;
};

class CodePreviewHandler {
public:
    virtual ~CodePreviewHandler() = default;
    // Presents the sheet; onClosed runs on the main thread when the sheet is dismissed.
    virtual void presentPreview(const CodePreviewRequest& request, std::function<void()> onClosed) = 0;

    // Process-wide; set on the main thread before the first code block shows.
    static CodePreviewHandler* registered();
    static void setRegistered(CodePreviewHandler* handler);
};

} // namespace tegu
